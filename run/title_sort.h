// Puts the reviews into ascending title order.
#pragma once

#include <optional>

#include "run/run_state.h"

namespace zedero {

// Puts the table into ascending title order, each title with its old number. The sort is stable:
// titles that compare equal keep the order they had. Returns whether anything moved, which is
// exactly when some title is greater than the one after it; a table already in order is only
// looked through once.
bool sort_titles(SortTable& table);

// Steps 860 and 870: loads the titles of the `record_count` reviews and sorts them. Returns the
// sorted table when anything moved, nothing when the titles are in order.
std::optional<SortTable> run_title_sort(RunState& state, const OpenedSet& opened);

}  // namespace zedero
