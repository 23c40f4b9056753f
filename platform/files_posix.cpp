// Opening a file, and the POSIX calls that read, write, flush and close it (descriptors.h), and
// its status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/calls_posix.h"
#include "platform/descriptors.h"
#include "platform/file_names.h"
#include "platform/gate.h"

namespace zedero::platform {
namespace {

// Why an open of `name` failed: a symbolic link, a socket or anything else that is not a regular
// file says so (code 75), whatever errno the open gave for it (ELOOP, ENXIO, EISDIR).
[[noreturn]] void fail_open(const char* operation, const std::string& name) {
  const int error_number = errno;
  struct stat s {};
  if (::lstat(name.c_str(), &s) == 0 && !S_ISREG(s.st_mode)) {
    throw not_a_file(operation, name, kind_of(s.st_mode));
  }
  throw system_failure(error_number, operation, name);
}

// A look at the name itself before any open: a directory, FIFO, socket or device is refused
// unopened, since opening some devices does something of its own (a tape rewinds, a watchdog
// starts). A name that is not there is left to the open to report.
void look_before_opening(const char* operation, const std::string& name) {
  struct stat s {};
  if (::fstatat(AT_FDCWD, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    fail(operation, name);
  }
  if (!S_ISREG(s.st_mode)) throw not_a_file(operation, name, kind_of(s.st_mode));
}

// Opens with `flags` and insists on a regular file: a link, a FIFO, a device or a directory under
// a database name is refused before anything is read from it. A link is never followed, so a
// name planted by someone else cannot send a write anywhere outside the directory.
int open_regular(const std::string& name, int flags) {
  gate(Call::kOpen, "open", name);
  look_before_opening("open", name);
  int fd = ::open(name.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) fail_open("open", name);
  struct stat s {};
  if (::fstat(fd, &s) != 0) {
    int error_number = errno;
    ::close(fd);
    throw system_failure(error_number, "open", name);
  }
  if (!S_ISREG(s.st_mode)) {
    ::close(fd);
    throw not_a_file("open", name, kind_of(s.st_mode));
  }
  // Written in place, a file with a second name would change under that name too.
  if ((flags & O_ACCMODE) != O_RDONLY && s.st_nlink > 1) {
    ::close(fd);
    throw second_name(name, static_cast<std::uint64_t>(s.st_nlink));
  }
  // Non-blocking was only so that the open of a FIFO cannot hang; the file is plain from here.
  if (::fcntl(fd, F_SETFL, 0) != 0) {
    int error_number = errno;
    ::close(fd);
    throw system_failure(error_number, "open", name);
  }
  return fd;
}

}  // namespace

int open_existing(const std::string& name) {
  return open_regular(name, O_RDWR);
}

int open_existing_for_reading(const std::string& name) {
  return open_regular(name, O_RDONLY);
}

int open_for_reading(const std::string& name) {
  gate(Call::kOpen, "open", name);
  look_before_opening("open", name);
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) fail_open("open", name);
  return fd;
}

int create_private(const std::string& name) {
  gate(Call::kOpen, "create", name);
  int fd =
      ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) fail("create", name);
  observe(EffectKind::kCreate, name);
  return fd;
}

int create_new(const std::string& name, const Audience& audience) {
  const unsigned mode = first_mode(audience);
  gate(Call::kOpen, "create", name);
  // The mode from the creation itself, the umask left out for it: a run stopped just after leaves
  // the file as a whole run would, and no later run changes the mode of a file it did not create.
  const mode_t mask = ::umask(0);
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                  static_cast<mode_t>(mode));
  const int error_number = errno;
  ::umask(mask);
  errno = error_number;
  if (fd < 0) fail("create", name);
  observe(EffectKind::kCreate, name);
  return fd;
}

int reopen_for_writing(int fd, const std::string& name) {
  gate(Call::kOpen, "open", name);
  // /dev/fd/N is the very file behind the descriptor, as the copy command is handed it too.
  const std::string self = "/dev/fd/" + std::to_string(fd);
  const int opened = ::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (opened < 0) fail("open", name);
  return opened;
}

void check_may_write(const std::string& name) {
  gate(Call::kOpen, "open", name);
  struct stat s {};
  if (::lstat(name.c_str(), &s) != 0) fail("open", name);
  if (!S_ISREG(s.st_mode)) throw not_a_file("open", name, kind_of(s.st_mode));
  if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    fail("open", name);
  }
}

std::size_t read_some(int fd, char* buffer, std::size_t size, std::uint64_t offset,
                      const std::string& name) {
  while (true) {
    const ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fail("read", name);
  }
}

std::size_t write_some(int fd, const char* buffer, std::size_t size, std::uint64_t offset,
                       const std::string& name) {
  while (true) {
    const ssize_t put = ::pwrite(fd, buffer, size, static_cast<off_t>(offset));
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno != EINTR) fail("write", name);
  }
}

void cut_to(int fd, std::uint64_t length, const std::string& name) {
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) fail("truncate", name);
}

void flush_to_disk(int fd, const std::string& name) {
  if (::fsync(fd) != 0) fail("sync", name);
}

void start_writing_out(int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
  // Only a hint, so a failure (a medium that cannot) changes nothing: the flush that follows does
  // it all, as it would have. Not waiting, the call takes no write error for itself either: one
  // met while writing out is kept for the flush to report.
  if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return;
#else
  (void)fd;
#endif
}

void close_descriptor(int fd, const std::string& name) {
  // The descriptor is gone even when close reports an error, so it is never closed twice.
  if (::close(fd) != 0 && errno != EINTR) fail("close", name);
}

void close_quietly(int fd) {
  ::close(fd);
}

FileStatus status_of(int fd, const std::string& name) {
  gate(Call::kStatus, "status of", name);
  struct stat s {};
  if (::fstat(fd, &s) != 0) fail("status of", name);
  return status_from(s);
}

}  // namespace zedero::platform
