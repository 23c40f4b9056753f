// What a forecast asks of the file system, changing nothing: whether a name may be written, and
// how much room is left.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/calls_posix.h"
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

namespace {

// Writes `size` bytes of `fill` at the start of `fd`; errno set when it could not.
bool write_filled(int fd, std::size_t size, char fill) {
  const std::string bytes(size, fill);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote = ::pwrite(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

std::optional<std::string> overwrite_refused() {
  if (medium_here() != Medium::kFuse) return std::nullopt;
  // A name of this process's own, none of the database's: made new, never through a name there.
  const std::string name = ".ze-dero-list-" + std::to_string(::getpid()) + ".overwrite";
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  // Longer than any FAT cluster (64 KiB at most), since a driver may keep a file's first one.
  constexpr std::size_t kSize = 128 * 1024;
  std::optional<std::string> found;
  if (write_filled(fd, kSize, 'a')) {
    close_quietly(fd);
    // As cp opens a file it overwrites.
    fd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && !write_filled(fd, kSize, 'b')) {
      found = std::string("refused: ") + std::strerror(errno);
    } else if (fd >= 0 && ::fsync(fd) == 0) {
      const int reading = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (reading >= 0) {
        std::string back(kSize, '\0');
        const ssize_t got = ::pread(reading, back.data(), kSize, 0);
        if (got != static_cast<ssize_t>(kSize) || back != std::string(kSize, 'b')) {
          found = "taken but not kept";
        }
        close_quietly(reading);
      }
    }
  }
  if (fd >= 0) close_quietly(fd);
  // Where it cannot be removed it stays under its own name; what was learnt stands.
  const bool removed = ::unlink(name.c_str()) == 0;
  static_cast<void>(removed);
  return found;
}

}  // namespace zedero::platform
