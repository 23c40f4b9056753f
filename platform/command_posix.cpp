// The copy command: cp through /bin/sh, handed the open files, waited for and judged.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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

// Whether a directory (or a link to one) found on the way to a PATH entry may be written only by
// root and the user the run acts as. A directory others may write could hold a planted cp, or be
// given another one under its name; a sticky one (/tmp) only lets others remove what they own,
// so it may be on the way, as long as what the way takes in it is root's or the user's, but not
// be the entry itself, where anyone may create a cp.
bool trusted_owner(const struct stat& s) {
  return s.st_uid == 0 || s.st_uid == ::geteuid();
}
bool trusted_on_the_way(const struct stat& s) {
  if (!trusted_owner(s)) return false;
  if (S_ISLNK(s.st_mode)) return true;  // a link's own mode means nothing
  return (s.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (s.st_mode & S_ISVTX) != 0;
}
bool trusted_at_the_end(const struct stat& s) {
  return trusted_owner(s) && (s.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the PATH entry `entry` may be used for cp: every directory from / to it is looked at,
// each link on the way followed by hand, so that the directories holding links are looked at
// too. A directory that is not there holds no cp, and is kept when only root and the user could
// make it there.
enum class EntryVerdict { kTrusted, kUntrusted };
EntryVerdict judge_entry(const std::string& entry) {
  if (entry.empty() || entry.front() != '/') return EntryVerdict::kUntrusted;
  std::vector<std::string> ahead;  // components still to walk, the next one last
  auto push_components = [&ahead](std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    ahead.insert(ahead.end(), parts.rbegin(), parts.rend());
  };
  push_components(entry);
  std::string current;  // the directory reached so far, links resolved; "" is /
  struct stat s {};
  if (::lstat("/", &s) != 0) return EntryVerdict::kUntrusted;
  bool closed = trusted_at_the_end(s);  // whether only root and the user may add to `current`
  if (ahead.empty())
    return trusted_at_the_end(s) ? EntryVerdict::kTrusted : EntryVerdict::kUntrusted;
  if (!trusted_on_the_way(s)) return EntryVerdict::kUntrusted;
  int links = 0;
  while (!ahead.empty()) {
    const std::string part = ahead.back();
    ahead.pop_back();
    if (part == "..") {
      current = current.substr(0, current.rfind('/'));
      if (::lstat(current.empty() ? "/" : current.c_str(), &s) != 0)
        return EntryVerdict::kUntrusted;
      closed = trusted_at_the_end(s);
      continue;
    }
    const std::string next = current + "/" + part;
    if (::lstat(next.c_str(), &s) != 0 || !(S_ISDIR(s.st_mode) || S_ISLNK(s.st_mode))) {
      return closed ? EntryVerdict::kTrusted : EntryVerdict::kUntrusted;
    }
    if (S_ISLNK(s.st_mode)) {
      if (!trusted_on_the_way(s) || ++links > 40) return EntryVerdict::kUntrusted;
      char target[4096];
      const ssize_t length = ::readlink(next.c_str(), target, sizeof target - 1);
      if (length <= 0) return EntryVerdict::kUntrusted;
      const std::string_view to(target, static_cast<std::size_t>(length));
      if (to.front() == '/') current.clear();
      push_components(to);
      if (ahead.empty()) {
        // A link to / itself.
        if (::lstat("/", &s) != 0 || !trusted_at_the_end(s)) return EntryVerdict::kUntrusted;
      }
      if (to.front() == '/' && ::lstat("/", &s) == 0) closed = trusted_at_the_end(s);
      continue;
    }
    const bool last = ahead.empty();
    if (!(last ? trusted_at_the_end(s) : trusted_on_the_way(s))) return EntryVerdict::kUntrusted;
    closed = trusted_at_the_end(s);
    current = next;
  }
  return EntryVerdict::kTrusted;
}

// Whether the cp a trusted PATH entry holds, if any, is as closed as the entry: a cp file others
// may write, or a link to one or into a directory they may write, is theirs to replace with a
// command of their own. No cp there is fine: only root and the user could add one.
bool cp_trusted(const std::string& entry) {
  std::string name = entry + "/cp";
  for (int links = 0; links <= 40; ++links) {
    struct stat s {};
    if (::lstat(name.c_str(), &s) != 0) return errno == ENOENT;
    if (!S_ISLNK(s.st_mode)) return trusted_at_the_end(s);
    char target[4096];
    const ssize_t length = ::readlink(name.c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    const std::string to(target, static_cast<std::size_t>(length));
    name = to.front() == '/' ? to : name.substr(0, name.rfind('/')) + "/" + to;
    const std::size_t slash = name.rfind('/');
    if (judge_entry(slash == 0 ? "/" : name.substr(0, slash)) != EntryVerdict::kTrusted) {
      return false;
    }
  }
  return false;
}

// PATH as the copy command gets it: only absolute entries that nobody but root and this user can
// write, parents included. An empty or relative entry would find a command in the database
// directory, which others may write; so would a directory others may write. `dropped` gets the
// entries left out for that.
std::string safe_path(const char* path, std::vector<std::string>* dropped = nullptr) {
  constexpr char kFallback[] = "/usr/bin:/bin";
  if (path == nullptr) return kFallback;
  std::string kept;
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string entry(rest.substr(0, colon));
    switch (judge_entry(entry) == EntryVerdict::kTrusted && cp_trusted(entry)
                ? EntryVerdict::kTrusted
                : EntryVerdict::kUntrusted) {
      case EntryVerdict::kTrusted:
        if (!kept.empty()) kept += ':';
        kept += entry;
        break;
      case EntryVerdict::kUntrusted:
        if (dropped) dropped->push_back(entry);
        break;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return kept.empty() ? kFallback : kept;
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

// A descriptor of our own, closed on every way out.
class Owned {
 public:
  explicit Owned(int fd = -1) : fd_(fd) {}
  Owned(Owned&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { close(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void close() {
    if (fd_ >= 0) close_quietly(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// Longest first line kept from a command's error output.
constexpr std::size_t kLongestMessage = 200;

// A command started and not yet waited for: its process, which leads a process group of its own,
// and our end of its standard error, read while it runs so that a command that writes more than a
// pipe holds never blocks on us.
struct Started {
  std::string command_line;
  pid_t pid = -1;
  Owned error_output;  // non-blocking; closed once at its end or once the command is done
  Owned process;       // a descriptor that becomes readable when the command ends, where the
                       // system has them; else the wait looks again every few milliseconds
  std::string first_line;
  bool line_done = false;
  std::optional<int> status;  // the exit status, 128 + the signal when a signal ended it
  bool killed = false;        // still running at the bound, and killed
};

// Keeps the first line of what the command wrote, drops the rest.
void take(Started& command, const char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count && !command.line_done; ++i) {
    if (bytes[i] == '\n') {
      command.line_done = true;
    } else if (command.first_line.size() < kLongestMessage) {
      command.first_line += bytes[i];
    }
  }
}

// Reads what is there now, at most `limit` bytes; closes our end at its end.
void read_available(Started& command, std::size_t limit) {
  char buffer[4096];
  std::size_t taken = 0;
  while (command.error_output.open() && taken < limit) {
    const ssize_t got = ::read(command.error_output.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      command.error_output.close();
      return;
    }
    take(command, buffer, static_cast<std::size_t>(got));
    taken += static_cast<std::size_t>(got);
  }
}

int status_from_wait(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// Whether the command has ended; its status then. Never waits.
bool reaped(Started& command) {
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(command.pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) fail("wait for", command.command_line);
  if (got == 0) return false;
  command.status = status_from_wait(status);
  return true;
}

// The end of a command: what it left in the pipe is read (a process it left behind may hold the
// pipe open and keep writing, so only what is there now, and not without end), and our ends go.
void finish_off(Started& command) {
  read_available(command, 1 << 20);
  command.error_output.close();
  command.process.close();
}

// Still running at the bound: the whole process group goes, so that nothing of the command holds
// the directory lock or writes a data file after the run has given up on it.
void kill_group(Started& command) {
  if (::kill(-command.pid, SIGKILL) != 0 && errno != ESRCH) fail("stop", command.command_line);
  int status = 0;
  while (::waitpid(command.pid, &status, 0) < 0) {
    if (errno != EINTR) fail("wait for", command.command_line);
  }
  command.status = status_from_wait(status);
  command.killed = true;
  finish_off(command);
}

using Clock = std::chrono::steady_clock;

// Waits until every command has ended, reading their error output meanwhile; a command still
// running at `deadline` has its process group killed. Poll is woken by output, by the end of the
// pipe and, where the system has process descriptors, by the end of the command itself; without
// those it looks again every few milliseconds. Nothing here waits on a descriptor the run holds
// itself: a command is done when the system says it has ended, whatever became of its pipe.
void wait_for_all(std::vector<Started*>& commands, Clock::time_point deadline) {
  constexpr auto kLookAgain = std::chrono::milliseconds(5);
  while (true) {
    std::vector<pollfd> watched;
    bool without_process_descriptor = false;
    bool running = false;
    for (Started* command : commands) {
      if (command->status) continue;
      running = true;
      if (command->error_output.open()) watched.push_back({command->error_output.get(), POLLIN, 0});
      if (command->process.open()) {
        watched.push_back({command->process.get(), POLLIN, 0});
      } else {
        without_process_descriptor = true;
      }
    }
    if (!running) return;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      for (Started* command : commands) {
        if (!command->status) kill_group(*command);
      }
      return;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (without_process_descriptor) wait = std::min<std::chrono::milliseconds>(wait, kLookAgain);
    if (::poll(watched.data(), watched.size(), static_cast<int>(wait.count())) < 0 &&
        errno != EINTR) {
      fail("wait for", commands.front()->command_line);
    }
    for (Started* command : commands) {
      if (command->status) continue;
      read_available(*command, 1 << 16);
      if (reaped(*command)) finish_off(*command);
    }
  }
}

// Starts `command_line` with /bin/sh, its standard error on `error_fd` when that is not -1.
pid_t spawn(const std::string& command_line, const std::vector<Inherited>& inherited,
            int error_fd) {
  std::vector<std::string> variables = command_environment();
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  pid_t child = -1;
  const SpawnSettings settings(inherited, error_fd, command_line);
  const char* arguments[] = {"sh", "-c", command_line.c_str(), nullptr};
  if (int error_number = posix_spawn(&child, "/bin/sh", settings.actions(), settings.attributes(),
                                     const_cast<char* const*>(arguments), environment.data());
      error_number != 0) {
    throw system_failure(error_number, "run", command_line);
  }
  return child;
}

// A descriptor for process `pid` that poll sees readable once it ends; none where the system
// has no such thing (before Linux 5.3) or no descriptor is left for it: the wait then looks again
// now and then.
Owned process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return Owned(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  return Owned();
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

// A copy that cannot even be started is a failed copy, whatever the reason, except that too few
// descriptors stays what it is: running again with a higher limit mends it.
Failure not_started(const Failure& failure) {
  const int code = failure.code == code::kTooManyFiles ? code::kTooManyFiles : code::kReplacement;
  return Failure{code, "run", "/bin/sh", failure.system_error, failure.reason()};
}

// The slowest medium a database is likely to sit on (an old memory stick, a share over a slow
// line) still writes 256 KiB a second; the start of the shell and cp takes milliseconds. A copy
// command still running a minute beyond the time such a medium needs for the file is stuck, not
// slow.
constexpr auto kCopyBase = std::chrono::seconds(60);
constexpr std::uint64_t kSlowBytesPerSecond = 256 * 1024;

std::chrono::milliseconds copy_bound(std::uint64_t bytes) {
  if (const std::optional<std::chrono::milliseconds> set = copy_time_limit()) return *set;
  return std::chrono::milliseconds(kCopyBase) +
         std::chrono::milliseconds(bytes * 1000 / kSlowBytesPerSecond);
}

// The descriptors a copy hands over: the two files, each at a number above those the command is
// given, so that no dup2 of one overwrites another before it is handed over, and a pipe for the
// command's standard error.
class CopyEnds {
 public:
  CopyEnds(int from_fd, int to_fd, const std::string& what)
      : from_(high_copy(from_fd, what)), to_(high_copy(to_fd, what)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw not_started(system_failure(errno, "copy", what));
    error_reading_ = Owned(ends[0]);
    error_writing_ = Owned(ends[1]);
    // Ours only: the command's end stays blocking, as a program expects its standard error.
    const int flags = ::fcntl(error_reading_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(error_reading_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      throw not_started(system_failure(errno, "copy", what));
    }
  }

  int from() const { return from_.get(); }
  int to() const { return to_.get(); }
  // The end the command writes its standard error on.
  int error_end() const { return error_writing_.get(); }
  Owned take_error_reading() { return std::move(error_reading_); }
  // Once the command has it: ours goes, so that the pipe ends when the command does.
  int release_error_end() { return error_writing_.release(); }

 private:
  static Owned high_copy(int fd, const std::string& what) {
    const int copy = duplicate_high(fd);
    if (copy < 0) throw not_started(system_failure(errno, "copy", what));
    return Owned(copy);
  }

  Owned from_;
  Owned to_;
  Owned error_reading_;
  Owned error_writing_;
};

std::uint64_t length_of(int fd, const std::string& what) {
  struct stat s {};
  if (::fstat(fd, &s) != 0) throw not_started(system_failure(errno, "copy", what));
  return static_cast<std::uint64_t>(s.st_size);
}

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
  Started command;
  command.command_line = "exec cp /dev/fd/4 /dev/fd/5";
  const std::chrono::milliseconds bound = copy_bound(length_of(from_fd, what));
  CopyEnds ends(from_fd, to_fd, what);
  // Our end for writing goes once the command has its own. Should that close fail, the copy
  // counts as failed once the command has ended; the wait never depends on the pipe's end. The
  // seam is asked before the last look, so that a run stopped or held there has no command
  // running and no window opened between the look and cp.
  std::optional<Failure> close_failure;
  const std::string pipe_name = "the pipe of cp's error output";
  try {
    gate(Call::kClose, "close", pipe_name);
  } catch (const Failure& failure) {
    close_failure = failure;
  }
  // The record lock too, where there is one: a command outliving us holds it on the server.
  std::vector<Inherited> inherited{{lock.handle_, kInheritedNumber},
                                   {ends.from(), kInheritedNumber + 1},
                                   {ends.to(), kInheritedNumber + 2}};
  if (lock.record_handle_ >= 0) inherited.push_back({lock.record_handle_, kInheritedNumber + 3});
  last_look();
  try {
    command.pid = spawn(command.command_line, inherited, ends.error_end());
  } catch (const Failure& failure) {
    throw not_started(failure);
  }
  const Clock::time_point deadline = Clock::now() + bound;
  command.error_output = ends.take_error_reading();
  command.process = process_descriptor(command.pid);
  // The descriptor is gone even when close reports an error.
  if (::close(ends.release_error_end()) != 0 && errno != EINTR && !close_failure) {
    close_failure = system_failure(errno, "close", pipe_name);
  }
  std::vector<Started*> commands{&command};
  try {
    wait_for_all(commands, deadline);
  } catch (...) {
    if (!command.status) {
      ::kill(-command.pid, SIGKILL);
      int ignored = 0;
      while (::waitpid(command.pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
    throw;
  }
  if (command.killed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    throw Failure{code::kReplacement, "copy", what, 0,
                  "cp was still running after " + std::to_string(seconds) +
                      " s, far longer than the copy takes; it was stopped"};
  }
  if (close_failure) {
    throw Failure{code::kReplacement, close_failure->operation, close_failure->file,
                  close_failure->system_error, close_failure->detail};
  }
  if (*command.status != 0) {
    throw Failure{code::kReplacement, "copy", what, 0,
                  copy_failure(*command.status, command.first_line)};
  }
  observe(EffectKind::kCommand, "exec cp '" + from_name + "' '" + to_name + "'");
}

std::optional<Failure> why_copies_cannot_see_open_files() {
  gate(Call::kStatus, "look at", "/dev/fd");
  const int opened = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return system_failure(errno, "open", "the directory");
  const Owned directory(opened);
  const std::string name = "/dev/fd/" + std::to_string(directory.get());
  struct stat mine {};
  struct stat named {};
  if (::fstat(directory.get(), &mine) != 0) return system_failure(errno, "status of", ".");
  std::string why;
  if (::stat(name.c_str(), &named) != 0) {
    why = name + ": " + std::strerror(errno);
  } else if (named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
    why = name + " is not the file open under that number";
  } else {
    return std::nullopt;
  }
  // Names instead of /dev/fd would let anyone who may write the directory swap a file between
  // the run's last look and cp's open: no copy is made without them.
  return Failure{code::kReplacement, "hand", "cp the open files", 0,
                 why +
                     ": /dev/fd does not show this process's open files (mount /proc, or "
                     "/dev/fd, there); nothing changed"};
}

std::vector<std::string> copy_path_left_out() {
  std::vector<std::string> dropped;
  safe_path(::getenv("PATH"), &dropped);
  return dropped;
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
