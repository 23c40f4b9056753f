// SIGINT, SIGTERM and SIGHUP become a failure of the run at the next system call, except while
// they are held: then they wait until the hold ends.
#pragma once

namespace zedero::platform {

void install_interrupt_handlers();
// Throws the interrupt failure when a signal has arrived and nothing holds it.
void check_interrupt();
// While held (the replacement of the data files), a signal is only remembered.
void hold_interrupts();
// Ends the hold and throws the interrupt failure when a signal arrived meanwhile.
void release_interrupts();
// From the error trap on, signals are remembered and never acted on.
void ignore_interrupts();
// Back to the state before install (for tests that run the program more than once).
void reset_interrupts();

}  // namespace zedero::platform
