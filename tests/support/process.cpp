#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

extern char** environ;

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

int unnamed_file() {
  std::string path = (fs::temp_directory_path() / "ze-dero-output-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(path.c_str());
  return fd;
}

std::string read_from_start(int fd) {
  std::string text;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

std::vector<std::string> environment_for(const Environment& changes) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      variables.erase(name);
    } else {
      variables[name] = value;
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

void PrintTo(Console console, std::ostream* out) {
  switch (console) {
    case Console::kCaptured:
      *out << "captured";
      return;
    case Console::kClosedPipe:
      *out << "a closed pipe";
      return;
    case Console::kClosed:
      *out << "closed";
      return;
    case Console::kFull:
      *out << "/dev/full";
      return;
  }
}

namespace {

// In the child: standard input, output and error set up, then `binary` in place of the child.
[[noreturn]] void become(const std::string& binary, const std::string& directory,
                         const Launch& launch, const Started& started, int pipe_end,
                         std::vector<char*>& envp) {
  int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, 0);
  switch (launch.console) {
    case Console::kCaptured:
      ::dup2(started.output_fd, 1);
      break;
    case Console::kClosedPipe:
      ::dup2(pipe_end, 1);
      break;
    case Console::kClosed:
      ::close(1);
      break;
    case Console::kFull:
      ::dup2(::open("/dev/full", O_WRONLY), 1);
      break;
  }
  ::dup2(started.error_fd, 2);
  if (launch.as_from_a_shell) {
    // Nothing of the test's own reaches the program: it sees the descriptors a shell gives it.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != launch.start_gate) ::close(fd);
    }
    ::signal(SIGPIPE, SIG_DFL);
  }
  if (launch.start_gate >= 0) {
    char byte;
    while (::read(launch.start_gate, &byte, 1) != 0 && errno == EINTR) {
    }
    ::close(launch.start_gate);
  }
  if (launch.umask) ::umask(static_cast<mode_t>(*launch.umask));
  if (::chdir(directory.c_str()) != 0) ::_exit(126);
  if (launch.in_child) launch.in_child();
  const char* name = std::strrchr(binary.c_str(), '/');
  std::vector<char*> arguments{
      const_cast<char*>(launch.as_from_a_shell && name ? name + 1 : binary.c_str())};
  for (const std::string& argument : launch.arguments) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);
  // The child's own environment when none is asked for, with what `in_child` set in it.
  ::execve(binary.c_str(), arguments.data(), launch.environment.empty() ? environ : envp.data());
  ::_exit(127);
}

}  // namespace

Started start(const std::string& binary, const std::string& directory, const Launch& launch) {
  Started started;
  started.output_fd = unnamed_file();
  started.error_fd = unnamed_file();
  int closed_pipe[2] = {-1, -1};
  if (launch.console == Console::kClosedPipe) {
    if (::pipe(closed_pipe) != 0) throw std::runtime_error("pipe failed");
    ::close(closed_pipe[0]);
  }
  const std::vector<std::string> variables = environment_for(launch.environment);
  std::vector<char*> envp;
  for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  started.pid = ::fork();
  if (started.pid < 0) throw std::runtime_error("fork failed");
  if (started.pid == 0) become(binary, directory, launch, started, closed_pipe[1], envp);
  if (closed_pipe[1] >= 0) ::close(closed_pipe[1]);
  return started;
}

RunResult finish(Started& started) {
  const int status = wait_for_child(started.pid, "the program");
  RunResult result;
  result.exit_status = exit_status_of(status);
  result.output = read_from_start(started.output_fd);
  result.errors = read_from_start(started.error_fd);
  ::close(started.output_fd);
  ::close(started.error_fd);
  started = Started{};
  return result;
}

RunResult run(const std::string& binary, const std::string& directory, const Launch& launch) {
  Started started = start(binary, directory, launch);
  RunResult result = finish(started);
  // A run killed dead leaves the copy commands it had started running, and holding the lock on
  // its directory, until they end: as a person would, the next run waits for them, 10 s at most
  // (a test that keeps one running on purpose sees its lock held after that).
  if (result.exit_status == 128 + SIGKILL) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool free = false;
    for (int tries = 0; fd >= 0 && tries < 2000 && !free; ++tries) {
      free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (!free) ::usleep(5000);
    }
    if (fd >= 0) ::close(fd);  // lets go of the lock, if taken
  }
  return result;
}

}  // namespace zedero::testing
