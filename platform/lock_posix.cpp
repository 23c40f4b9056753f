// The directory lock: the kernel's flock on the directory itself, held through a descriptor that
// the copy commands inherit; and who holds it, from the kernel's table of locks. Beside it a
// record lock on a file of the database, which NFS and SMB carry to the server where a
// directory's flock stays on the machine that took it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/calls_posix.h"
#include "platform/gate.h"
#include "platform/medium_posix.h"

namespace zedero::platform {
namespace {

// The directory, opened at a number above those a command is given, so that setting those up
// never closes the lock.
int open_directory_high() {
  const int opened = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) fail("lock", ".");
  const int fd = duplicate_high(opened);
  const int error_number = errno;
  // Only read from: closing the first number can lose nothing.
  close_quietly(opened);
  if (fd < 0) throw system_failure(error_number, "lock", ".");
  return fd;
}

// The record lock: a read lock on one byte of the file far past any data. A read lock, since
// the file is open for reading only (opening it for writing would copy it up on overlayfs, and
// write nothing); so each run, once it holds its own, asks whether anyone else holds one too
// (on SMB and NFS, where the file may be written, a write lock outright: take_record_lock).
// Two runs on two machines that take theirs at the same moment both stop with 92: neither goes
// ahead, which is safe. Past any data, since SMB's byte-range locks keep out other writers,
// cp among them.
constexpr off_t kRecordLockAt = off_t{1} << 62;

struct flock record_range(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = kRecordLockAt;
  range.l_len = 1;
  return range;
}

// fcntl with an open file description's lock, which is the file's as long as any descriptor of it
// is open (a copy command's among them) and is not lost when another descriptor of the file is
// closed; the process's own lock where the system has no such thing (EINVAL).
int record_lock_call(int fd, int description_command, int process_command, struct flock& range) {
  int result = ::fcntl(fd, description_command, &range);
  if (result != 0 && errno == EINVAL) {
    range.l_pid = 0;
    result = ::fcntl(fd, process_command, &range);
  }
  return result;
}

#ifndef F_OFD_SETLK
// Not on this system: the process's own locks then.
constexpr int F_OFD_SETLK = F_SETLK;
constexpr int F_OFD_GETLK = F_GETLK;
#endif

// The file a record lock goes on, opened for reading, or -1 (errno says why) where there is
// nothing to lock.
int open_lockable(const char* name) {
  struct stat status {};
  // Only a regular file: opening a device or a pipe may do something, or wait. Nor an empty one,
  // which has nothing to sort and which the run may delete: removed while held open, it would stay
  // on a share or a FUSE mount under a hidden name until closed, and exfat-fuse dies of it.
  gate(Call::kLock, "lock", name);
  if (::lstat(name, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
    errno = ENOENT;
    return -1;
  }
  gate(Call::kLock, "lock", name);
  return ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Whether anyone else holds a record lock on the byte a run locks in `name`, as a run taking its
// own would find: a run through another mount or on another machine.
bool record_lock_held(const char* name) {
  const int fd = open_lockable(name);
  if (fd < 0) return false;
  struct flock other = record_range(F_WRLCK);
  const bool held =
      record_lock_call(fd, F_OFD_GETLK, F_GETLK, other) == 0 && other.l_type != F_UNLCK;
  // Only read from: closing it can lose nothing.
  close_quietly(fd);
  return held;
}

// The file a run's own record lock goes on, on `medium`. On NFS and SMB opened for writing where
// it may be (nothing is written through it). NFS: a server such as Linux's hands a file opened
// only for reading a read delegation, under which the client keeps the file's record locks to
// itself, so that a run through another mount or on another machine would not see them; a file
// open for writing gets none, and its locks go to the server. SMB: see take_record_lock.
int open_for_own_lock(const char* name, std::optional<Medium> medium) {
  if (medium == Medium::kNfs || medium == Medium::kSmb) {
    const int fd = open_lockable(name);
    if (fd < 0) return fd;
    try {
      gate(Call::kLock, "lock", name);
    } catch (...) {
      close_quietly(fd);
      throw;
    }
    const int writable = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                                O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (writable >= 0) {
      close_quietly(fd);
      return writable;
    }
    const int why = errno;
    if (why == EMFILE || why == ENFILE) {
      close_quietly(fd);
      errno = why;
      return -1;
    }
    // Not writable by this user: locked as read only, which the client may keep to itself.
    return fd;
  }
  return open_lockable(name);
}

// The file opened and its record lock taken, or -1 where there is nothing to lock (no such
// regular file: the run says what is wrong with it later) or the medium keeps no record locks.
// Fails with 92 when another run holds one.
int take_record_lock(const char* name) {
  gate(Call::kLock, "lock", name);
  const std::optional<Medium> medium = medium_here();
  const int opened = open_for_own_lock(name, medium);
  if (opened < 0) {
    if (errno == EMFILE || errno == ENFILE) fail("lock", name);
    return -1;
  }
  const int fd = duplicate_high(opened);
  const int error_number = errno;
  close_quietly(opened);
  if (fd < 0) throw system_failure(error_number, "lock", name);
  // On SMB the server answers a test by trying the lock itself, and there the run's own read lock
  // on the byte keeps out the test's write lock: every run would find itself. So there a run that
  // may write the file takes the write lock outright, which the server gives no two runs; one
  // that may not takes a read lock, which keeps out every run that writes. On NFS too: Linux's
  // lockd answers NFSv3's test from another client as if it asked for a read lock, so a run's
  // read lock goes unseen there, where a write lock is seen by any test.
  const bool smb = medium == Medium::kSmb;
  // A descriptor whose flags cannot be read is taken as read-only: the read lock then.
  const int flags = ::fcntl(fd, F_GETFL);
  const bool writable = flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
  const bool outright = (smb || medium == Medium::kNfs) && writable;
  struct flock mine = record_range(outright ? F_WRLCK : F_RDLCK);
  while (record_lock_call(fd, F_OFD_SETLK, F_SETLK, mine) != 0) {
    if (errno == EINTR) continue;
    const int why = errno;
    close_quietly(fd);
    // Another run holds a lock there that keeps ours out: a write lock, or any lock where ours is
    // a write lock.
    if (why == EAGAIN || why == EACCES) throw lock_held(std::nullopt);
    // ENOLCK, EOPNOTSUPP and the like: a medium that keeps no record locks.
    return -1;
  }
  if (smb || outright) return fd;
  struct flock other = record_range(F_WRLCK);
  if (record_lock_call(fd, F_OFD_GETLK, F_GETLK, other) == 0 && other.l_type != F_UNLCK) {
    close_quietly(fd);
    // Who holds it may be on another machine: not named.
    throw lock_held(std::nullopt);
  }
  return fd;
}

}  // namespace

DirectoryLock lock_directory(const char* record_lock_file) {
  gate(Call::kLock, "lock", ".");
  DirectoryLock lock(open_directory_high());
  while (::flock(lock.handle_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) throw lock_held(lock_holder(record_lock_file));
    throw system_failure(errno, "lock", "the directory");
  }
  lock.record_handle_ = take_record_lock(record_lock_file);
  return lock;
}

bool lock_reaches_other_mounts() {
  // Only a FUSE driver keeps locks to its own mount; the table of mounts, costly to read, is
  // asked only then.
  gate(Call::kLock, "lock", ".");
  const std::optional<Medium> medium = medium_here();
  if (medium && *medium != Medium::kFuse) return true;
  const std::string type = mounted_type();
  // fuseblk is a driver of one local device (exfat-fuse, ntfs-3g), which is mounted once.
  return type != "fuse" && type.rfind("fuse.", 0) != 0;
}

namespace {

// The command name of process `pid`, empty when it is gone.
std::string command_of(long pid) {
  std::string name;
  if (std::FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
    char text[64] = {};
    if (std::fgets(text, sizeof text, comm) != nullptr) name = text;
    std::fclose(comm);
  }
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Whether a lock line of the kernel's ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF") is a
// flock on `directory`; its pid into `pid`.
bool locks_directory(const char* line, const struct stat& directory, long& pid) {
  char kind[16] = {};
  unsigned major_number = 0;
  unsigned minor_number = 0;
  unsigned long inode = 0;
  return std::sscanf(line, "%*s %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major_number,
                     &minor_number, &inode) == 5 &&
         std::string_view(kind) == "FLOCK" && inode == directory.st_ino &&
         major_number == major(directory.st_dev) && minor_number == minor(directory.st_dev);
}

// The process that has the lock's descriptor open now: the table names the process that took
// the lock, which may be a killed run whose copy command, having inherited it, holds it still.
std::optional<long> process_holding(const struct stat& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
  if (!processes) return std::nullopt;
  while (const dirent* process = ::readdir(processes.get())) {
    const std::string pid = process->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fdinfo = "/proc/" + pid + "/fdinfo";
    std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::opendir(fdinfo.c_str()), ::closedir);
    if (!descriptors) continue;
    while (const dirent* descriptor = ::readdir(descriptors.get())) {
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> info(
          std::fopen((fdinfo + "/" + descriptor->d_name).c_str(), "re"), std::fclose);
      if (!info) continue;
      char line[256];
      long ignored = 0;
      while (std::fgets(line, sizeof line, info.get()) != nullptr) {
        // "lock:\t1: FLOCK ...": the same form after a tab.
        const char* rest = std::strchr(line, '\t');
        if (std::strncmp(line, "lock:", 5) == 0 && rest &&
            locks_directory(rest + 1, directory, ignored)) {
          return std::stol(pid);
        }
      }
    }
  }
  return std::nullopt;
}

// The process holding the directory's flock, from one reading of the kernel's table of locks.
std::optional<LockHolder> flock_holder_once(const struct stat& directory) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> locks(std::fopen("/proc/locks", "re"),
                                                        std::fclose);
  if (!locks) return std::nullopt;
  char line[256];
  while (std::fgets(line, sizeof line, locks.get()) != nullptr) {
    long pid = 0;
    if (!locks_directory(line, directory, pid)) continue;
    LockHolder holder{pid, command_of(pid)};
    if (holder.command.empty()) {
      if (auto holding = process_holding(directory)) holder = {*holding, command_of(*holding)};
    }
    // The copy command runs cp in place of the shell that started it.
    holder.copy_command = holder.command == "cp";
    return holder;
  }
  return std::nullopt;
}

// The table is made a page at a time as it is read: where other processes take and drop locks
// meanwhile (a busy machine), a line can be skipped. The lock is known to be held, so a table
// that shows no holder is read again, a few times.
std::optional<LockHolder> flock_holder() {
  struct stat directory {};
  gate(Call::kLock, "lock", ".");
  if (::stat(".", &directory) != 0) return std::nullopt;
  for (int reading = 0; reading < 3; ++reading) {
    if (auto holder = flock_holder_once(directory)) return holder;
  }
  return std::nullopt;
}

}  // namespace

std::optional<LockHolder> lock_holder(const char* record_lock_file) {
  if (auto holder = flock_holder()) return holder;
  // A record lock with no flock beside it is a run's through another mount or on another machine:
  // the pid the system may give (an open file's lock has none, a share's is the other machine's)
  // is no process here, so that holder goes unnamed.
  if (record_lock_held(record_lock_file)) return LockHolder{};
  return std::nullopt;
}

}  // namespace zedero::platform
