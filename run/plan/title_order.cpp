#include "run/plan/title_order.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string_view>

#include "data/text.h"

namespace zedero {
namespace {

std::string_view text(const TitleKey& key) {
  return {key.data(), key.size()};
}

bool greater(const TitleKey& a, const TitleKey& b) {
  return data::compare_text(text(a), text(b)) > 0;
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

}  // namespace zedero
