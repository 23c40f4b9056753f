// Scratch directories holding a database, and ways to run the program on them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zedero::testing {

using Bytes = std::string;

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const Bytes& content) const;
  Bytes read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // The names of the entries, sorted.
  std::vector<std::string> names() const;
  // Every entry's name and content, for comparing whole directories.
  std::vector<std::pair<std::string, Bytes>> snapshot() const;

 private:
  std::string path_;
};

struct RunResult {
  int exit_status = -1;  // 128 + signal when it died of one
  std::string output;    // standard output
  std::string errors;    // standard error
};

// Polls every 2 ms for `path` to exist (wait_for_file) or to exist no more (wait_for_file_gone),
// `seconds` at most; whether it came to pass.
bool wait_for_file(const std::string& path, double seconds = 30);
bool wait_for_file_gone(const std::string& path, double seconds = 30);

// Waits for the child `child` to end, `seconds` at most (60 s: no test leaves a run going longer).
// A child still running then is killed, with its process group when it leads one, and the test
// fails naming `what`. Returns the wait status as waitpid gives it.
int wait_for_child(pid_t child, const std::string& what, double seconds = 60);
// A wait status as RunResult::exit_status counts it.
int exit_status_of(int wait_status);

// Runs `program` with `arguments` in `directory`, with no input and both outputs captured in
// files outside it. `in_child`, when given, runs in the child in `directory` just before the
// program starts (to drop privileges, say); it may end the child with _exit.
RunResult run_program_in(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& directory, const std::function<void()>& in_child = {});

// The real ze-dero binary, without arguments.
inline RunResult run_binary(const std::string& directory,
                            const std::function<void()>& in_child = {}) {
  return run_program_in(ZE_DERO_BINARY, {}, directory, in_child);
}

// Runs the program in this process with the current directory set to `directory`; the fault
// seam of the tests applies. Returns the exit status.
int run_in_process(const std::string& directory);

// The first line of a stand-in `cp` script: ze-dero hands cp the open files as /dev/fd/N, and
// this turns them back into the names in the database directory, $1 the temporary and $2 the
// data file, so that a script can tell which copy it is in.
inline constexpr char kCpArgumentsAsNames[] =
    "set -- \"$(basename \"$(readlink \"$1\")\")\" \"$(basename \"$(readlink \"$2\")\")\"\n";

}  // namespace zedero::testing
