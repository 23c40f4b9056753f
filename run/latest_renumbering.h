// Makes the latest-reviews list follow the new record numbers.
#pragma once

#include "run/run_state.h"

namespace zedero {

// Steps 881 and 884: reads the list and works out every renumbered entry; nothing is written.
// The replacement writes the result (run/replacement.h).
LatestList prepare_latest_renumbering(RunState& state, const Rewritten& rewritten);

}  // namespace zedero
