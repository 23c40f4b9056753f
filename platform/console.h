// The 80-column, 25-row text screen. On a terminal it is driven with ANSI sequences; when the
// output is a pipe or a file, only the lines themselves are written.
#pragma once

#include <string_view>

namespace zedero::platform {

void clear_screen();
// Row and column count from 1.
void move_cursor(int row, int column);
void print_line(std::string_view text);

}  // namespace zedero::platform
