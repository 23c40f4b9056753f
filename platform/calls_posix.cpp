/*
 * Turns what POSIX calls report into the program's own terms: errno becomes a thrown failure, and
 * a stat result becomes a FileStatus whose kind is read from the mode bits.
 */
#include "platform/calls_posix.h"

#include <fcntl.h>

#include <cerrno>

namespace zedero::platform {

void fail(const char* operation, const std::string& name) {
  // errno must still be the failed call's, so nothing that may set it can come between that call
  // and this one.
  throw system_failure(errno, operation, name);
}

int duplicate_high(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeNumber);
  // With a limit of 6 the highest number is 5, so asking for 6 or above gives EINVAL.
  if (copy < 0 && errno == EINVAL) errno = EMFILE;
  return copy;
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISFIFO(mode)) return FileKind::kFifo;
  if (S_ISLNK(mode)) return FileKind::kLink;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::kDevice;
  if (S_ISSOCK(mode)) return FileKind::kSocket;
  return FileKind::kOther;
}

FileStatus status_from(const struct stat& s) {
  // The values are given by position and must keep the order of FileStatus's fields.
  FileStatus status{kind_of(s.st_mode),
                    static_cast<std::uint64_t>(s.st_dev),
                    static_cast<std::uint64_t>(s.st_ino),
                    static_cast<std::uint64_t>(s.st_size),
                    static_cast<std::int64_t>(s.st_mtim.tv_sec),
                    static_cast<std::int64_t>(s.st_mtim.tv_nsec),
                    static_cast<std::int64_t>(s.st_ctim.tv_sec),
                    static_cast<std::int64_t>(s.st_ctim.tv_nsec),
                    static_cast<unsigned>(s.st_mode & 07777),
                    static_cast<std::uint64_t>(s.st_nlink),
                    static_cast<std::uint64_t>(s.st_uid),
                    static_cast<std::uint64_t>(s.st_gid)};
  // Times are cut to whole steps: with a step of 2, second 1001 becomes 1000. The change time then
  // repeats the modified one, so a change of mode alone no longer shows in it.
  if (const std::optional<std::int64_t> seconds = coarse_times()) {
    status.modified_seconds -= status.modified_seconds % *seconds;
    status.modified_nanoseconds = 0;
    status.changed_seconds = status.modified_seconds;
    status.changed_nanoseconds = 0;
  }
  return status;
}

}  // namespace zedero::platform
