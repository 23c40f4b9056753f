// The text screen as every system lays it out: drawn on where the system can draw (screen.h),
// otherwise only the lines themselves are written.
#include "platform/console.h"

#include <optional>
#include <string>

#include "platform/screen.h"
#include "platform/system_calls.h"

namespace zedero::platform {

ScreenSize screen_size() {
  if (!screen_drawn()) return {};
  const std::optional<TerminalSize> size = terminal_size();
  if (!size) return {};
  return {size->rows, size->columns};
}

void clear_screen() {
  if (screen_drawn()) blank_screen();
}

void move_cursor(int row, int column) {
  if (screen_drawn()) place_cursor(row, column);
}

void print_line(std::string_view text) {
  std::string line(text);
  line += screen_drawn() ? "\r\n" : "\n";
  write_console(line);
}

}  // namespace zedero::platform
