// Interrupts on POSIX: SIGINT, SIGTERM and SIGHUP, caught and remembered (interrupts.cpp acts on
// them), and the signals that would otherwise end a run silently, ignored.
#include <signal.h>

#include <cerrno>

#include "platform/failure.h"
#include "platform/interrupt_events.h"
#include "platform/interrupts.h"

namespace zedero::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

const char* interrupt_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGHUP";
  }
}

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = remember_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // no system call is cut short; the next one sees the signal
  for (int signal_number : kSignals) {
    if (sigaction(signal_number, &action, nullptr) != 0) {
      throw system_failure(errno, "catch", "signals");
    }
  }
  // A closed pipe on the console is an error of the write, not a silent death.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) throw system_failure(errno, "ignore", "SIGPIPE");
  // Nor does a run in the background of a terminal that stops writers stop: the screen's write
  // fails instead, which the console ignores.
  if (sigaction(SIGTTOU, &ignore, nullptr) != 0) throw system_failure(errno, "ignore", "SIGTTOU");
  // A write past the file size limit (ulimit -f) is an ordinary failure, EFBIG, which is logged
  // and cleaned up after like a full disk, instead of a silent death leaving the temporaries.
  if (sigaction(SIGXFSZ, &ignore, nullptr) != 0) throw system_failure(errno, "ignore", "SIGXFSZ");
}

}  // namespace zedero::platform
