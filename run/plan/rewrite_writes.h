// The writes of a rewrite, as one schedule: the run that writes the temporaries takes its batches
// from here, and the plan counts from the same schedule where a disk runs out of room, at the
// write and the step the run meets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zedero {

// How many reviews a batch of the rewrite holds at most, for `count` reviews.
std::size_t rewrite_batch_size(std::size_t count);

// Where each batch ends, by sorted position, for the reviews' old record numbers in title order.
// Records that lie together come in small batches, scattered ones in one large batch.
std::vector<std::size_t> rewrite_batch_ends(const std::vector<int>& old_numbers);

// The first write of a rewrite that finds no room, when there is one: its step and file.
struct Shortfall {
  int step = 0;
  std::string file;
  std::uint64_t needed = 0;  // bytes of whole blocks the rewrite and its commit record take
  std::uint64_t free = 0;    // bytes of whole blocks there are
};
// The temporaries take whole blocks of `block` bytes as their pieces are written, in the run's
// order (each batch's reviews, indexes, then titles; the rest of each at the flush), then the
// commit record of `record_length` bytes is written; `blocks` are free. `kept` is the number of
// reviews each batch keeps.
std::optional<Shortfall> first_write_without_room(const std::vector<std::size_t>& kept,
                                                  std::uint64_t record_length, std::uint64_t blocks,
                                                  std::uint64_t block);

}  // namespace zedero
