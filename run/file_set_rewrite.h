// Writes the file set out again in title order without the reviews marked deleted, into the
// temporaries; the replacement (run/replacement.h) puts them in place of the data files.
#pragma once

#include "run/run_state.h"

namespace zedero {

// Steps 880, 900, 940, 980: the temporaries receive the kept reviews in sorted order, and are on
// disk, names included, when this returns. Each temporary's seal is in `state.sealed`.
void write_temporaries(RunState& state);

}  // namespace zedero
