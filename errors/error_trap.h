// The one failure handler of the run.
#pragma once

#include "errors/failure.h"
#include "run/run_state.h"

namespace zedero {

inline constexpr int kExitNormal = 0;
inline constexpr int kExitFailureLogged = 1;
inline constexpr int kExitTrapFailed = 2;

// Step 5000: logs `failure` with the step it happened in, closes everything, removes the
// temporaries this run created (unless they may hold the only complete copy of the database)
// and ends the run through step 890. Returns the exit status.
int enter_error_trap(RunState& state, const Failure& failure);

}  // namespace zedero
