// The tests' fault seam: counts every call the program makes through the platform layer, and
// makes the chosen one fail with a chosen errno.
#pragma once

#include <vector>

#include "platform/system_calls.h"

namespace zedero::testing {

struct FaultPlan {
  long fail_at = 0;  // 1-based number of the call that fails; 0 for none
  int error_number = 0;
  // Every call from fail_at on fails, not just that one (a disk that stays full).
  bool persistent = false;
};

// Starts counting afresh with the given plan.
void set_fault_plan(const FaultPlan& plan);
void clear_fault_plan();
// The calls made since the last set_fault_plan / clear_fault_plan, in order.
const std::vector<platform::Call>& recorded_calls();
// How many calls were made to fail.
long injected_failures();

}  // namespace zedero::testing
