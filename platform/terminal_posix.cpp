// Standard output and standard error, and whether they are a terminal.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/calls_posix.h"
#include "platform/gate.h"

namespace zedero::platform {

bool console_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

std::optional<TerminalSize> terminal_size() {
  // Only information for the screen: a fault means no size, as a terminal without one.
  if (injected_fault(Call::kConsole).error_number != 0) return std::nullopt;
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return std::nullopt;
  if (size.ws_row == 0 || size.ws_col == 0) return std::nullopt;
  return TerminalSize{size.ws_row, size.ws_col};
}

void write_console(std::string_view text) {
  // No interrupt check here: the next call that matters sees it.
  if (injected_fault(Call::kConsole).error_number != 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

void write_output(std::string_view text) {
  gate(Call::kConsole, "write", "standard output");
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      fail("write", "standard output");
    }
    if (put == 0) throw system_failure(EIO, "write", "standard output");
    done += static_cast<std::size_t>(put);
  }
}

void write_error_output(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (put <= 0) {
      if (put < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace zedero::platform
