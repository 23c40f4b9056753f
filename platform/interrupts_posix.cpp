#include <signal.h>

#include <cerrno>
#include <string>

#include "platform/failure.h"
#include "platform/interrupts.h"

namespace zedero::platform {
namespace {

volatile sig_atomic_t pending_signal = 0;
bool held = false;
bool ignored = false;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void remember(int signal_number) {
  pending_signal = signal_number;
}

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGHUP";
  }
}

void throw_if_pending() {
  if (pending_signal != 0 && !held && !ignored) {
    int signal_number = pending_signal;
    pending_signal = 0;
    throw Failure{code::kInterrupted, "", "", 0,
                  std::string("interrupted by ") + signal_name(signal_number)};
  }
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = remember;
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
  pending_signal = 0;
  held = false;
  ignored = false;
}

}  // namespace zedero::platform
