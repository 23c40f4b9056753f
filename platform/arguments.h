// The command line's arguments, the program's name left out, as UTF-8: on POSIX the bytes of
// argv as they are, on Windows the wide command line converted, so that a directory named with
// any characters reaches the program whole. And what the command line's users expect of each
// system: the spellings of help, and where the documentation is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedero::platform {

std::vector<std::string> program_arguments(int argc, char** argv);

// -h and --help everywhere; on Windows /? too, as cmd.exe's own commands take it.
bool asks_for_help(std::string_view argument);

// Where a user of this system reads about the program: the manual page, or on Windows, where
// the zip holds no manual, the README.md beside the programs and its section on Windows.
std::string_view documentation();
// Where the recovery from code 94 is described, in the same documentation.
std::string_view recovery_documentation();
// The command that ends process `pid` on this system: "kill 123", "taskkill /pid 123 /f".
std::string command_to_end(long pid);

}  // namespace zedero::platform
