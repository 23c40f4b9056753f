// Standard output and standard error, and whether the output is a console.
#include <algorithm>
#include <climits>

#include "platform/calls_windows.h"
#include "platform/gate.h"

namespace zedero::platform {

bool console_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// The console window's size, which the screen is centred on (a buffer is often much taller).
std::optional<TerminalSize> terminal_size() {
  // Only information for the screen: a fault means no size, as a console without one.
  if (injected_fault(Call::kConsole).error_number != 0) return std::nullopt;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (rows <= 0 || columns <= 0) return std::nullopt;
  return TerminalSize{rows, columns};
}

namespace {

// UTF-8 to UTF-16 for the console, with U+FFFD for what is not UTF-8 (a title's DOS bytes).
std::wstring for_console(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const int length = static_cast<int>(text.size());
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), needed);
  return wide;
}

// Writes all of `text` on the standard handle `which`: as characters on a console, as the bytes
// themselves on a file or pipe. Returns the error, 0 when it all went.
DWORD write_all(DWORD which, std::string_view text) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    const std::wstring wide = for_console(text);
    std::size_t done = 0;
    while (done < wide.size()) {
      DWORD put = 0;
      const auto piece = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      if (!::WriteConsoleW(handle, wide.data() + done, piece, &put, nullptr)) {
        return ::GetLastError();
      }
      if (put == 0) return ERROR_WRITE_FAULT;
      done += put;
    }
    return 0;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD put = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 30));
    if (!::WriteFile(handle, text.data() + done, piece, &put, nullptr)) return ::GetLastError();
    if (put == 0) return ERROR_WRITE_FAULT;
    done += put;
  }
  return 0;
}

}  // namespace

void write_console(std::string_view text) {
  // No interrupt check here: the next call that matters sees it.
  if (injected_fault(Call::kConsole).error_number != 0) return;
  write_all(STD_OUTPUT_HANDLE, text);
}

void write_output(std::string_view text) {
  gate(Call::kConsole, "write", "standard output");
  // A reader that went away reports a broken pipe, as on POSIX.
  const DWORD error = write_all(STD_OUTPUT_HANDLE, text);
  if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
    throw system_failure(EPIPE, "write", "standard output");
  }
  if (error != 0) throw windows_failure(error, "write", "standard output");
}

void write_error_output(std::string_view text) {
  write_all(STD_ERROR_HANDLE, text);
}

}  // namespace zedero::platform
