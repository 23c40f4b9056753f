#include "platform/system_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/failure.h"
#include "platform/interrupts.h"

extern char** environ;

namespace zedero::platform {
namespace {

// The descriptor number the command sees the inherited descriptor under.
constexpr int kInheritedNumber = 3;
// The numbers the copy command is given run from 3 to 5.
constexpr int kFirstFreeNumber = 6;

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
                    static_cast<std::int64_t>(s.st_ctim.tv_sec),
                    static_cast<std::int64_t>(s.st_ctim.tv_nsec),
                    static_cast<unsigned>(s.st_mode & 07777),
                    static_cast<std::uint64_t>(s.st_nlink),
                    static_cast<std::uint64_t>(s.st_uid)};
}

Failure not_a_file(const char* operation, const std::string& name, FileKind kind) {
  Failure failure = system_failure(EISDIR, operation, name);
  failure.code = code::kPathAccess;
  failure.detail = std::string("not a regular file (") + kind_name(kind) + ")";
  return failure;
}

// Why an open of `name` failed: a symbolic link, a socket or anything else that is not a regular
// file says so (code 75), whatever errno the open gave for it (ELOOP, ENXIO, EISDIR).
[[noreturn]] void fail_open(const char* operation, const std::string& name) {
  const int error_number = errno;
  struct stat s {};
  if (::lstat(name.c_str(), &s) == 0 && !S_ISREG(s.st_mode)) {
    throw not_a_file(operation, name, kind_of(s.st_mode));
  }
  throw system_failure(error_number, operation, name);
}

// Opens with `flags` and insists on a regular file: a link, a FIFO, a device or a directory under
// a database name is refused before anything is read from it. A link is never followed, so a
// name planted by someone else cannot send a write anywhere outside the directory.
int open_regular(const std::string& name, int flags) {
  gate(Call::kOpen, "open", name);
  int fd = ::open(name.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) fail_open("open", name);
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

int open_existing_for_reading(const std::string& name) {
  return open_regular(name, O_RDONLY);
}

int open_for_reading(const std::string& name) {
  gate(Call::kOpen, "open", name);
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) fail_open("open", name);
  return fd;
}

int create_private(const std::string& name) {
  gate(Call::kOpen, "create", name);
  int fd =
      ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) fail("create", name);
  observe(EffectKind::kCreate, name);
  return fd;
}

int create_new(const std::string& name, unsigned mode) {
  gate(Call::kOpen, "create", name);
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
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
  const int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, kFirstFreeNumber);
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

}  // namespace

void copy_file(int from_fd, const std::string& from_name, int to_fd, const std::string& to_name,
               int lock_fd, const std::function<void()>& last_look) {
  const std::string what = from_name + " to " + to_name;
  // A copy that cannot even be started is a failed copy, whatever the reason.
  auto not_started = [](const Failure& failure) {
    return Failure{code::kReplacement, "run", "/bin/sh", failure.system_error, failure.reason()};
  };
  try {
    gate(Call::kRunCommand, "copy", what);
  } catch (const Failure& failure) {
    throw not_started(failure);
  }
  // cp opens /dev/fd/N anew: the very file behind our descriptor, whatever the name means now.
  // exec: the shell becomes cp instead of waiting for it.
  const std::string command_line = "exec cp /dev/fd/4 /dev/fd/5";
  // Each end is given a number above those the command is handed, so that no dup2 of one
  // overwrites another before it is handed over. Closed on every way out.
  std::vector<int> owned;
  auto release = [&] {
    for (int fd : owned) ::close(fd);
  };
  auto high = [&](int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeNumber);
    if (copy < 0) {
      const int error_number = errno;
      release();
      throw not_started(system_failure(error_number, "copy", what));
    }
    owned.push_back(copy);
    return copy;
  };
  const int from = high(from_fd);
  const int to = high(to_fd);
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    const int error_number = errno;
    release();
    throw not_started(system_failure(error_number, "copy", what));
  }
  owned.push_back(error_pipe[0]);
  owned.push_back(error_pipe[1]);
  try {
    last_look();
  } catch (...) {
    release();
    throw;
  }
  int status = 0;
  try {
    status = spawn_and_wait(
        command_line,
        {{lock_fd, kInheritedNumber}, {from, kInheritedNumber + 1}, {to, kInheritedNumber + 2}},
        error_pipe[1]);
  } catch (const Failure& failure) {
    release();
    throw not_started(failure);
  }
  // Our end for writing goes first, so that the reading sees the end of what cp wrote.
  ::close(error_pipe[1]);
  owned.pop_back();
  const std::string message = first_line_of(error_pipe[0]);
  release();
  if (status != 0)
    throw Failure{code::kReplacement, "copy", what, 0, copy_failure(status, message)};
  observe(EffectKind::kCommand, "exec cp '" + from_name + "' '" + to_name + "'");
}

std::uint64_t effective_user() {
  return static_cast<std::uint64_t>(::geteuid());
}

std::optional<Failure> why_not_writable(const std::string& name) {
  if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) {
    return std::nullopt;
  }
  return system_failure(errno, name == "." ? "create files in" : "open",
                        name == "." ? "the directory" : name);
}

std::optional<std::uint64_t> room_left() {
  struct statvfs s {};
  if (::statvfs(".", &s) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(s.f_bavail) * static_cast<std::uint64_t>(s.f_frsize);
}

std::optional<LockHolder> lock_holder() {
  struct stat directory {};
  if (::stat(".", &directory) != 0) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the kernel's table of locks, read only.
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return std::nullopt;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(locks, std::fclose);
  char line[256];
  while (std::fgets(line, sizeof line, locks) != nullptr) {
    char kind[16] = {};
    long pid = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, "%*s %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major_number,
                    &minor_number, &inode) != 5) {
      continue;
    }
    if (std::string_view(kind) != "FLOCK" || inode != directory.st_ino ||
        major_number != major(directory.st_dev) || minor_number != minor(directory.st_dev)) {
      continue;
    }
    LockHolder holder{pid, {}};
    if (std::FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
      char name[64] = {};
      if (std::fgets(name, sizeof name, comm) != nullptr) holder.command = name;
      std::fclose(comm);
      while (!holder.command.empty() && holder.command.back() == '\n') holder.command.pop_back();
    }
    return holder;
  }
  return std::nullopt;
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
