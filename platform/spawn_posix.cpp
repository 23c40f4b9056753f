// Starting a command through /bin/sh, with exactly the descriptors it is handed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

#include "platform/calls_posix.h"

namespace zedero::platform {
namespace {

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
    // of the terminal do not reach it. Handlers we installed are reset to their defaults, and
    // what we ignore: a cp past the file size limit dies of SIGXFSZ as it would anywhere.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTTOU);
    sigaddset(&defaults, SIGXFSZ);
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

}  // namespace

pid_t spawn_shell(const std::string& command_line, const std::vector<Inherited>& inherited,
                  int error_fd, const std::vector<std::string>& environment) {
  std::vector<char*> variables;
  // posix_spawn takes them as char*, and only reads them.
  for (const std::string& variable : environment) {
    variables.push_back(const_cast<char*>(variable.c_str()));
  }
  variables.push_back(nullptr);
  pid_t child = -1;
  const SpawnSettings settings(inherited, error_fd, command_line);
  const char* arguments[] = {"sh", "-c", command_line.c_str(), nullptr};
  if (int error_number = posix_spawn(&child, "/bin/sh", settings.actions(), settings.attributes(),
                                     const_cast<char* const*>(arguments), variables.data());
      error_number != 0) {
    throw system_failure(error_number, "run", command_line);
  }
  return child;
}

}  // namespace zedero::platform
