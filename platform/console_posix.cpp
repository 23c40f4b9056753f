// The text screen on a POSIX terminal, driven with ANSI sequences where the terminal's type is
// known to take them.
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/screen.h"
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

}  // namespace

bool screen_drawn() {
  if (!console_is_terminal()) return false;
  const char* type = std::getenv("TERM");
  return type != nullptr && takes_ansi(type);
}

void blank_screen() {
  write_console("\x1b[H\x1b[2J");
}

void place_cursor(int row, int column) {
  write_console("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H");
}

}  // namespace zedero::platform
