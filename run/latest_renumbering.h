// Makes the latest-reviews list follow the new record numbers.
#pragma once

#include <optional>

#include "run/run_state.h"

namespace zedero {

// The number an entry naming review `old_number` gets after the rewrite: the review's new record
// number, 0 when the review was dropped. Nothing when no review had that number.
std::optional<int> renumbered(const RunState& state, long old_number);

// Steps 881 and 884.
void run_latest_renumbering(RunState& state);

}  // namespace zedero
