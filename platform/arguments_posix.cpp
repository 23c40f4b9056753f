#include "platform/arguments.h"

namespace zedero::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

}  // namespace zedero::platform
