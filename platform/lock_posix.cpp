// The directory lock: the kernel's flock on the directory itself, held through a descriptor that
// the copy commands inherit; and who holds it, from the kernel's table of locks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/calls_posix.h"
#include "platform/gate.h"

namespace zedero::platform {
namespace {

// The directory, opened at a number above those a command is given, so that setting those up
// never closes the lock.
int open_directory_high() {
  const int opened = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) fail("lock", ".");
  const int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, kFirstFreeNumber);
  const int error_number = errno;
  // Only read from: closing the first number can lose nothing.
  close_quietly(opened);
  if (fd < 0) throw system_failure(error_number, "lock", ".");
  return fd;
}

}  // namespace

DirectoryLock lock_directory() {
  gate(Call::kLock, "lock", ".");
  DirectoryLock lock(open_directory_high());
  while (::flock(lock.handle_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      throw Failure{code::kLocked, "lock", "the directory", 0,
                    "another ze-dero run, or a copy command it left running, is working in it; "
                    "nothing was changed"};
    }
    throw system_failure(errno, "lock", "the directory");
  }
  return lock;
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

}  // namespace zedero::platform
