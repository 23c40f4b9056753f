// The text screen. A terminal that can place the cursor is driven with ANSI sequences; when the
// output is a pipe or a file, or a terminal that cannot (TERM unset, empty, dumb, or a type not
// known here to take ANSI sequences), only the lines themselves are written.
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
