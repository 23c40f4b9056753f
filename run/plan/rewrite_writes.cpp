#include "run/plan/rewrite_writes.h"

#include <algorithm>
#include <array>

#include "data/file_layouts.h"
#include "data/record_file.h"
#include "errors/steps.h"
#include "run/survey/file_set.h"

namespace zedero {
namespace {

// Each batch's records are read in the order they lie in the file, then written in title order.
// Records that lie together (titles in reverse or nearly in order) come in small batches, so that
// the buffers stay small and warm; scattered ones in one large batch, which holds all the reviews
// a run takes at once, so that the file is read through once rather than once a batch. The
// buffers take memory only as far as they are used.
constexpr std::size_t kSmallBatchBytes = 256 * 1024;
constexpr std::size_t kBatchBytes = 4 * 1024 * 1024;

std::size_t all_record_lengths() {
  std::size_t all = 0;
  for (const FileSetRow& row : kFileSet) all += row.record_length;
  return all;
}

// The end of the batch that starts at `begin`: the first stretch of `small` positions whose
// records lie together ends it, so that scattered records (in random order, or those marked for
// deletion, which sort first) come in one batch and those that lie together in small ones.
std::size_t batch_end(const std::vector<int>& old_numbers, std::size_t begin, std::size_t small,
                      std::size_t large) {
  const std::size_t last = std::min(old_numbers.size(), begin + large);
  std::size_t end = begin;
  while (end < last) {
    const std::size_t from = end;
    end = std::min(last, from + small);
    const auto [low, high] =
        std::minmax_element(old_numbers.begin() + static_cast<std::ptrdiff_t>(from),
                            old_numbers.begin() + static_cast<std::ptrdiff_t>(end));
    if (static_cast<std::size_t>(*high - *low) + 1 <= 2 * (end - from)) break;
  }
  return end;
}

// Whole blocks taken by files of these lengths.
std::uint64_t blocks_of(const std::array<std::uint64_t, kFileCount>& lengths, std::uint64_t block) {
  std::uint64_t blocks = 0;
  for (std::uint64_t length : lengths) blocks += (length + block - 1) / block;
  return blocks;
}

}  // namespace

std::size_t rewrite_batch_size(std::size_t count) {
  return std::min(count, std::max<std::size_t>(1, kBatchBytes / all_record_lengths()));
}

std::vector<std::size_t> rewrite_batch_ends(const std::vector<int>& old_numbers) {
  const std::size_t batch = rewrite_batch_size(old_numbers.size());
  const std::size_t small = std::max<std::size_t>(1, kSmallBatchBytes / all_record_lengths());
  std::vector<std::size_t> ends;
  for (std::size_t begin = 0; begin < old_numbers.size(); begin = ends.back()) {
    ends.push_back(batch_end(old_numbers, begin, small, batch));
  }
  return ends;
}

std::optional<Shortfall> first_write_without_room(const std::vector<std::size_t>& kept,
                                                  std::uint64_t record_length, std::uint64_t blocks,
                                                  std::uint64_t block) {
  std::array<std::uint64_t, kFileCount> gathered{};  // by each temporary so far
  std::array<std::uint64_t, kFileCount> on_disk{};   // of those, written out
  std::uint64_t total = 0;
  for (std::size_t reviews : kept) total += reviews;
  std::array<std::uint64_t, kFileCount> whole{};
  for (std::size_t i = 0; i < kFileCount; ++i) whole[i] = total * kFileSet[i].record_length;
  const std::uint64_t needed = (blocks_of(whole, block) + (record_length + block - 1) / block);
  std::optional<Shortfall> shortfall;
  // Whether the write that brings temporary i to `length` bytes finds room.
  auto write = [&](std::size_t i, std::uint64_t length, int step, const std::string& file) {
    on_disk[i] = length;
    if (shortfall || blocks_of(on_disk, block) <= blocks) return;
    shortfall = Shortfall{step, file, needed * block, blocks * block};
  };
  for (std::size_t reviews : kept) {
    for (std::size_t i = 0; i < kFileCount && !shortfall; ++i) {
      const std::size_t piece = data::RecordFile::piece_length(kFileSet[i].record_length);
      gathered[i] += reviews * kFileSet[i].record_length;
      while (!shortfall && gathered[i] - on_disk[i] >= piece) {
        write(i, on_disk[i] + piece, kFileSet[i].copy_step, kFileSet[i].temporary);
      }
    }
  }
  for (std::size_t i = 0; i < kFileCount && !shortfall; ++i) {
    if (gathered[i] > on_disk[i]) {
      write(i, gathered[i], step::kWriteTemporaries, kFileSet[i].temporary);
    }
  }
  if (shortfall || blocks_of(on_disk, block) + (record_length + block - 1) / block <= blocks) {
    return shortfall;
  }
  return Shortfall{step::kReplace, data::kCommitRecord, needed * block, blocks * block};
}

}  // namespace zedero
