// The copy command: cp through /bin/sh, handed the open files, waited for and judged.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/calls_posix.h"
#include "platform/gate.h"

extern char** environ;

namespace zedero::platform {
namespace {

// A descriptor of ours and the number the command sees it under.
struct Inherited {
  int fd;
  int number;
};

// How a command starts: input and output on /dev/null, standard error on `error_fd` when it is not
// -1, the inherited descriptors, default signal handling, a process group of its own. Released on
// every way out.
class SpawnSettings {
 public:
  SpawnSettings(const std::vector<Inherited>& inherited, int error_fd,
                const std::string& command_line) {
    if (int error_number = posix_spawn_file_actions_init(&actions_); error_number != 0) {
      throw system_failure(error_number, "run", command_line);
    }
    if (int error_number = posix_spawnattr_init(&attributes_); error_number != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      throw system_failure(error_number, "run", command_line);
    }
    if (int error_number = fill(inherited, error_fd); error_number != 0) {
      release();
      throw system_failure(error_number, "run", command_line);
    }
  }
  ~SpawnSettings() { release(); }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  int fill(const std::vector<Inherited>& inherited, int error_fd) {
    int error_number = 0;
    for (int fd = 0; fd <= 2 && error_number == 0; ++fd) {
      if (fd == 2 && error_fd >= 0) {
        error_number = posix_spawn_file_actions_adddup2(&actions_, error_fd, 2);
      } else {
        error_number = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null",
                                                        fd == 0 ? O_RDONLY : O_WRONLY, 0);
      }
    }
    // dup2 clears close-on-exec on the copy, so the command inherits exactly these descriptors.
    // Ours are all above the numbers given out (see lock_directory), so no dup2 overwrites one
    // that a later one still needs.
    for (const Inherited& given : inherited) {
      if (error_number == 0 && given.fd >= 0) {
        error_number = posix_spawn_file_actions_adddup2(&actions_, given.fd, given.number);
      }
    }
    // The copy must not die of the Ctrl-C meant for us. A blocked mask is not enough, since a
    // shell may clear it (dash does): the child gets a process group of its own, so the signals
    // of the terminal do not reach it. Handlers we installed are reset to their defaults.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTTOU);
    if (error_number == 0) error_number = posix_spawnattr_setsigmask(&attributes_, &blocked);
    if (error_number == 0) error_number = posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (error_number == 0) error_number = posix_spawnattr_setpgroup(&attributes_, 0);
    if (error_number == 0) {
      error_number = posix_spawnattr_setflags(
          &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    return error_number;
  }
  void release() {
    if (released_) return;
    released_ = true;
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool released_ = false;
};

// The exit status of `child`, 128 + the signal when a signal ended it.
int wait_for(pid_t child, const std::string& command_line) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail("wait for", command_line);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// PATH with only its absolute entries: an empty or relative entry would find a command in the
// database directory, which others may write.
std::string safe_path(const char* path) {
  if (path == nullptr) return "/usr/bin:/bin";
  std::string kept;
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      if (!kept.empty()) kept += ':';
      kept += entry;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return kept.empty() ? "/usr/bin:/bin" : kept;
}

// Our environment with PATH made safe.
std::vector<std::string> command_environment() {
  std::vector<std::string> variables;
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    if (std::string_view(*variable).rfind("PATH=", 0) != 0) variables.emplace_back(*variable);
  }
  variables.push_back("PATH=" + safe_path(::getenv("PATH")));
  return variables;
}

// Starts `command_line` with /bin/sh and waits for it; returns its status.
int spawn_and_wait(const std::string& command_line, const std::vector<Inherited>& inherited,
                   int error_fd) {
  std::vector<std::string> variables = command_environment();
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  pid_t child = -1;
  {
    const SpawnSettings settings(inherited, error_fd, command_line);
    const char* arguments[] = {"sh", "-c", command_line.c_str(), nullptr};
    if (int error_number = posix_spawn(&child, "/bin/sh", settings.actions(), settings.attributes(),
                                       const_cast<char* const*>(arguments), environment.data());
        error_number != 0) {
      throw system_failure(error_number, "run", command_line);
    }
  }
  return wait_for(child, command_line);
}

// Reads what the command writes on `fd` until it closes it; keeps the first line.
std::string first_line_of(int fd) {
  std::string line;
  bool line_done = false;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !line_done; ++i) {
      if (buffer[i] == '\n') {
        line_done = true;
      } else if (line.size() < 200) {
        line += buffer[i];
      }
    }
  }
  return line;
}

std::string copy_failure(int status, const std::string& message) {
  // The shell's own words for these say no more than ours.
  if (status == 127) return "cp not found (status 127)";
  if (status == 126) return "cp cannot be run (status 126)";
  std::string text;
  if (status > 128) {
    text = "cp was killed by signal " + std::to_string(status - 128);
  } else {
    text = "cp failed with status " + std::to_string(status);
  }
  return message.empty() ? text : text + ": " + message;
}

// A copy that cannot even be started is a failed copy, whatever the reason.
Failure not_started(const Failure& failure) {
  return Failure{code::kReplacement, "run", "/bin/sh", failure.system_error, failure.reason()};
}

// A descriptor of our own, closed on every way out.
class Owned {
 public:
  explicit Owned(int fd) : fd_(fd) {}
  Owned(Owned&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Owned& operator=(Owned&&) = delete;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { close(); }

  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) close_quietly(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

struct Pipe {
  Owned reading;
  Owned writing;
};

// The descriptors a copy hands over: the two files, each at a number above those the command is
// given, so that no dup2 of one overwrites another before it is handed over, and a pipe for the
// command's standard error.
class CopyEnds {
 public:
  CopyEnds(int from_fd, int to_fd, const std::string& what)
      : from_(high_copy(from_fd, what)), to_(high_copy(to_fd, what)), error_(error_pipe(what)) {}

  int from() const { return from_.get(); }
  int to() const { return to_.get(); }
  // The end the command writes its standard error on.
  int error_end() const { return error_.writing.get(); }
  // Once the command is done: our end for writing goes first, so that the reading sees the end
  // of what it wrote.
  std::string first_error_line() {
    error_.writing.close();
    return first_line_of(error_.reading.get());
  }

 private:
  static Owned high_copy(int fd, const std::string& what) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeNumber);
    if (copy < 0) throw not_started(system_failure(errno, "copy", what));
    return Owned(copy);
  }
  static Pipe error_pipe(const std::string& what) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw not_started(system_failure(errno, "copy", what));
    return Pipe{Owned(ends[0]), Owned(ends[1])};
  }

  Owned from_;
  Owned to_;
  Pipe error_;
};

}  // namespace

void copy_file(int from_fd, const std::string& from_name, int to_fd, const std::string& to_name,
               const DirectoryLock& lock, const std::function<void()>& last_look) {
  const std::string what = from_name + " to " + to_name;
  try {
    gate(Call::kRunCommand, "copy", what);
  } catch (const Failure& failure) {
    throw not_started(failure);
  }
  // cp opens /dev/fd/N anew: the very file behind our descriptor, whatever the name means now.
  // exec: the shell becomes cp instead of waiting for it.
  const std::string command_line = "exec cp /dev/fd/4 /dev/fd/5";
  CopyEnds ends(from_fd, to_fd, what);
  last_look();
  int status = 0;
  try {
    status = spawn_and_wait(command_line,
                            {{lock.handle_, kInheritedNumber},
                             {ends.from(), kInheritedNumber + 1},
                             {ends.to(), kInheritedNumber + 2}},
                            ends.error_end());
  } catch (const Failure& failure) {
    throw not_started(failure);
  }
  const std::string message = ends.first_error_line();
  if (status != 0) {
    throw Failure{code::kReplacement, "copy", what, 0, copy_failure(status, message)};
  }
  observe(EffectKind::kCommand, "exec cp '" + from_name + "' '" + to_name + "'");
}

std::optional<std::string> copy_command_path() {
  const std::string path = safe_path(::getenv("PATH"));
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/cp";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace zedero::platform
