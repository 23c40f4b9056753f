// The directory lock: the kernel's flock on the directory itself, held through a descriptor that
// the copy commands inherit.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace zedero::platform
