// Puts the reviews into ascending title order.
#pragma once

#include "run/run_state.h"

namespace zedero {

// Puts the table into ascending title order, each title with its old number. The sort is stable:
// titles that compare equal keep the order they had. Returns whether anything moved, which is
// exactly when some title is greater than the one after it; a table already in order is only
// looked through once.
bool sort_titles(SortTable& table);

// Steps 860 and 870: loads, sorts, and sets the moved flag.
void run_title_sort(RunState& state);

}  // namespace zedero
