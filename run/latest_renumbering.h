// Makes the latest-reviews list follow the new record numbers.
#pragma once

#include <optional>

#include "run/run_state.h"

namespace zedero {

// The number an entry naming review `old_number` gets after the rewrite: the review's new record
// number, 0 when the review was dropped. Nothing when no review had that number.
std::optional<int> renumbered(const RunState& state, long old_number);

// Steps 881 and 884: reads the list and works out every renumbered entry; nothing is written.
void prepare_latest_renumbering(RunState& state);

// Step 881: writes the renumbered entries at once and flushes the list to disk; creates an empty
// list when there was none.
void write_latest_renumbering(RunState& state);

// The error trap: puts the list back as it was when a failure came after its write but before
// the data files were replaced.
void restore_latest_list(RunState& state);

inline void run_latest_renumbering(RunState& state) {
  prepare_latest_renumbering(state);
  write_latest_renumbering(state);
}

}  // namespace zedero
