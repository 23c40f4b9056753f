// Starting a program for a test on POSIX, the one way every test does it: in a directory, with no
// input, its outputs captured in files outside that directory (or its standard output as the
// test asks), an environment changed as asked, and the child as a shell would start it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scratch.h"

namespace zedero::testing {

// Variables to set for the child; an empty value removes the variable.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Where the child's standard output goes.
enum class Console {
  kCaptured,    // a file, read back into RunResult::output
  kClosedPipe,  // a pipe whose reading end is already closed (`ze-dero | true`)
  kClosed,      // no descriptor 1 at all (`ze-dero >&-`)
  kFull,        // /dev/full
};

void PrintTo(Console console, std::ostream* out);

struct Launch {
  Environment environment{};
  Console console = Console::kCaptured;
  // Nothing: the test's own.
  std::optional<int> umask = 022;
  // When not -1, the child waits until this descriptor reads end of file before it starts the
  // program: a way to start several runs at the same moment.
  int start_gate = -1;
  // Handed to the program after its name.
  std::vector<std::string> arguments{};
  // As a shell starts it: no descriptor of the test's but 0 to 2 (and the start gate), SIGPIPE
  // at its default, its name without the directory as argv[0]. Otherwise it inherits what the
  // test has and is named by the path it was started by.
  bool as_from_a_shell = true;
  // Runs in the child in the directory just before the program starts (to drop privileges,
  // say; a variable it sets reaches the program when `environment` is empty); it may end the
  // child with _exit.
  std::function<void()> in_child{};
};

struct Started {
  pid_t pid = -1;
  int output_fd = -1;
  int error_fd = -1;
};

// Starts `binary` in `directory`, standard input /dev/null.
Started start(const std::string& binary, const std::string& directory, const Launch& launch = {});
// Waits for a started program (60 s at most, wait_for_child) and collects what it printed.
RunResult finish(Started& started);
RunResult run(const std::string& binary, const std::string& directory, const Launch& launch = {});

}  // namespace zedero::testing
