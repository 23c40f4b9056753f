// Writes the file set out again in title order without the reviews marked deleted, into the
// temporaries; the replacement (run/act/replacement.h) puts them in place of the data files.
#pragma once

#include "run/act/run_state.h"

namespace zedero {

// Steps 880, 900, 940, 980: the temporaries receive the kept reviews in the order of `table`, and
// are on disk, names included, when this returns. The titles written are the table's keys, as the
// survey loaded them; the other files' records are read from the data files.
Rewritten write_temporaries(RunState& state, const OpenedSet& opened, SortTable table);

}  // namespace zedero
