// Interrupts on Windows: Ctrl+C and Ctrl+Break (as SIGINT), a closed console window (as SIGHUP)
// and the end of the session (as SIGTERM) arrive through the console's control handler, which
// the system calls on a thread of its own. The handler only remembers the event; the run acts on
// it as on POSIX (interrupts.cpp).
#include <windows.h>

#include "platform/failure.h"
#include "platform/interrupt_events.h"
#include "platform/interrupts.h"

namespace zedero::platform {
namespace {

bool installed = false;

BOOL WINAPI remember(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      remember_interrupt(static_cast<int>(event));
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      remember_interrupt(static_cast<int>(event));
      // The system ends the process as soon as this returns. Not returning gives the run the
      // time the system allows (about 5 s for a closed window, more at shutdown) to finish what it
      // holds and clean up; it ends the process itself, and this thread with it. A run the system
      // cuts short there is like one killed: the next run finishes it.
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

const char* interrupt_name(int event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "the closing of the console window";
    default:
      return "the end of the session";
  }
}

void install_interrupt_handlers() {
  if (installed) return;
  // Ctrl+C is acted on even when whoever started the run had it ignored, as a POSIX handler
  // replaces an inherited SIG_IGN.
  if (!::SetConsoleCtrlHandler(nullptr, FALSE) || !::SetConsoleCtrlHandler(remember, TRUE)) {
    // No console at all (a detached process) has no such events to catch.
    if (::GetConsoleWindow() != nullptr) throw system_failure(EINVAL, "catch", "console events");
  }
  installed = true;
}

}  // namespace zedero::platform
