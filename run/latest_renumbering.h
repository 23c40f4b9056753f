// Makes the latest-reviews list follow the new record numbers.
#pragma once

#include "run/run_state.h"

namespace zedero {

// Steps 881 and 884: reads the list and works out every renumbered entry; nothing is written.
void prepare_latest_renumbering(RunState& state);

// Step 881: writes the renumbered entries at once and flushes the list to disk; creates an empty
// list when there was none.
void write_latest_renumbering(RunState& state);

// The error trap: puts the list back as it was when a failure came after its write but before
// the first copy over a data file began.
void restore_latest_list(RunState& state);

}  // namespace zedero
