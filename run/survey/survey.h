// What the next ze-dero run will find in the current directory, read without changing anything:
// every name of the database as found, what each file holds as far as a forecast needs it, and
// the commit record. The lister shows it and foretells the run from it (run/plan/plan.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/checksum.h"
#include "data/commit_record.h"
#include "data/file_contents.h"
#include "platform/failure.h"
#include "platform/system_calls.h"
#include "run/survey/commit_reading.h"
#include "run/survey/file_set.h"
#include "run/survey/first_look.h"

namespace zedero {

// One name of the database as found in the directory.
struct FoundFile {
  std::string name;  // as found on disk; the program's own name when there is none
  bool exists = false;
  platform::FileStatus status;        // when it could be opened; its kind also when in the way
  std::optional<Failure> trouble;     // what keeps it from being read
  std::optional<Failure> unwritable;  // what would keep a run from writing it
  // The time just before its look (platform::clock_now), in a run's survey (run_survey.h): a file
  // modified since then is one whose times may hide the change.
  std::int64_t looked_at = 0;

  bool readable() const { return exists && !trouble; }
  // A name the run leaves alone where it would create a file: not a regular file.
  bool in_the_way() const { return trouble && trouble->code == code::kInTheWay; }
};

// One thing read about a file, or the failure of the read.
template <typename T>
struct Read {
  T value{};
  std::optional<Failure> failure;
  // The value, or the failure thrown, as the read itself would have.
  T get() const {
    if (failure) throw *failure;
    return value;
  }
};

// A data file under a commit record, against it: what the rules of a replacement ask of it.
struct RecordedFacts {
  Read<bool> holds_new;           // it holds its temporary whole
  Read<bool> holds_old;           // it holds its old contents whole
  Read<data::CopyState> against;  // against its temporary, when that is as recorded
};

// Everything a forecast of the next run needs, read once, changing nothing.
struct Survey {
  std::optional<platform::LockHolder> lock_holder;  // who holds the directory lock now
  std::optional<Failure> directory_unwritable;      // what keeps a run from creating files
  std::optional<platform::Room> room;               // what the file system has room for
  std::optional<std::string> cp_path;               // where the copy command finds cp, if at all
  std::vector<std::string> path_left_out;           // entries of PATH the copy command drops
  std::optional<Failure> open_files_hidden;         // from the copy command (no /dev/fd)
  std::array<FoundFile, kFileCount> data;           // in the order of kFileSet
  std::array<FoundFile, kFileCount> temporaries;
  FoundFile latest;
  FoundFile log;
  FoundFile commit;
  std::uint64_t count = 0;  // the record count as the run takes it
  // Titles by record number, as the run loads them; none when TITLE.BVX cannot be read or the
  // count is beyond what a run holds.
  std::optional<std::vector<TitleKey>> titles;
  std::uint64_t latest_entries = 0;  // all of them, a partial last one included
  std::vector<long> latest_numbers;  // of the entries the run looks at
  std::string latest_start;          // the bytes of those entries, as a run compares them
  std::string log_message;           // the log's record 1 as it is on disk, spaces and all
  std::string log_description;
  // What the run refuses from its first look at the names (run/survey/first_look.h).
  std::optional<Refusal> refusal;
  // Whether the directory lock keeps out a run through another mount, and when the survey was
  // taken (platform::clock_now), for leftovers that may be such a run's.
  bool lock_reaches_other_mounts = true;
  LeftoverStatuses leftover_statuses;  // only where the lock does not reach other mounts
  std::int64_t looked_at = 0;
  std::optional<data::CommitRecord> record;  // a whole, intact commit record for this file set
  Makers makers;  // who may have left a record or temporary that a run honours
  // Only when there is a commit record: what each temporary of the recorded length holds.
  std::array<std::optional<data::Seal>, kFileCount> temporary_seals;
  // Only when there is a commit record: what each data file there holds against it, each fact
  // with the failure of the read that would tell it, if that read failed.
  std::array<std::optional<RecordedFacts>, kFileCount> recorded;
  // Learnt only by look_at_medium: how the medium refuses to overwrite a file in place, if it
  // does, and what it does not keep of a new file's mode.
  std::optional<std::string> overwrite_refused;
  std::optional<platform::ModesNotKept> modes_not_kept;
};

// Opens files for reading only and never creates one. When the directory itself cannot be read
// it throws that failure (code 57, "read the directory: REASON"), as the run that takes it
// reports it; what goes wrong with one file stays with that file.
// `by_the_holder`: taken by a run that holds the directory lock itself, which is then no one
// else's to report.
Survey take_survey(bool by_the_holder = false);

// Learns what the medium keeps of a new file, from a scratch file made and removed at once: the one
// part of the survey that writes, so it is taken only when a plan says it matters.
void look_at_medium(Survey& db);

}  // namespace zedero
