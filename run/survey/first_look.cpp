#include "run/survey/first_look.h"

#include <string>
#include <vector>

#include "data/commit_record.h"
#include "data/file_layouts.h"
#include "platform/file_names.h"
#include "platform/system_calls.h"
#include "run/survey/file_set.h"

namespace zedero {
namespace {

Failure too_long(const std::string& name, std::uint64_t length, std::uint64_t longest,
                 const std::string& what) {
  return Failure{code::kOutOfRange, "", name, 0,
                 std::to_string(length) + " bytes, over " + std::to_string(longest) + ": " + what};
}

struct Seen {
  std::string name;  // as found on disk
  std::string_view program_name;
  platform::FileStatus status;
};

}  // namespace

int step_of(std::string_view name, bool record_there) {
  const std::string upper = platform::upper_case_name(name);
  for (const FileSetRow& row : kFileSet) {
    if (upper == row.name) return row.open_step;
    if (upper == row.temporary) return step::kWriteTemporaries;
  }
  if (upper == data::kCommitRecord) return step::kRecovery;
  if (upper == data::kLatestFile) return record_there ? step::kRecovery : step::kWriteTemporaries;
  return step::kStart;
}

std::uint64_t longest_commit_record() {
  std::vector<std::uint64_t> lengths;
  for (const FileSetRow& row : kFileSet) lengths.push_back(longest_file(row));
  return data::commit_record_length(lengths);
}

std::optional<Failure> beyond_limits(std::string_view program_name, const std::string& name,
                                     const platform::FileStatus& status) {
  const std::string upper = platform::upper_case_name(program_name);
  for (const FileSetRow& row : kFileSet) {
    if (upper != row.name || status.length <= longest_file(row)) continue;
    return too_long(name, status.length, longest_file(row),
                    "more than " + std::to_string(data::kMaximumRecordCount) + " records of " +
                        std::to_string(row.record_length) + " bytes");
  }
  if (upper == data::kCommitRecord && status.length > longest_commit_record()) {
    return too_long(name, status.length, longest_commit_record(),
                    "the longest commit record a run writes");
  }
  return std::nullopt;
}

namespace {

// Of the regular files found, the first with a second name, else the first beyond the limits.
std::optional<Refusal> refused_file(const std::vector<Seen>& seen, bool record_there) {
  for (const Seen& file : seen) {
    // The link count is the one sign of another name that no file system invents: where inode
    // numbers are made up (sshfs, unionfs) two names for one file look like two files.
    if (file.status.links > 1) {
      return Refusal{step_of(file.program_name, record_there),
                     platform::second_name(file.name, file.status.links)};
    }
  }
  for (const Seen& file : seen) {
    if (auto failure = beyond_limits(file.program_name, file.name, file.status)) {
      return Refusal{step_of(file.program_name, record_there), *failure};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> first_look() {
  const platform::Listing listing;
  // Whether a record may be there to finish, for the latest list's step; an entry in the way
  // counts too, since which it is shows only later.
  bool record_there = false;
  try {
    record_there = listing.find(data::kCommitRecord).has_value();
  } catch (const Failure& failure) {
    if (failure.code != code::kAmbiguousName) throw;
    record_there = true;
  }
  auto refusal = [&](std::string_view name, Failure failure) {
    return Refusal{step_of(name, record_there), std::move(failure)};
  };
  std::vector<Seen> seen;
  const std::vector<std::string_view> names = names_the_run_uses();
  for (std::string_view name : names) {
    try {
      listing.find(name);
    } catch (const Failure& failure) {
      if (failure.code != code::kAmbiguousName) throw;
      return refusal(name, failure);
    }
  }
  for (std::string_view name : names) {
    auto on_disk = listing.find(name);
    if (!on_disk) continue;
    auto status = platform::look_up(*on_disk);
    if (!status) continue;
    // A link may lead anywhere, so that a write through it lands outside the directory.
    if (status->kind == platform::FileKind::kLink) {
      return refusal(name, platform::not_a_file("open", *on_disk, platform::FileKind::kLink));
    }
    // Anything else that is no file is refused where it is opened, or left alone where the
    // run would create a file, without ever being opened.
    if (status->kind != platform::FileKind::kRegular) continue;
    // Two of the names for one file: the run would replace it twice.
    for (const Seen& other : seen) {
      if (other.status.device == status->device && other.status.inode == status->inode) {
        return refusal(name,
                       Failure{code::kAmbiguousName, "find", platform::upper_case_name(name), 0,
                               other.name + " and " + *on_disk + " are one file; make them two"});
      }
    }
    seen.push_back({*on_disk, name, *status});
  }
  return refused_file(seen, record_there);
}

}  // namespace zedero
