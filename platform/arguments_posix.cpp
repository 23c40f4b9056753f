/*
 * Takes the arguments straight from argv and answers the rest with fixed texts, keeping no state
 * between calls.
 */
#include "platform/arguments.h"

namespace zedero::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  // With argc 0 there is no name to skip, and the empty range gives an empty list.
  return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

bool asks_for_help(std::string_view argument) {
  return argument == "-h" || argument == "--help";
}

std::string_view documentation() {
  return "ze-dero(1)";
}

std::string_view recovery_documentation() {
  return "RECOVERY in ze-dero(1)";
}

std::string command_to_end(long pid) {
  return "kill " + std::to_string(pid);
}

}  // namespace zedero::platform
