// The text screen on a Windows console: the console window is the screen, whatever its size, so
// that the lines the run centres on it are centred on what the user sees (80x25 puts them at rows
// 8 and 10, columns 29 and 28, as the program always had them). Rows and columns count from the
// window's top left corner, wherever the window stands in the console's buffer. (When the output
// is a file or a pipe, console.cpp writes only the lines themselves.)
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/screen.h"
#include "platform/system_calls.h"

namespace zedero::platform {
namespace {

HANDLE console() {
  return ::GetStdHandle(STD_OUTPUT_HANDLE);
}

// The console's visible window, when the output is a console and the fault seam lets it be
// used; as on POSIX, the screen is information only and a failure leaves it as it is.
bool console_window(CONSOLE_SCREEN_BUFFER_INFO& info) {
  if (!console_is_terminal()) return false;
  if (injected_fault(Call::kConsole).error_number != 0) return false;
  return ::GetConsoleScreenBufferInfo(console(), &info) != 0;
}

}  // namespace

bool screen_drawn() {
  return console_is_terminal();
}

void blank_screen() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!console_window(info)) return;
  const SMALL_RECT& window = info.srWindow;
  const auto width = static_cast<DWORD>(window.Right - window.Left + 1);
  for (SHORT row = window.Top; row <= window.Bottom; ++row) {
    const COORD start{window.Left, row};
    DWORD done = 0;
    ::FillConsoleOutputCharacterW(console(), L' ', width, start, &done);
    ::FillConsoleOutputAttribute(console(), info.wAttributes, width, start, &done);
  }
  ::SetConsoleCursorPosition(console(), COORD{window.Left, window.Top});
}

void place_cursor(int row, int column) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!console_window(info)) return;
  const int x = std::clamp(info.srWindow.Left + column - 1, 0, info.dwSize.X - 1);
  const int y = std::clamp(info.srWindow.Top + row - 1, 0, info.dwSize.Y - 1);
  ::SetConsoleCursorPosition(console(), COORD{static_cast<SHORT>(x), static_cast<SHORT>(y)});
}

}  // namespace zedero::platform
