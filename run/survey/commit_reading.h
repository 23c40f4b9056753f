// Reading a commit record and who is here to have made one, changing nothing: for the survey of
// the directory and for the run that finishes a replacement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/commit_record.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/system_calls.h"

namespace zedero {

// Who could have made what a run honours without having it write anything they could not write
// themselves: the user running, and root. On a medium that keeps no owners (FAT, exFAT, NTFS,
// shares), where every file shows the mount's owner, ownership tells nothing; there the owner
// everything shows, when the directory, every data file and the latest list show it, and no data
// file or latest list is less writable than the directory: whoever could leave a file there
// could have written each of those anyway.
struct Makers {
  std::uint64_t user = 0;               // the user running
  bool owners_are_the_mediums = false;  // the medium shows one owner for every file
  platform::FileStatus directory;
  std::vector<platform::FileStatus> files;  // every data file and the latest list there is
};
// Who may have left a record or temporary that a run honours, here (run/plan/replacement_rules.h
// made_by_a_run).
Makers makers_here(const platform::Listing& listing);

// What a run left (the commit record, the temporaries) and the data files, each as its entry in
// `listing` shows it now: for whether the leftovers may be another mount's run's, still at work
// (run/plan/replacement_rules.h leftovers_in_use).
struct LeftoverStatuses {
  std::vector<platform::FileStatus> leftovers;
  std::vector<platform::FileStatus> data_files;
};
LeftoverStatuses leftover_statuses(const platform::Listing& listing);

// The commit record that `bytes`, read from `name`, hold, or nothing when they are not a whole,
// intact record for this file set. One that records files longer than a run accepts was made by
// no run: refused (code 6) rather than taken for torn.
std::optional<data::CommitRecord> commit_record_of(std::string_view bytes, const std::string& name);

// The commit record in `file`, of `status`, read whole as a run reads it, or nothing when its
// bytes are not a whole, intact record for this file set. One longer than any run writes is
// refused unread (code 6). The one way the survey and the run read a record.
std::optional<data::CommitRecord> read_record(platform::File& file,
                                              const platform::FileStatus& status);

}  // namespace zedero
