// The command line's arguments, the program's name left out, as UTF-8: on POSIX the bytes of
// argv as they are, on Windows the wide command line converted, so that a directory named with
// any characters reaches the program whole.
#pragma once

#include <string>
#include <vector>

namespace zedero::platform {

std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace zedero::platform
