// The process's own settings: its standard descriptors, its umask, its user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/calls_posix.h"

namespace zedero::platform {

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

std::uint64_t effective_user() {
  return static_cast<std::uint64_t>(::geteuid());
}

}  // namespace zedero::platform
