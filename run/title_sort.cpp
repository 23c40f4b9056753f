#include "run/title_sort.h"

#include <algorithm>
#include <numeric>

#include "data/text.h"
#include "platform/failure.h"

namespace zedero {
namespace {

std::string_view text(const TitleKey& key) {
  return {key.data(), key.size()};
}

bool greater(const TitleKey& a, const TitleKey& b) {
  return data::compare_text(text(a), text(b)) > 0;
}

// Step 860: every title of the file that gives the order, into a table reserved for the most
// reviews a run holds.
SortTable load_titles(RunState& state, const OpenedSet& opened) {
  state.step = step::kSort;
  const DataFile& row = kFileSet[kOrdering];
  data::RecordFile& titles =
      state.files.open_or_create(row.name, row.record_length, opened.database_audience);
  SortTable table;
  const auto most = static_cast<std::size_t>(data::kMaximumReviews);
  table.keys.reserve(most);
  table.old_numbers.reserve(most);
  for (int i = 1; i <= opened.record_count; ++i) {
    if (i > data::kMaximumReviews) {
      throw Failure{code::kTooManyReviews, "load", row.name, 0,
                    std::to_string(opened.record_count) + " reviews are more than " +
                        std::to_string(data::kMaximumReviews)};
    }
    titles.read(static_cast<std::uint64_t>(i));
    TitleKey key;
    std::copy(titles.buffer().begin(), titles.buffer().end(), key.begin());
    table.keys.push_back(key);
    table.old_numbers.push_back(i);
  }
  return table;
}

}  // namespace

bool sort_titles(SortTable& table) {
  // Titles in order cost one pass and move nothing.
  auto& keys = table.keys;
  auto out_of_order = std::adjacent_find(keys.begin(), keys.end(), greater);
  if (out_of_order == keys.end()) return false;

  // Sort positions, not titles, then move each title once along the cycles of the permutation:
  // no second table is needed.
  std::vector<std::uint32_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return greater(keys[b], keys[a]); });
  auto& old_numbers = table.old_numbers;
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    TitleKey key = keys[start];
    int old_number = old_numbers[start];
    std::size_t at = start;
    while (order[at] != start) {
      std::size_t from = order[at];
      keys[at] = keys[from];
      old_numbers[at] = old_numbers[from];
      order[at] = static_cast<std::uint32_t>(at);
      at = from;
    }
    keys[at] = key;
    old_numbers[at] = old_number;
    order[at] = static_cast<std::uint32_t>(at);
  }
  return true;
}

std::optional<SortTable> run_title_sort(RunState& state, const OpenedSet& opened) {
  SortTable table = load_titles(state, opened);
  state.step = step::kSort;
  const bool moved = sort_titles(table);
  state.step = step::kSortEnd;
  if (!moved) return std::nullopt;
  return table;
}

}  // namespace zedero
