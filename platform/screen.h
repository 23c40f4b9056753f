// Between the screen as every system lays it out (console.cpp) and each system's way of drawing
// on it (console_posix.cpp: ANSI sequences; console_windows.cpp: the console's own calls). For
// those files only.
#pragma once

namespace zedero::platform {

// Whether the screen is drawn on, rather than just written to: a terminal or console that can
// place the cursor.
bool screen_drawn();
// Where it is drawn on: blanks it and puts the cursor at the top left.
void blank_screen();
// Where it is drawn on: the cursor to `row` and `column`, counted from 1.
void place_cursor(int row, int column);

}  // namespace zedero::platform
