#include "platform/system_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/failure.h"
#include "platform/interrupts.h"

extern char** environ;

namespace zedero::platform {
namespace {

// The descriptor number the command sees the inherited descriptor under.
constexpr int kInheritedNumber = 3;

// Checks for an interrupt and asks the fault seam before a call; throws when either says so.
Fault gate(Call call, const char* operation, const std::string& name) {
  check_interrupt();
  Fault fault = injected_fault(call);
  if (fault.error_number != 0 && !fault.short_write) {
    throw system_failure(fault.error_number, operation, name);
  }
  return fault;
}

[[noreturn]] void fail(const char* operation, const std::string& name) {
  throw system_failure(errno, operation, name);
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISFIFO(mode)) return FileKind::kFifo;
  if (S_ISLNK(mode)) return FileKind::kLink;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::kDevice;
  if (S_ISSOCK(mode)) return FileKind::kSocket;
  return FileKind::kOther;
}

FileStatus status_from(const struct stat& s) {
  return FileStatus{kind_of(s.st_mode),
                    static_cast<std::uint64_t>(s.st_dev),
                    static_cast<std::uint64_t>(s.st_ino),
                    static_cast<std::uint64_t>(s.st_size),
                    static_cast<std::int64_t>(s.st_mtim.tv_sec),
                    static_cast<std::int64_t>(s.st_mtim.tv_nsec),
                    static_cast<unsigned>(s.st_mode & 07777)};
}

Failure not_a_file(const char* operation, const std::string& name, FileKind kind) {
  Failure failure = system_failure(EISDIR, operation, name);
  failure.code = code::kPathAccess;
  failure.detail = std::string("not a regular file (") + kind_name(kind) + ")";
  return failure;
}

// Opens with `flags` and insists on a regular file: a FIFO, a device or a directory under a
// database name is refused before anything is read from it.
int open_regular(const std::string& name, int flags) {
  gate(Call::kOpen, "open", name);
  int fd = ::open(name.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == EISDIR) throw not_a_file("open", name, FileKind::kDirectory);
    fail("open", name);
  }
  struct stat s {};
  if (::fstat(fd, &s) != 0) {
    int error_number = errno;
    ::close(fd);
    throw system_failure(error_number, "open", name);
  }
  if (!S_ISREG(s.st_mode)) {
    ::close(fd);
    throw not_a_file("open", name, kind_of(s.st_mode));
  }
  // Non-blocking was only so that the open of a FIFO cannot hang; the file is plain from here.
  if (::fcntl(fd, F_SETFL, 0) != 0) {
    int error_number = errno;
    ::close(fd);
    throw system_failure(error_number, "open", name);
  }
  return fd;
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
    case Call::kStatus:
      return "status";
    case Call::kDelete:
      return "delete";
    case Call::kScanDirectory:
      return "scan";
    case Call::kRunCommand:
      return "command";
    case Call::kConsole:
      return "console";
    case Call::kLock:
      return "lock";
    case Call::kMode:
      return "mode";
  }
  return "?";
}

const char* kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::kRegular:
      return "a regular file";
    case FileKind::kDirectory:
      return "a directory";
    case FileKind::kFifo:
      return "a FIFO";
    case FileKind::kLink:
      return "a symbolic link";
    case FileKind::kDevice:
      return "a device";
    case FileKind::kSocket:
      return "a socket";
    case FileKind::kOther:
      break;
  }
  return "an unknown kind of file";
}

int open_existing(const std::string& name) {
  return open_regular(name, O_RDWR);
}

int open_for_reading(const std::string& name) {
  gate(Call::kOpen, "open", name);
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("open", name);
  return fd;
}

int create_private(const std::string& name) {
  gate(Call::kOpen, "create", name);
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("create", name);
  observe(EffectKind::kCreate, name);
  return fd;
}

int create_new(const std::string& name, unsigned mode) {
  gate(Call::kOpen, "create", name);
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) fail("create", name);
  observe(EffectKind::kCreate, name);
  return fd;
}

void change_mode(int fd, unsigned mode, const std::string& name) {
  gate(Call::kMode, "set the mode of", name);
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail("set the mode of", name);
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
  const Fault fault = gate(Call::kWrite, "write", name);
  // A short write puts down half and then fails as the disk would.
  const std::size_t wanted = fault.short_write ? size / 2 : size;
  std::size_t done = 0;
  while (done < wanted) {
    ssize_t put = ::pwrite(fd, buffer + done, wanted - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      fail("write", name);
    }
    if (put == 0) throw system_failure(ENOSPC, "write", name);
    done += static_cast<std::size_t>(put);
  }
  observe(EffectKind::kWrite, name, offset, std::string_view(buffer, done));
  if (fault.short_write) throw system_failure(fault.error_number, "write", name);
}

void truncate_file(int fd, std::uint64_t length, const std::string& name) {
  gate(Call::kWrite, "truncate", name);
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) fail("truncate", name);
  observe(EffectKind::kTruncate, name, length);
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
  observe(EffectKind::kSyncDirectory, ".");
}

void sync(int fd, const std::string& name) {
  gate(Call::kSync, "sync", name);
  if (::fsync(fd) != 0) fail("sync", name);
  observe(EffectKind::kSync, name);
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

FileStatus status_of(int fd, const std::string& name) {
  gate(Call::kStatus, "status of", name);
  struct stat s {};
  if (::fstat(fd, &s) != 0) fail("status of", name);
  return status_from(s);
}

std::optional<FileStatus> look_up(const std::string& name) {
  gate(Call::kStatus, "status of", name);
  struct stat s {};
  if (::lstat(name.c_str(), &s) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("status of", name);
  }
  return status_from(s);
}

void remove(const std::string& name) {
  gate(Call::kDelete, "delete", name);
  if (::unlink(name.c_str()) != 0) {
    if (errno == ENOENT) return;
    fail("delete", name);
  }
  observe(EffectKind::kRemove, name);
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

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is this one, since those below it are open.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) fail("open", "/dev/null");
    if (null_fd != fd) {
      ::close(null_fd);
      throw system_failure(EBADF, "open standard descriptor", std::to_string(fd));
    }
  }
}

unsigned creation_mode() {
  // umask can only be read by setting it; it is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~static_cast<unsigned>(mask);
}

void change_directory(const std::string& directory) {
  gate(Call::kOpen, "open directory", directory);
  if (::chdir(directory.c_str()) != 0) fail("open directory", directory);
}

int lock_directory() {
  gate(Call::kLock, "lock", ".");
  const int opened = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) fail("lock", ".");
  // Above the numbers a command is given, so that setting those up never closes the lock.
  const int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, kInheritedNumber + 1);
  ::close(opened);
  if (fd < 0) fail("lock", ".");
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int error_number = errno;
    ::close(fd);
    if (error_number == EWOULDBLOCK) {
      throw Failure{code::kLocked, "lock", "the directory", 0,
                    "another ze-dero run, or a copy command it left running, is working in it; "
                    "nothing was changed"};
    }
    throw system_failure(error_number, "lock", "the directory");
  }
  return fd;
}

namespace {

// How a command starts: input and output on /dev/null, the inherited descriptor, default signal
// handling, a process group of its own. Released on every way out.
class SpawnSettings {
 public:
  SpawnSettings(int inherited_fd, const std::string& command_line) {
    if (int error_number = posix_spawn_file_actions_init(&actions_); error_number != 0) {
      throw system_failure(error_number, "run", command_line);
    }
    if (int error_number = posix_spawnattr_init(&attributes_); error_number != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      throw system_failure(error_number, "run", command_line);
    }
    if (int error_number = fill(inherited_fd); error_number != 0) {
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
  int fill(int inherited_fd) {
    int error_number = 0;
    for (int fd = 0; fd <= 2 && error_number == 0; ++fd) {
      error_number = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null",
                                                      fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // dup2 clears close-on-exec on the copy, so the command inherits exactly this descriptor.
    if (error_number == 0 && inherited_fd >= 0) {
      error_number = posix_spawn_file_actions_adddup2(&actions_, inherited_fd, kInheritedNumber);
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

}  // namespace

int run_command(const std::string& command_line, int inherited_fd) {
  gate(Call::kRunCommand, "run", command_line);
  pid_t child = -1;
  {
    const SpawnSettings settings(inherited_fd, command_line);
    const char* arguments[] = {"sh", "-c", command_line.c_str(), nullptr};
    if (int error_number = posix_spawn(&child, "/bin/sh", settings.actions(), settings.attributes(),
                                       const_cast<char* const*>(arguments), environ);
        error_number != 0) {
      throw system_failure(error_number, "run", command_line);
    }
  }
  const int status = wait_for(child, command_line);
  if (status == 0) observe(EffectKind::kCommand, command_line);
  return status;
}

bool console_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

std::optional<TerminalSize> terminal_size() {
  // Only information for the screen: a fault means no size, as a terminal without one.
  if (injected_fault(Call::kConsole).error_number != 0) return std::nullopt;
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return std::nullopt;
  if (size.ws_row == 0 || size.ws_col == 0) return std::nullopt;
  return TerminalSize{size.ws_row, size.ws_col};
}

void write_console(std::string_view text) {
  // No interrupt check here: the next call that matters sees it.
  if (injected_fault(Call::kConsole).error_number != 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

void write_output(std::string_view text) {
  gate(Call::kConsole, "write", "standard output");
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      fail("write", "standard output");
    }
    if (put == 0) throw system_failure(EIO, "write", "standard output");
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
