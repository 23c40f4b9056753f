// ze-dero --finish and --abandon: a person settles a committed replacement that a run could not
// finish (code 94), one command either way. The rules are in run/plan/replacement_rules.h.
#pragma once

#include <cstdint>

#include "run/act/run_state.h"
#include "run/plan/replacement_rules.h"

namespace zedero {

// Step 845. Returns false when there is no commit record to settle; changes nothing then.
// `time_resolution`: platform::time_resolution(), for the looks at the files while finishing.
bool settle_interrupted_run(RunState& state, Settlement settlement, std::int64_t time_resolution);

}  // namespace zedero
