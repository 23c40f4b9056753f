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

namespace zedero::testing {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "ze-dero-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Tests may leave a directory without write or search rights behind.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

namespace {

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace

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
  if (::getpgid(child) == child) ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int exit_status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

RunResult run_program_in(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& directory, const std::function<void()>& in_child) {
  // Outside `directory`, so that whatever appears there is the program's doing.
  const std::string captures = fs::temp_directory_path().string();
  std::string output_file = captures + "/ze-dero-stdout-XXXXXX";
  std::string error_file = captures + "/ze-dero-stderr-XXXXXX";
  int out_fd = ::mkstemp(output_file.data());
  int err_fd = ::mkstemp(error_file.data());
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    if (in_child) in_child();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  const int status = wait_for_child(child, program);
  RunResult result;
  result.exit_status = exit_status_of(status);
  ::lseek(out_fd, 0, SEEK_SET);
  ::lseek(err_fd, 0, SEEK_SET);
  result.output = read_all(out_fd);
  result.errors = read_all(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  ::unlink(output_file.c_str());
  ::unlink(error_file.c_str());
  return result;
}

int run_in_process(const std::string& directory) {
  std::string previous = fs::current_path().string();
  fs::current_path(directory);
  int status = run_program();
  fs::current_path(previous);
  return status;
}

}  // namespace zedero::testing
