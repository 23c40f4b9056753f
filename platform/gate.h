// What every system call does first, whatever the system: look for a pending interrupt, then ask
// the fault seam. For the files that make the calls; nothing above the platform needs it.
#pragma once

#include <string>

#include "platform/system_calls.h"

namespace zedero::platform {

// Throws the interrupt failure, or the failure the seam asks for (as `operation` of `name`);
// otherwise returns the seam's answer, which may still ask a write to come up short.
Fault gate(Call call, const char* operation, const std::string& name);

}  // namespace zedero::platform
