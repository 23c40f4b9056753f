#include "run/file_set_rewrite.h"

#include <algorithm>

#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/system_calls.h"

namespace zedero {
namespace {

// Copies one record into the target's buffer and writes it as record k. Source and target fields
// have the same widths, so the record is copied whole. The write belongs to the copy's step: a
// failure there is reported with the copy's number.
void copy_record(RunState& state, std::size_t file, data::RecordFile& source,
                 data::RecordFile& target, std::uint64_t k) {
  const StepScope copying(state.step, kFileSet[file].copy_step);
  std::copy(source.buffer().begin(), source.buffer().end(), target.buffer().begin());
  target.write(k);
}

// The data files and the latest list are opened for reading until now: whatever keeps one from
// being written is found before anything is made, and named.
void check_writable() {
  const platform::Listing listing;
  for (const DataFile& row : kFileSet) {
    if (auto name = listing.find(row.name)) platform::File::open(*name).close();
  }
  if (auto name = listing.find(data::kLatestFile)) platform::File::open(*name).close();
}

}  // namespace

Rewritten write_temporaries(RunState& state, const OpenedSet& opened, SortTable table) {
  state.step = step::kWriteTemporaries;
  // The keys are not needed any more; the old numbers are.
  table.keys.clear();
  table.keys.shrink_to_fit();
  Rewritten rewritten;
  rewritten.old_numbers = std::move(table.old_numbers);
  check_writable();
  state.leftovers.phase = Phase::kWriting;

  std::array<data::RecordFile*, kFileCount> sources{};
  std::array<data::RecordFile*, kFileCount> targets{};
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const DataFile& row = kFileSet[i];
    targets[i] = &state.files.create_new(row.temporary, row.record_length, opened.modes[i]);
    state.leftovers.temporaries.push_back(targets[i]->name());
  }
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const DataFile& row = kFileSet[i];
    sources[i] = &state.files.open_or_create(row.name, row.record_length, opened.database_mode);
  }

  std::uint64_t output_number = 0;
  rewritten.new_numbers.assign(rewritten.old_numbers.size(), 0);
  for (std::size_t p = 0; p < rewritten.old_numbers.size(); ++p) {
    const auto n = static_cast<std::uint64_t>(rewritten.old_numbers[p]);
    sources[kOrdering]->read(n);
    if (sources[kOrdering]->buffer()[0] == data::kDeletionMark) continue;
    const std::uint64_t k = ++output_number;
    rewritten.new_numbers[p] = static_cast<int>(k);
    for (std::size_t i = 0; i < kFileCount; ++i) {
      if (i != kOrdering) sources[i]->read(n);
      copy_record(state, i, *sources[i], *targets[i], k);
    }
  }
  // The last gathered pieces reach the disk while the step is still the writing's; the names too,
  // before a commit record can name them.
  for (std::size_t i = 0; i < kFileCount; ++i) {
    targets[i]->flush_to_disk();
    rewritten.sealed[i] = targets[i]->written();
    rewritten.temporaries[i] = data::identity_of(targets[i]->status());
  }
  platform::sync_directory();
  return rewritten;
}

}  // namespace zedero
