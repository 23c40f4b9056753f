#include "platform/console.h"

#include <cstdlib>
#include <string>

#include "platform/system_calls.h"

namespace zedero::platform {
namespace {

// Terminal types known to take ANSI cursor addressing, each with the variants named after it
// (xterm-256color, screen.xterm, vt100-am). Any other counts as dumb: a sequence it does not know
// would be shown as text.
constexpr std::string_view kAnsiTerminals[] = {"xterm",     "screen", "tmux",  "rxvt", "linux",
                                               "vt100",     "vt102",  "vt220", "ansi", "putty",
                                               "alacritty", "foot",   "st-"};

bool takes_ansi(std::string_view type) {
  for (std::string_view known : kAnsiTerminals) {
    if (type.starts_with(known)) return true;
  }
  return false;
}

// Whether the screen is drawn on, rather than just written to.
bool draws() {
  if (!console_is_terminal()) return false;
  const char* type = std::getenv("TERM");
  return type != nullptr && takes_ansi(type);
}

}  // namespace

ScreenSize screen_size() {
  if (!draws()) return {};
  const std::optional<TerminalSize> size = terminal_size();
  if (!size) return {};
  return {size->rows, size->columns};
}

void clear_screen() {
  if (draws()) write_console("\x1b[H\x1b[2J");
}

void move_cursor(int row, int column) {
  if (draws()) write_console("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H");
}

void print_line(std::string_view text) {
  std::string line(text);
  line += draws() ? "\r\n" : "\n";
  write_console(line);
}

}  // namespace zedero::platform
