#include "run/act/file_set_rewrite.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/system_calls.h"
#include "run/act/phase.h"
#include "run/plan/rewrite_writes.h"

namespace zedero {
namespace {

// The data files and the latest list are opened for reading until now: whatever keeps one from
// being written is found before anything is made, and named. Without opening them for writing,
// which on some file systems is itself a change (platform::reopen_for_writing).
void check_writable() {
  const platform::Listing listing;
  for (const DataFile& row : kFileSet) {
    if (auto name = listing.find(row.name)) platform::check_may_write(*name);
  }
  if (auto name = listing.find(data::kLatestFile)) platform::check_may_write(*name);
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
  state.lock.require();
  change_phase(state.leftovers, Phase::kWriting);

  std::array<data::RecordFile*, kFileCount> sources{};
  std::array<data::RecordFile*, kFileCount> targets{};
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const DataFile& row = kFileSet[i];
    targets[i] = &state.files.create_new(row.temporary, row.record_length, opened.audiences[i]);
    state.leftovers.temporaries.push_back(targets[i]->name());
  }
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const DataFile& row = kFileSet[i];
    sources[i] = &state.files.open_or_create(row.name, row.record_length, opened.database_audience);
  }

  const std::size_t count = rewritten.old_numbers.size();
  const std::size_t batch = rewrite_batch_size(count);
  // Left as allocated: every byte written out is read into it first; clearing megabytes that are
  // overwritten at once would be work for nothing.
  std::array<std::unique_ptr<char[]>, kFileCount> buffers;
  std::array<std::span<char>, kFileCount> records;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const std::size_t bytes = batch * kFileSet[i].record_length;
    buffers[i] = std::make_unique_for_overwrite<char[]>(bytes);
    records[i] = {buffers[i].get(), bytes};
  }
  std::vector<data::RecordFile::Wanted> wanted;
  wanted.reserve(batch);
  auto by_number = [](const data::RecordFile::Wanted& a, const data::RecordFile::Wanted& b) {
    return a.number < b.number;
  };

  std::uint64_t output_number = 0;
  rewritten.new_numbers.assign(count, 0);
  std::size_t begin = 0;
  for (const std::size_t end : rewrite_batch_ends(rewritten.old_numbers)) {
    // The titles first: they say which reviews are dropped.
    wanted.clear();
    for (std::size_t p = begin; p < end; ++p) {
      wanted.push_back({static_cast<std::uint64_t>(rewritten.old_numbers[p]), p - begin});
    }
    std::sort(wanted.begin(), wanted.end(), by_number);
    sources[kOrdering]->read_scattered(wanted, records[kOrdering]);
    // The kept titles close up in title order; the others' records are read for those alone.
    const std::size_t title_length = kFileSet[kOrdering].record_length;
    wanted.clear();
    std::size_t kept = 0;
    for (std::size_t p = begin; p < end; ++p) {
      const auto title =
          records[kOrdering].begin() + static_cast<std::ptrdiff_t>((p - begin) * title_length);
      if (*title == data::kDeletionMark) continue;
      rewritten.new_numbers[p] = static_cast<int>(output_number + kept + 1);
      const auto to = records[kOrdering].begin() + static_cast<std::ptrdiff_t>(kept * title_length);
      if (to != title) std::copy(title, title + static_cast<std::ptrdiff_t>(title_length), to);
      wanted.push_back({static_cast<std::uint64_t>(rewritten.old_numbers[p]), kept++});
    }
    std::sort(wanted.begin(), wanted.end(), by_number);
    for (std::size_t i = 0; i < kFileCount; ++i) {
      if (i != kOrdering) sources[i]->read_scattered(wanted, records[i]);
    }
    // Each file's writes belong to its copy's step: a failure there is reported with its number.
    for (std::size_t i = 0; i < kFileCount; ++i) {
      const StepScope copying(state.step, kFileSet[i].copy_step);
      targets[i]->write_records(output_number + 1,
                                {records[i].data(), kept * kFileSet[i].record_length});
    }
    output_number += kept;
    begin = end;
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
