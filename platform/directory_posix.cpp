// The directory: its entries, removing one, flushing it, and changing to another.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/calls_posix.h"
#include "platform/gate.h"

namespace zedero::platform {

void sync_directory() {
  gate(Call::kSync, "sync", ".");
  // O_DIRECTORY makes the open fail on anything but a directory, and a read-only descriptor is
  // enough for fsync.
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("sync", ".");
  if (::fsync(fd) != 0) {
    // Saved first, since the close below may overwrite errno and the failure would then name the
    // wrong cause.
    int error_number = errno;
    ::close(fd);
    throw system_failure(error_number, "sync", ".");
  }
  // An interrupted close is let pass: the fsync before it has already succeeded.
  if (::close(fd) != 0 && errno != EINTR) fail("sync", ".");
  observe(EffectKind::kSyncDirectory, ".");
}

std::optional<FileStatus> look_up(const std::string& name) {
  gate(Call::kStatus, "status of", name);
  struct stat s {};
  // lstat looks at a symbolic link itself, so even a dangling link has a status and does not count
  // as absent.
  if (::lstat(name.c_str(), &s) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("status of", name);
  }
  return status_from(s);
}

void remove(const std::string& name) {
  gate(Call::kDelete, "delete", name);
  if (::unlink(name.c_str()) != 0) {
    // A name already gone is success, but no effect is recorded, as this call removed nothing.
    if (errno == ENOENT) return;
    fail("delete", name);
  }
  observe(EffectKind::kRemove, name);
}

std::vector<std::string> scan_directory() {
  gate(Call::kScanDirectory, "scan", ".");
  DIR* directory = ::opendir(".");
  if (directory == nullptr) fail("scan", ".");
  // Closed on every way out, a failed allocation included.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(directory, ::closedir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    std::string entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.push_back(std::move(entry_name));
    errno = 0;
  }
  if (errno != 0) fail("scan", ".");
  // release() takes the stream from the guard, so that it is closed once and the result can be
  // checked.
  if (::closedir(guard.release()) != 0) fail("scan", ".");
  return names;
}

void change_directory(const std::string& directory) {
  gate(Call::kOpen, "open directory", directory);
  if (::chdir(directory.c_str()) != 0) fail("open directory", directory);
}

}  // namespace zedero::platform
