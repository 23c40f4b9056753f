#include "run/file_set_rewrite.h"

#include <algorithm>

#include "platform/system_calls.h"

namespace zedero {
namespace {

// Copies one record into the target's buffer and writes it as record k. Source and target fields
// have the same widths, so the record is copied whole. The write belongs to the copy's step: a
// failure there is reported with the copy's number.
void copy_record(RunState& state, std::size_t file, data::RecordFile& source,
                 data::RecordFile& target, std::uint64_t k) {
  state.step = kFileSet[file].copy_step;
  std::copy(source.buffer().begin(), source.buffer().end(), target.buffer().begin());
  target.write(k);
}

}  // namespace

void write_temporaries(RunState& state) {
  state.step = step::kWriteTemporaries;
  // The keys are not needed any more; the old numbers are.
  state.table.keys.clear();
  state.table.keys.shrink_to_fit();
  state.leftovers.phase = Phase::kWriting;

  std::array<data::RecordFile*, kFileCount> sources{};
  std::array<data::RecordFile*, kFileCount> targets{};
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const DataFile& row = kFileSet[i];
    targets[i] = &state.files.create_new(row.temporary, row.record_length, state.modes[i]);
    state.leftovers.temporaries.push_back(targets[i]->name());
  }
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const DataFile& row = kFileSet[i];
    sources[i] = &state.files.open_or_create(row.name, row.record_length, state.database_mode);
  }

  std::uint64_t output_number = 0;
  state.new_numbers.assign(state.table.old_numbers.size(), 0);
  for (std::size_t p = 0; p < state.table.old_numbers.size(); ++p) {
    state.step = step::kWriteTemporaries;
    const auto n = static_cast<std::uint64_t>(state.table.old_numbers[p]);
    sources[kOrdering]->read(n);
    if (sources[kOrdering]->buffer()[0] == data::kDeletionMark) continue;
    const std::uint64_t k = ++output_number;
    state.new_numbers[p] = static_cast<int>(k);
    for (std::size_t i = 0; i < kFileCount; ++i) {
      state.step = step::kWriteTemporaries;
      if (i != kOrdering) sources[i]->read(n);
      copy_record(state, i, *sources[i], *targets[i], k);
    }
  }
  // The last gathered pieces reach the disk while the step is still the writing's; the names too,
  // before a commit record can name them.
  state.step = step::kWriteTemporaries;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    targets[i]->flush_to_disk();
    state.sealed[i] = targets[i]->written();
    state.temporaries[i] = data::identity_of(targets[i]->status());
  }
  platform::sync_directory();
}

}  // namespace zedero
