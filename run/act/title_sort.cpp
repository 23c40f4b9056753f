#include "run/act/title_sort.h"

#include <algorithm>

#include "platform/failure.h"

namespace zedero {
namespace {

// Step 860: every title of the file that gives the order, into a table reserved for the most
// reviews a run holds (more were refused by the plan of the opening).
SortTable load_titles(RunState& state, const OpenedSet& opened) {
  state.step = step::kSort;
  data::RecordFile& titles = *opened.files[kOrdering];
  SortTable table;
  const auto most = static_cast<std::size_t>(data::kMaximumReviews);
  table.keys.reserve(most);
  table.old_numbers.reserve(most);
  for (int i = 1; i <= opened.record_count; ++i) {
    titles.read(static_cast<std::uint64_t>(i));
    TitleKey key;
    std::copy(titles.buffer().begin(), titles.buffer().end(), key.begin());
    table.keys.push_back(key);
    table.old_numbers.push_back(i);
  }
  return table;
}

}  // namespace

std::optional<SortTable> run_title_sort(RunState& state, const OpenedSet& opened) {
  SortTable table = load_titles(state, opened);
  const bool moved = sort_titles(table);
  state.step = step::kSortEnd;
  if (!moved) return std::nullopt;
  return table;
}

}  // namespace zedero
