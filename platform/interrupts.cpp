// The interrupt state machine: an interrupt that arrived becomes the interrupt failure at the
// next system call, unless it is held (it waits for the hold's end) or ignored (from the error
// trap on). How interrupts are caught is each system's (interrupt_events.h).
#include "platform/interrupts.h"

#include <atomic>
#include <string>

#include "platform/failure.h"
#include "platform/interrupt_events.h"

namespace zedero::platform {
namespace {

// Set by a signal handler or another thread: lock-free, so both may touch it.
std::atomic<int> pending{kNoInterrupt};
static_assert(std::atomic<int>::is_always_lock_free);
bool held = false;
bool ignored = false;

void throw_if_pending() {
  if (held || ignored) return;
  const int event = pending.exchange(kNoInterrupt);
  if (event != kNoInterrupt) {
    throw Failure{code::kInterrupted, "", "", 0,
                  std::string("interrupted by ") + interrupt_name(event)};
  }
}

}  // namespace

void remember_interrupt(int event) {
  pending = event;
}

void check_interrupt() {
  throw_if_pending();
}

void hold_interrupts() {
  held = true;
}

void release_interrupts() {
  held = false;
  throw_if_pending();
}

void ignore_interrupts() {
  ignored = true;
}

void reset_interrupts() {
  pending = kNoInterrupt;
  held = false;
  ignored = false;
}

}  // namespace zedero::platform
