// Standard output and standard error, and whether they are a terminal.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/failure.h"
#include "platform/gate.h"

namespace zedero::platform {
namespace {

// Writes all of `text` on `fd`; 0 when it is all written, else the errno of the write that failed
// (EIO for one that wrote nothing).
int write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (put == 0) return EIO;
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

}  // namespace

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
  write_all(STDOUT_FILENO, text);
}

void write_output(std::string_view text) {
  gate(Call::kConsole, "write", "standard output");
  if (const int error_number = write_all(STDOUT_FILENO, text); error_number != 0) {
    throw system_failure(error_number, "write", "standard output");
  }
}

void write_error_output(std::string_view text) {
  write_all(STDERR_FILENO, text);
}

}  // namespace zedero::platform
