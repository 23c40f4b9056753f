/*
 * Decodes a commit record and collects the file statuses by which a run's leftovers are judged.
 * Records come in through read_record, which checks the length, loads the bytes and passes them to
 * commit_record_of; an empty result means no usable record, a thrown Failure one that is refused.
 * The status collectors look names up in the caller's listing, then ask the platform for each
 * entry's present state.
 */
#include "run/survey/commit_reading.h"

#include "data/file_contents.h"
#include "data/file_layouts.h"
#include "platform/failure.h"
#include "run/survey/file_set.h"
#include "run/survey/first_look.h"

namespace zedero {

std::optional<data::CommitRecord> commit_record_of(std::string_view bytes,
                                                   const std::string& name) {
  auto record = data::decode(bytes);
  // The count must match before the loop, which indexes record->files by position in kFileSet.
  if (!record || record->files.size() != kFileCount) return std::nullopt;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const data::CommitRecord::DataFile& file = record->files[i];
    const std::uint64_t longest = longest_file(kFileSet[i]);
    if (file.temporary.length > longest || file.pages.length > longest) {
      throw Failure{code::kOutOfRange, "", name, 0,
                    std::string("records a ") + kFileSet[i].name +
                        " longer than a run accepts; made by no run"};
    }
  }
  return record;
}

std::optional<data::CommitRecord> read_record(platform::File& file,
                                              const platform::FileStatus& status) {
  // Checked before read_start, so that an oversized length never decides how much is read.
  if (auto failure = beyond_limits(data::kCommitRecord, file.name(), status)) throw *failure;
  return commit_record_of(data::read_start(file, status.length), file.name());
}

LeftoverStatuses leftover_statuses(const platform::Listing& listing) {
  LeftoverStatuses found;
  auto add = [&](std::string_view name, std::vector<platform::FileStatus>& to) {
    if (auto on_disk = listing.find(name)) {
      // An entry without a status now is skipped, so positions in these lists need not match
      // kFileSet.
      if (auto status = platform::look_up(*on_disk)) to.push_back(*status);
    }
  };
  add(data::kCommitRecord, found.leftovers);
  for (const FileSetRow& row : kFileSet) {
    add(row.temporary, found.leftovers);
    add(row.name, found.data_files);
  }
  return found;
}

Makers makers_here(const platform::Listing& listing) {
  Makers makers;
  makers.user = platform::effective_user();
  makers.owners_are_the_mediums = platform::owners_are_the_mediums();
  // On this early return directory and files keep their defaults and describe nothing on disk.
  if (!makers.owners_are_the_mediums) return makers;
  if (auto directory = platform::look_up(".")) makers.directory = *directory;
  std::vector<std::string_view> names = {data::kLatestFile};
  for (const FileSetRow& row : kFileSet) names.push_back(row.name);
  for (std::string_view name : names) {
    auto on_disk = listing.find(name);
    if (!on_disk) continue;
    if (auto status = platform::look_up(*on_disk)) makers.files.push_back(*status);
  }
  return makers;
}

}  // namespace zedero
