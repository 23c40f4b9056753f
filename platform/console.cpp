#include "platform/console.h"

#include <string>

#include "platform/system_calls.h"

namespace zedero::platform {

void clear_screen() {
  if (console_is_terminal()) write_console("\x1b[H\x1b[2J");
}

void move_cursor(int row, int column) {
  if (console_is_terminal()) {
    write_console("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H");
  }
}

void print_line(std::string_view text) {
  std::string line(text);
  line += console_is_terminal() ? "\r\n" : "\n";
  write_console(line);
}

}  // namespace zedero::platform
