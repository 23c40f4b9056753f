/*
 * Holds the state behind the tests' fault seam in variables private to this file. Functions in the
 * testing namespace set and read it, while those in the platform namespace answer from it. A test
 * sets its plan first and its call hook second, since setting a plan drops the hook, and reads the
 * counts before the next plan clears them.
 */
#include "tests/platform/fault_injector.h"

namespace zedero::testing {
namespace {

FaultPlan plan;
std::vector<platform::Call> calls;
long failures = 0;
bool recording = false;
std::vector<RecordedEffect> effects;
std::function<void(platform::Call, long)> call_hook;
std::optional<std::chrono::milliseconds> copy_limit;
std::optional<std::int64_t> coarse_seconds;
bool server_times = false;

}  // namespace

void set_fault_plan(const FaultPlan& new_plan) {
  plan = new_plan;
  calls.clear();
  failures = 0;
  call_hook = nullptr;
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

void start_recording_effects() {
  effects.clear();
  recording = true;
}

// The move leaves the vector in an unspecified state, which the clear at the next start makes
// definite again.
std::vector<RecordedEffect> stop_recording_effects() {
  recording = false;
  return std::move(effects);
}

void set_copy_time_limit(std::optional<std::chrono::milliseconds> limit) {
  copy_limit = limit;
}

void set_coarse_times(std::optional<std::int64_t> seconds) {
  coarse_seconds = seconds;
}

void set_times_from_a_server(bool from_a_server) {
  server_times = from_a_server;
}

void set_call_hook(std::function<void(platform::Call, long number)> hook) {
  call_hook = std::move(hook);
}

}  // namespace zedero::testing

namespace zedero::platform {

Fault injected_fault(Call call) {
  using namespace zedero::testing;
  // Recorded before the decision, so failed calls count too and the first call is number 1.
  calls.push_back(call);
  const long number = static_cast<long>(calls.size());
  // Without the zero test, a persistent plan with fail_at 0 would fail every call. With fail_at 3
  // and persistent, calls 3, 4 and later fail, but only call 3 can be a short write.
  if (plan.fail_at != 0 &&
      (number == plan.fail_at || (plan.persistent && number > plan.fail_at))) {
    ++failures;
    return Fault{plan.error_number, plan.short_write && number == plan.fail_at && call == Call::kWrite};
  }
  if (call_hook) call_hook(call, number);
  return {};
}

std::optional<std::chrono::milliseconds> copy_time_limit() {
  return zedero::testing::copy_limit;
}

std::optional<std::int64_t> coarse_times() {
  return zedero::testing::coarse_seconds;
}

bool times_from_a_server() {
  return zedero::testing::server_times;
}

void observe(EffectKind kind, const std::string& name, std::uint64_t offset,
             std::string_view bytes) {
  using namespace zedero::testing;
  // The bytes are copied because the view may not outlive the call.
  if (recording) effects.push_back({kind, name, offset, std::string(bytes)});
}

}  // namespace zedero::platform
