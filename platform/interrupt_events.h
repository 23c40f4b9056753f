// Between the interrupt state machine (interrupts.cpp), the same on every system, and each
// system's way of catching interrupts (interrupts_posix.cpp: signals; interrupts_windows.cpp:
// console events). For those files only.
#pragma once

namespace zedero::platform {

// An interrupt as the system numbers it: a signal, or a console event (CTRL_C_EVENT is 0).
// kNoInterrupt stands for none.
inline constexpr int kNoInterrupt = -1;

// Remembers that `event` arrived, for the run to act on at its next system call. Safe to call
// from a signal handler and from the thread the system runs a console handler on.
void remember_interrupt(int event);

// The event as the failure's description names it: "SIGINT", "Ctrl+C". Each system's own.
const char* interrupt_name(int event);

}  // namespace zedero::platform
