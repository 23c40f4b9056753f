/*
 * Throws a pending interrupt before the fault seam is even asked.
 */
#include "platform/gate.h"

#include "platform/failure.h"
#include "platform/interrupts.h"

namespace zedero::platform {

Fault gate(Call call, const char* operation, const std::string& name) {
  check_interrupt();
  Fault fault = injected_fault(call);
  // A short write passes: write_at puts down half, then throws.
  if (fault.error_number != 0 && !fault.short_write) {
    throw system_failure(fault.error_number, operation, name);
  }
  return fault;
}

}  // namespace zedero::platform
