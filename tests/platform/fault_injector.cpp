#include "tests/platform/fault_injector.h"

namespace zedero::testing {
namespace {

FaultPlan plan;
std::vector<platform::Call> calls;
long failures = 0;

}  // namespace

void set_fault_plan(const FaultPlan& new_plan) {
  plan = new_plan;
  calls.clear();
  failures = 0;
}

void clear_fault_plan() {
  set_fault_plan(FaultPlan{});
}

const std::vector<platform::Call>& recorded_calls() {
  return calls;
}

long injected_failures() {
  return failures;
}

}  // namespace zedero::testing

namespace zedero::platform {

int injected_error(Call call) {
  using namespace zedero::testing;
  calls.push_back(call);
  const long number = static_cast<long>(calls.size());
  if (plan.fail_at == 0) return 0;
  if (number == plan.fail_at || (plan.persistent && number > plan.fail_at)) {
    ++failures;
    return plan.error_number;
  }
  return 0;
}

}  // namespace zedero::platform
