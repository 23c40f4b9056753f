// File names are matched without regard to case, as on the DOS disks the database comes from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"
#include "platform/system_calls.h"

namespace zedero::platform {

// The upper-case form of `name`: the name a file takes when the program creates it.
std::string upper_case_name(std::string_view name);

// The name on disk of the entry in the current directory that matches `name` ignoring case, if
// any. Two entries that both match (REVIEW.BVX and review.bvx) are a failure (code 95) naming
// both: which of them is meant cannot be known.
std::optional<std::string> find_on_disk(std::string_view name);

// A file under `name` that has `links` names: writing it in place would write every other name's
// file too (a hard-link backup, or another user's link to a file they may not write). Code 95,
// with how to make it a file of its own.
Failure second_name(const std::string& name, std::uint64_t links);

// Code 58 for a file to be created under `name` where the entry `on_disk` (found ignoring case)
// already is: "REVIEW.TMP is in the way", and what it is when it is not a regular file
// ("REVIEW.TMP is in the way (a directory)").
Failure in_the_way(const std::string& name, const std::string& on_disk,
                   std::optional<FileKind> kind = std::nullopt);
// What is said of such an entry: "in the way", or "in the way (a directory)".
std::string in_the_way_text(std::optional<FileKind> kind = std::nullopt);

// The directory's entries as they are now, for several lookups in a row while none of the names
// looked up is created or removed in between but by the one asking. Each scan costs a walk of
// the whole directory, however many other files it holds.
class Listing {
 public:
  Listing();
  // As find_on_disk.
  std::optional<std::string> find(std::string_view name) const;

 private:
  std::vector<std::string> entries_;
};

}  // namespace zedero::platform
