// Steps 860 and 870: the titles loaded and put in order (run/plan/title_order.h).
#pragma once

#include <optional>

#include "run/act/run_state.h"

namespace zedero {

// Steps 860 and 870: loads the titles of the `record_count` reviews and sorts them. Returns the
// sorted table when anything moved, nothing when the titles are in order.
std::optional<SortTable> run_title_sort(RunState& state, const OpenedSet& opened);

}  // namespace zedero
