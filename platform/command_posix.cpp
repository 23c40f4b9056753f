// The copy command: cp through /bin/sh, handed the open files, waited for and judged.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include "platform/copy_command.h"
#include "platform/gate.h"

namespace zedero::platform {
namespace {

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

int status_from_wait(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// The target's length and times: a command that has changed none of them has not begun.
struct Footprint {
  off_t length = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const Footprint& other) const {
    return length == other.length && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};
Footprint footprint_of(int fd) {
  struct stat s {};
  if (::fstat(fd, &s) != 0) return {};
  return {s.st_size, s.st_mtim, s.st_ctim};
}

}  // namespace

// A command started and not yet judged: its process, which leads a process group of its own, and
// our end of its standard error, read while it runs so that a command that writes more than a
// pipe holds never blocks on us.
class CopyCommand {
 public:
  std::string command_line;
  pid_t pid = -1;
  Owned error_output;  // non-blocking; closed once at its end or once the command is done
  Owned process;       // a descriptor that becomes readable when the command ends, where the
                       // system has them; else the wait looks again every few milliseconds
  FirstLine first_line;
  std::optional<int> status;  // the exit status, 128 + the signal when a signal ended it
  bool by_signal = false;
  bool killed = false;  // still running at the bound, and killed
  std::chrono::milliseconds bound{};
  std::chrono::steady_clock::time_point deadline;
  int target = -1;  // the run's own descriptor of the file copied over
  Footprint target_before;
  std::optional<Failure> close_failure;

  // Reads what is there now, at most `limit` bytes; closes our end at its end.
  void read_available(std::size_t limit) {
    char buffer[4096];
    std::size_t taken = 0;
    while (error_output.open() && taken < limit) {
      const ssize_t got = ::read(error_output.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        error_output.close();
        return;
      }
      first_line.take(buffer, static_cast<std::size_t>(got));
      taken += static_cast<std::size_t>(got);
    }
  }

  // Whether the command has ended; its status then. Never waits.
  bool reaped() {
    int wait_status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(pid, &wait_status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) fail("wait for", command_line);
    if (got == 0) return false;
    ended(wait_status);
    return true;
  }

  void ended(int wait_status) {
    status = status_from_wait(wait_status);
    by_signal = WIFSIGNALED(wait_status);
  }

  // The end of a command: what it left in the pipe is read (a process it left behind may hold
  // the pipe open and keep writing, so only what is there now, and not without end), and our
  // ends go.
  void finish_off() {
    read_available(1 << 20);
    error_output.close();
    process.close();
  }

  // Still running at the bound, or given up on: the whole process group goes, so that nothing of
  // the command holds the directory lock or writes a data file after the run has given up on it.
  void kill_group() noexcept {
    ::kill(-pid, SIGKILL);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    status = status_from_wait(wait_status);
    killed = true;
    finish_off();
  }
};

void StopCopy::operator()(CopyCommand* command) const noexcept {
  if (command->pid > 0 && !command->status) command->kill_group();
  delete command;
}

const char* const kCopyCommandName = "cp";

using Clock = std::chrono::steady_clock;

// Poll is woken by output, by the end of a pipe and, where the system has process descriptors,
// by the end of a command itself; without those it looks again every few milliseconds. Nothing
// here waits on a descriptor the run holds itself: a command is done when the system says it has
// ended, whatever became of its pipe.
void wait_for_copies(const std::vector<CopyCommand*>& commands) {
  constexpr auto kLookAgain = std::chrono::milliseconds(5);
  while (true) {
    std::vector<pollfd> watched;
    bool without_process_descriptor = false;
    std::optional<Clock::time_point> next_deadline;
    const Clock::time_point now = Clock::now();
    for (CopyCommand* command : commands) {
      if (!command->status && now >= command->deadline) command->kill_group();
      if (command->status) continue;
      if (!next_deadline || command->deadline < *next_deadline) next_deadline = command->deadline;
      if (command->error_output.open()) watched.push_back({command->error_output.get(), POLLIN, 0});
      if (command->process.open()) {
        watched.push_back({command->process.get(), POLLIN, 0});
      } else {
        without_process_descriptor = true;
      }
    }
    if (!next_deadline) return;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next_deadline - now);
    if (without_process_descriptor) wait = std::min<std::chrono::milliseconds>(wait, kLookAgain);
    if (::poll(watched.data(), watched.size(), static_cast<int>(wait.count())) < 0 &&
        errno != EINTR) {
      fail("wait for", commands.front()->command_line);
    }
    for (CopyCommand* command : commands) {
      if (command->status) continue;
      command->read_available(1 << 16);
      if (command->reaped()) command->finish_off();
    }
  }
}

CopyOutcome outcome_of(const CopyCommand& command) {
  CopyOutcome outcome;
  outcome.status = command.status.value_or(255);
  outcome.by_signal = command.by_signal;
  outcome.killed = command.killed;
  outcome.bound = command.bound;
  outcome.begun = !(footprint_of(command.target) == command.target_before);
  outcome.first_line = command.first_line.text();
  outcome.close_failure = command.close_failure;
  return outcome;
}

namespace {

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

// A copy that cannot even be started is a failed copy, whatever the reason, except that too few
// descriptors stays what it is: running again with a higher limit mends it.
Failure not_started(const Failure& failure) {
  const int code = failure.code == code::kTooManyFiles ? code::kTooManyFiles : code::kReplacement;
  return Failure{code, "run", "/bin/sh", failure.system_error, failure.reason()};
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

}  // namespace

std::uint64_t copy_length(const CopyJob& job) {
  struct stat s {};
  return ::fstat(job.from_fd, &s) == 0 ? static_cast<std::uint64_t>(s.st_size) : 0;
}

RunningCopy start_copy(const CopyJob& job, const CopyStart& start, int lock_handle,
                       int record_lock_handle, std::chrono::milliseconds bound) {
  const std::string what = job.from_name + " to " + job.to_name;
  try {
    gate(Call::kRunCommand, "copy", what);
  } catch (const Failure& failure) {
    throw not_started(failure);
  }
  RunningCopy command(new CopyCommand);
  // cp opens /dev/fd/N anew: the very file behind our descriptor, whatever the name means now.
  // exec: the shell becomes cp instead of waiting for it.
  command->command_line = "exec cp /dev/fd/4 /dev/fd/5";
  command->bound = bound;
  command->target = job.to_fd;
  CopyEnds ends(job.from_fd, job.to_fd, what);
  // Our end for writing goes once the command has its own. Should that close fail, the copy
  // counts as failed once the command has ended; the wait never depends on the pipe's end. The
  // seam is asked before the last look, so that a run stopped or held there has no command of
  // this file running and no window opened between the look and cp.
  const std::string pipe_name = "the pipe of cp's error output";
  try {
    gate(Call::kClose, "close", pipe_name);
  } catch (const Failure& failure) {
    command->close_failure = failure;
  }
  // The record lock too, where there is one: a command outliving us holds it on the server.
  std::vector<Inherited> inherited{{lock_handle, kInheritedNumber},
                                   {ends.from(), kInheritedNumber + 1},
                                   {ends.to(), kInheritedNumber + 2}};
  if (record_lock_handle >= 0) inherited.push_back({record_lock_handle, kInheritedNumber + 3});
  job.last_look();
  command->target_before = footprint_of(job.to_fd);
  try {
    command->pid =
        spawn_shell(command->command_line, inherited, ends.error_end(), start.environment);
  } catch (const Failure& failure) {
    throw not_started(failure);
  }
  command->deadline = Clock::now() + bound;
  command->error_output = ends.take_error_reading();
  command->process = process_descriptor(command->pid);
  // The descriptor is gone even when close reports an error.
  if (::close(ends.release_error_end()) != 0 && errno != EINTR && !command->close_failure) {
    command->close_failure = system_failure(errno, "close", pipe_name);
  }
  return command;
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
  // Said without the descriptor's number, which depends on what else the caller holds open: the
  // lister foretells the run's words.
  std::string why;
  if (::stat(name.c_str(), &named) != 0) {
    why = std::string("/dev/fd has no entry for an open descriptor: ") + std::strerror(errno);
  } else if (named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
    why = "/dev/fd names another file than the one open under that number";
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

}  // namespace zedero::platform
