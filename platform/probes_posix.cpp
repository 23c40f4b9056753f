// What a forecast asks of the file system, changing nothing: whether a name may be written, and
// how much room is left.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/calls_posix.h"

namespace zedero::platform {

std::optional<Failure> why_not_writable(const std::string& name) {
  if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) {
    return std::nullopt;
  }
  return system_failure(errno, name == "." ? "create files in" : "open",
                        name == "." ? "the directory" : name);
}

std::optional<Room> room_left() {
  struct statvfs s {};
  if (::statvfs(".", &s) != 0 || s.f_frsize == 0) return std::nullopt;
  return Room{static_cast<std::uint64_t>(s.f_bavail), static_cast<std::uint64_t>(s.f_frsize)};
}

}  // namespace zedero::platform
