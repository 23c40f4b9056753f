// Puts the reviews into ascending title order.
#pragma once

#include "run/run_state.h"

namespace zedero {

// Step 860: reads every title of TITLE.BVX into the sort table.
void load_titles(RunState& state);

// Orders the table exactly as the exchange sort with early stop does: only a strictly greater
// title ever moves, so equal titles keep their order. Returns whether anything moved.
bool sort_titles(SortTable& table);

// Steps 860 and 870: loads, sorts, and sets the moved flag.
void run_title_sort(RunState& state);

}  // namespace zedero
