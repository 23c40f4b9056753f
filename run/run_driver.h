// The program's main sequence.
#pragma once

#include <string>
#include <vector>

namespace zedero {

// The whole run, from reading the arguments (without the program's name) to the end of the run.
// Returns the exit status.
int run_program(const std::vector<std::string>& arguments = {});

}  // namespace zedero
