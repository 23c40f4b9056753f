// The shipped program's fault seam: no call is ever made to fail, and no effect is recorded.
#include "platform/system_calls.h"

namespace zedero::platform {

Fault injected_fault(Call) {
  return {};
}

std::optional<std::chrono::milliseconds> copy_time_limit() {
  return std::nullopt;
}

std::optional<std::int64_t> coarse_times() {
  return std::nullopt;
}

bool times_from_a_server() {
  return false;
}

void observe(EffectKind, const std::string&, std::uint64_t, std::string_view) {}

}  // namespace zedero::platform
