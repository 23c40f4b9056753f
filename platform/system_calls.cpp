#include "platform/system_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "errors/failure.h"
#include "platform/interrupts.h"

extern char** environ;

namespace zedero::platform {
namespace {

// Asks the fault seam and checks for an interrupt before a call; throws when either says so.
void gate(Call call, const char* operation, const std::string& name) {
  check_interrupt();
  if (int error_number = injected_error(call); error_number != 0) {
    throw system_failure(error_number, operation, name);
  }
}

[[noreturn]] void fail(const char* operation, const std::string& name) {
  throw system_failure(errno, operation, name);
}

}  // namespace

const char* call_name(Call call) {
  switch (call) {
    case Call::kOpen:
      return "open";
    case Call::kRead:
      return "read";
    case Call::kWrite:
      return "write";
    case Call::kSync:
      return "sync";
    case Call::kClose:
      return "close";
    case Call::kLength:
      return "length";
    case Call::kDelete:
      return "delete";
    case Call::kScanDirectory:
      return "scan";
    case Call::kRunCommand:
      return "command";
    case Call::kConsole:
      return "console";
  }
  return "?";
}

int open_existing(const std::string& name) {
  gate(Call::kOpen, "open", name);
  int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fail("open", name);
  return fd;
}

int open_for_reading(const std::string& name) {
  gate(Call::kOpen, "open", name);
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("open", name);
  return fd;
}

int create_new(const std::string& name) {
  gate(Call::kOpen, "create", name);
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) fail("create", name);
  return fd;
}

std::size_t read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset,
                    const std::string& name) {
  gate(Call::kRead, "read", name);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("read", name);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void write_at(int fd, const char* buffer, std::size_t size, std::uint64_t offset,
              const std::string& name) {
  gate(Call::kWrite, "write", name);
  std::size_t done = 0;
  while (done < size) {
    ssize_t put = ::pwrite(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      fail("write", name);
    }
    if (put == 0) throw system_failure(ENOSPC, "write", name);
    done += static_cast<std::size_t>(put);
  }
}

void truncate_file(int fd, std::uint64_t length, const std::string& name) {
  gate(Call::kWrite, "truncate", name);
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) fail("truncate", name);
}

void sync_directory() {
  gate(Call::kSync, "sync", ".");
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("sync", ".");
  if (::fsync(fd) != 0) {
    int error_number = errno;
    ::close(fd);
    throw system_failure(error_number, "sync", ".");
  }
  if (::close(fd) != 0 && errno != EINTR) fail("sync", ".");
}

void sync(int fd, const std::string& name) {
  gate(Call::kSync, "sync", name);
  if (::fsync(fd) != 0) fail("sync", name);
}

void close(int fd, const std::string& name) {
  try {
    gate(Call::kClose, "close", name);
  } catch (...) {
    ::close(fd);  // the caller has let go of the descriptor either way
    throw;
  }
  // The descriptor is gone even when close reports an error, so it is never closed twice.
  if (::close(fd) != 0 && errno != EINTR) fail("close", name);
}

void close_quietly(int fd) {
  ::close(fd);
}

std::uint64_t file_length(int fd, const std::string& name) {
  gate(Call::kLength, "length of", name);
  struct stat status {};
  if (::fstat(fd, &status) != 0) fail("length of", name);
  if (!S_ISREG(status.st_mode)) throw system_failure(EISDIR, "length of", name);
  return static_cast<std::uint64_t>(status.st_size);
}

void remove(const std::string& name) {
  gate(Call::kDelete, "delete", name);
  if (::unlink(name.c_str()) != 0) fail("delete", name);
}

std::vector<std::string> scan_directory() {
  gate(Call::kScanDirectory, "scan", ".");
  DIR* directory = ::opendir(".");
  if (directory == nullptr) fail("scan", ".");
  // Closed on every way out, a failed allocation included.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(directory, ::closedir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    std::string entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.push_back(std::move(entry_name));
    errno = 0;
  }
  if (errno != 0) fail("scan", ".");
  if (::closedir(guard.release()) != 0) fail("scan", ".");
  return names;
}

int run_command(const std::string& command_line) {
  gate(Call::kRunCommand, "run", command_line);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int error_number = posix_spawn_file_actions_init(&actions); error_number != 0) {
    throw system_failure(error_number, "run", command_line);
  }
  if (int error_number = posix_spawnattr_init(&attributes); error_number != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw system_failure(error_number, "run", command_line);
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
  int error_number = 0;
  for (int fd = 0; fd <= 2 && error_number == 0; ++fd) {
    error_number = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                    fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (error_number == 0) error_number = posix_spawnattr_setsigmask(&attributes, &blocked);
  if (error_number == 0) error_number = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (error_number == 0) error_number = posix_spawnattr_setpgroup(&attributes, 0);
  if (error_number == 0) {
    error_number = posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  pid_t child = -1;
  if (error_number == 0) {
    const char* arguments[] = {"sh", "-c", command_line.c_str(), nullptr};
    error_number = posix_spawn(&child, "/bin/sh", &actions, &attributes,
                               const_cast<char* const*>(arguments), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error_number != 0) throw system_failure(error_number, "run", command_line);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail("wait for", command_line);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

bool console_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

void write_console(std::string_view text) {
  gate(Call::kConsole, "write", "console");
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      fail("write", "console");
    }
    if (put == 0) throw system_failure(EIO, "write", "console");
    done += static_cast<std::size_t>(put);
  }
}

void write_error_output(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (put <= 0) {
      if (put < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace zedero::platform
