// The tests' fault seam: counts every call the program makes through the platform layer, makes
// the chosen one fail with a chosen errno, and records what the calls changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_calls.h"

namespace zedero::testing {

struct FaultPlan {
  long fail_at = 0;  // 1-based number of the call that fails; 0 for none
  int error_number = 0;
  // Every call from fail_at on fails, not just that one (a disk that stays full).
  bool persistent = false;
  // A write chosen to fail first puts down half of its bytes (a disk filling up mid-write).
  bool short_write = false;
};

// Starts counting afresh with the given plan.
void set_fault_plan(const FaultPlan& plan);
void clear_fault_plan();
// The calls made since the last set_fault_plan / clear_fault_plan, in order.
const std::vector<platform::Call>& recorded_calls();
// How many calls were made to fail.
long injected_failures();

// One change a call made, as the platform layer reported it.
struct RecordedEffect {
  platform::EffectKind kind;
  std::string name;
  std::uint64_t offset = 0;
  std::string bytes;
};
// Effects are recorded from start_recording_effects until stop_recording_effects.
void start_recording_effects();
std::vector<RecordedEffect> stop_recording_effects();

// How long a copy command may run in this process's runs; nothing for the program's own bound.
// Not cleared by set_fault_plan.
void set_copy_time_limit(std::optional<std::chrono::milliseconds> limit);

// File times as a medium of `seconds` seconds shows them (nothing: as the disk does), for this
// process's runs. Not cleared by set_fault_plan.
void set_coarse_times(std::optional<std::int64_t> seconds);

// The current directory's times taken as a share's server's (platform::kTimesFromElsewhere), for
// this process's runs. Not cleared by set_fault_plan.
void set_times_from_a_server(bool from_a_server);

// Runs before every call goes ahead (after the plan has spared it); for tests that act at a
// chosen call, such as sending a signal. Cleared by set_fault_plan.
void set_call_hook(std::function<void(platform::Call, long number)> hook);

}  // namespace zedero::testing
