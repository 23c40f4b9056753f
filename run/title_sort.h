// Puts the reviews into ascending title order.
#pragma once

#include <optional>

#include "run/run_state.h"

namespace zedero {

// Orders the table exactly as the exchange sort with early stop does: only a strictly greater
// title ever moves, so equal titles keep their order. Returns whether anything moved.
bool sort_titles(SortTable& table);

// Steps 860 and 870: loads the titles of the `record_count` reviews and sorts them. Returns the
// sorted table when anything moved, nothing when the titles are in order.
std::optional<SortTable> run_title_sort(RunState& state, const OpenedSet& opened);

}  // namespace zedero
