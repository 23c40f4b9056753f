/*
 * Makes and removes a test's directory on POSIX, runs programs in it and works out how they ended.
 * run_program_in hands its work to run in process.cpp, whose finish comes back to wait_for_child
 * and exit_status_of here for the deadline and the status. run_in_process starts no child: it
 * moves the whole test process into the directory while run_program works.
 */
#include "tests/support/scratch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "run/run_driver.h"
#include "tests/support/process.h"

namespace zedero::testing {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "ze-dero-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Tests may leave a directory without write or search rights behind.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

int wait_for_child(pid_t child, const std::string& what, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (true) {
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) return status;
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << what << ": waitpid failed: " << std::strerror(errno);
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << what << " was still running after " << seconds << " s; killed";
  // Only a group leader's group is signalled; any other child shares its group with processes that
  // must live on.
  if (::getpgid(child) == child) ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  // Blocks until the killed child is reaped, so that no zombie stays and status holds its real
  // end.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int exit_status_of(int wait_status) {
  // Exit 2 stays 2; death by SIGKILL (9) gives 137, the value run compares against.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

RunResult run_program_in(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& directory, const std::function<void()>& in_child) {
  // An empty umask keeps the test's own instead of Launch's default 022.
  return run(program, directory,
             {.umask = std::nullopt,
              .arguments = arguments,
              .as_from_a_shell = false,
              .in_child = in_child});
}

int run_in_process(const std::string& directory) {
  std::string previous = fs::current_path().string();
  fs::current_path(directory);
  int status = run_program();
  fs::current_path(previous);
  return status;
}

}  // namespace zedero::testing
