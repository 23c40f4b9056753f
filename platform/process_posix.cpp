// The process's own settings: its standard descriptors, its umask, its user.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/calls_posix.h"
#include "platform/gate.h"
#include "platform/medium_posix.h"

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

std::optional<std::string> user_name(std::uint64_t user) {
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

bool owners_are_the_mediums() {
  gate(Call::kStatus, "status of", ".");
  const std::optional<Medium> medium = medium_here();
  if (!medium) return false;
  switch (*medium) {
    case Medium::kFat:
    case Medium::kExfat:
    case Medium::kNtfs:
    case Medium::kSmb:
    case Medium::kFuse:  // exfat-fuse, ntfs-3g, sshfs and others
      return true;
    default:
      return false;
  }
}

}  // namespace zedero::platform
