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
#include "run/plan/title_order.h"

namespace zedero {
namespace {

// The files of the rewrite, and the buffers a batch of their records passes through.
class BatchWriter {
 public:
  BatchWriter(const std::array<data::RecordFile*, kFileCount>& sources,
              const std::array<data::RecordFile*, kFileCount>& targets, std::size_t batch)
      : sources_(sources), targets_(targets) {
    // Left as allocated: every byte written out is read into it first; clearing megabytes that
    // are overwritten at once would be work for nothing.
    for (std::size_t i = 0; i < kFileCount; ++i) {
      const std::size_t bytes = batch * kFileSet[i].record_length;
      buffers_[i] = std::make_unique_for_overwrite<char[]>(bytes);
      records_[i] = {buffers_[i].get(), bytes};
    }
    wanted_.reserve(batch);
  }

  // The batch of sorted positions `begin` to `end` of `table`, written after the `written`
  // records kept so far. Returns how many it keeps.
  std::size_t write(const SortTable& table, std::size_t begin, std::size_t end,
                    std::uint64_t written, int& step) {
    // The titles are the ones the survey loaded, TITLE.BVX's one reading (the commit makes sure
    // the file still holds them): the kept ones close up in title order, and the other files'
    // records are read for those alone.
    const std::size_t title_length = kFileSet[kOrdering].record_length;
    wanted_.clear();
    std::size_t kept = 0;
    for (std::size_t p = begin; p < end; ++p) {
      const TitleKey& title = table.keys[p];
      if (marked_for_deletion(title)) continue;
      std::copy(title.begin(), title.end(),
                records_[kOrdering].begin() + static_cast<std::ptrdiff_t>(kept * title_length));
      wanted_.push_back({static_cast<std::uint64_t>(table.old_numbers[p]), kept++});
    }
    std::sort(wanted_.begin(), wanted_.end(), by_number);
    for (std::size_t i = 0; i < kFileCount; ++i) {
      if (i != kOrdering) sources_[i]->read_scattered(wanted_, records_[i]);
    }
    // Each file's writes belong to its copy's step: a failure there is reported with its number.
    for (std::size_t i = 0; i < kFileCount; ++i) {
      const StepScope copying(step, kFileSet[i].copy_step);
      targets_[i]->write_records(written + 1,
                                 {records_[i].data(), kept * kFileSet[i].record_length});
    }
    return kept;
  }

 private:
  static bool by_number(const data::RecordFile::Wanted& a, const data::RecordFile::Wanted& b) {
    return a.number < b.number;
  }

  std::array<data::RecordFile*, kFileCount> sources_;
  std::array<data::RecordFile*, kFileCount> targets_;
  std::array<std::unique_ptr<char[]>, kFileCount> buffers_;
  std::array<std::span<char>, kFileCount> records_;
  std::vector<data::RecordFile::Wanted> wanted_;
};

}  // namespace

Rewritten write_temporaries(RunState& state, const OpenedSet& opened, SortTable table) {
  state.step = step::kWriteTemporaries;
  Rewritten rewritten;
  // Whether each data file and the latest list may be written, and what is in the way of a
  // temporary, the plan has said from the run's survey (run/plan/plan.h plan_rewrite_stop). One
  // look at the directory for the three creations: no name of those is created or removed in
  // between but by the creations, each of a name of its own.
  const platform::Listing listing;
  state.lock.require();
  change_phase(state.leftovers, Phase::kWriting);

  std::array<data::RecordFile*, kFileCount> sources{};
  std::array<data::RecordFile*, kFileCount> targets{};
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const FileSetRow& row = kFileSet[i];
    targets[i] =
        &state.files.create_new(row.temporary, row.record_length, opened.audiences[i], listing);
    state.leftovers.temporaries.push_back(targets[i]->name());
  }
  for (std::size_t i = 0; i < kFileCount; ++i) sources[i] = opened.files[i];

  BatchWriter writer(sources, targets, rewrite_batch_size(table.old_numbers.size()));
  std::uint64_t written = 0;
  std::size_t begin = 0;
  for (const std::size_t end : rewrite_batch_ends(table.old_numbers)) {
    written += writer.write(table, begin, end, written, state.step);
    begin = end;
  }
  // The keys are not needed any more; the plan's new numbers stand for the old ones.
  table = SortTable{};
  // The last gathered pieces reach the disk while the step is still the writing's; the names too,
  // before a commit record can name them.
  for (std::size_t i = 0; i < kFileCount; ++i) {
    targets[i]->flush_to_disk();
    rewritten.sealed[i] = targets[i]->written();
    rewritten.temporary_identities[i] = data::identity_of(targets[i]->status());
  }
  platform::sync_directory();
  return rewritten;
}

}  // namespace zedero
