// What a forecast asks of the file system, changing nothing: whether a name may be written, and
// how much room is left.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/calls_posix.h"
#include "platform/gate.h"
#include "platform/medium_posix.h"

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

std::optional<std::string> overwrite_refused() {
  gate(Call::kStatus, "status of", "the file system");
  if (medium_here() != Medium::kFuse) return std::nullopt;
  // Known by its name, never tried: fusefat's truncate frees a file's clusters but leaves the
  // first in its entry, so the write after it is refused, or past a large cluster taken and lost,
  // and removing such a file then walks the freed chain and clears the FAT's first entries (fsck
  // finds both FATs corrupt; a second such removal sets the driver spinning). A scratch file tried
  // so would harm the very stick it is meant to spare.
  if (mounted_type() != "fuse.fusefat") return std::nullopt;
  return std::string(
      "fusefat: a file cut and written again, as cp does, is refused or not kept "
      "past its first cluster");
}

}  // namespace zedero::platform
