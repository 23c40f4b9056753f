// The directory lock: the kernel's flock on the directory itself.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/calls_posix.h"
#include "platform/gate.h"

namespace zedero::platform {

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

}  // namespace zedero::platform
