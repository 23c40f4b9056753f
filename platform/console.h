// The text screen. Where the output is a screen that can place the cursor (on POSIX a terminal
// whose type is known to take ANSI sequences: not with TERM unset, empty or dumb; on Windows a
// console), the lines are placed on it; on anything else (a pipe, a file, a dumb terminal) only
// the lines themselves are written.
#pragma once

#include <string_view>

namespace zedero::platform {

struct ScreenSize {
  int rows = 25;
  int columns = 80;
};
// The size of the screen that is drawn on; 25 rows of 80 columns when it cannot be known, and
// when nothing is drawn.
ScreenSize screen_size();

void clear_screen();
// Row and column count from 1.
void move_cursor(int row, int column);
void print_line(std::string_view text);

}  // namespace zedero::platform
