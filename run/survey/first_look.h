// What a run refuses from a first look at its names, before it reads or writes a byte of any
// file: two entries for one name, a symbolic link, two of its names for one file, a file with a
// second name, a data file longer than a database can be, a commit record longer than any run
// writes. The run and the lister's forecast both ask this; neither has a rule of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/failure.h"
#include "platform/system_calls.h"

namespace zedero {

// A refusal, with the step it is reported at.
struct Refusal {
  int step = 0;
  Failure failure;
};

// The step a refusal of the file `name` (any spelling) belongs to: the step that opens it. A data
// file's own; the temporaries' creation (880); the commit record's recovery (845); the latest
// list's recovery when a record is there to finish (`record_there`), else the rewrite's check
// that it can be written (880).
// Any other name, the log included, belongs to no step of its own: 0.
int step_of(std::string_view name, bool record_there);

// The longest commit record a run writes: the one for data files of the longest length each.
std::uint64_t longest_commit_record();

// Why the regular file `status` describes, found as `name` under the run's name `program_name`,
// is longer than a run accepts, if it is: a data file beyond the count's range of its records, a
// commit record longer than any run writes (code 6).
std::optional<Failure> beyond_limits(std::string_view program_name, const std::string& name,
                                     const platform::FileStatus& status);

// What the first look refuses, if anything. A directory that cannot be read throws.
std::optional<Refusal> first_look();

}  // namespace zedero
