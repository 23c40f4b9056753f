// The program's main sequence.
#pragma once

#include "run/run_state.h"

namespace zedero {

// The whole run, from arming the error trap to step 890. Returns the exit status.
int run_program();

// Step 890: closes every open file and clears the screen.
void end_run(RunState& state);

}  // namespace zedero
