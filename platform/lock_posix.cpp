// The directory lock: the kernel's flock on the directory itself, held through a descriptor that
// the copy commands inherit; and who holds it, from the kernel's table of locks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/calls_posix.h"
#include "platform/gate.h"

namespace zedero::platform {
namespace {

// The directory, opened at a number above those a command is given, so that setting those up
// never closes the lock.
int open_directory_high() {
  const int opened = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) fail("lock", ".");
  const int fd = duplicate_high(opened);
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
    if (errno == EWOULDBLOCK) throw lock_held(lock_holder());
    throw system_failure(errno, "lock", "the directory");
  }
  return lock;
}

bool lock_reaches_other_mounts() {
  const std::string type = mounted_type();
  // fuseblk is a driver of one local device (exfat-fuse, ntfs-3g), which is mounted once.
  return type != "fuse" && type.rfind("fuse.", 0) != 0;
}

namespace {

// The command name of process `pid`, empty when it is gone.
std::string command_of(long pid) {
  std::string name;
  if (std::FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
    char text[64] = {};
    if (std::fgets(text, sizeof text, comm) != nullptr) name = text;
    std::fclose(comm);
  }
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Whether a lock line of the kernel's ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF") is a
// flock on `directory`; its pid into `pid`.
bool locks_directory(const char* line, const struct stat& directory, long& pid) {
  char kind[16] = {};
  unsigned major_number = 0;
  unsigned minor_number = 0;
  unsigned long inode = 0;
  return std::sscanf(line, "%*s %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major_number,
                     &minor_number, &inode) == 5 &&
         std::string_view(kind) == "FLOCK" && inode == directory.st_ino &&
         major_number == major(directory.st_dev) && minor_number == minor(directory.st_dev);
}

// The process that has the lock's descriptor open now: the table names the process that took
// the lock, which may be a killed run whose copy command, having inherited it, holds it still.
std::optional<long> process_holding(const struct stat& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
  if (!processes) return std::nullopt;
  while (const dirent* process = ::readdir(processes.get())) {
    const std::string pid = process->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fdinfo = "/proc/" + pid + "/fdinfo";
    std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::opendir(fdinfo.c_str()), ::closedir);
    if (!descriptors) continue;
    while (const dirent* descriptor = ::readdir(descriptors.get())) {
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> info(
          std::fopen((fdinfo + "/" + descriptor->d_name).c_str(), "re"), std::fclose);
      if (!info) continue;
      char line[256];
      long ignored = 0;
      while (std::fgets(line, sizeof line, info.get()) != nullptr) {
        // "lock:\t1: FLOCK ...": the same form after a tab.
        const char* rest = std::strchr(line, '\t');
        if (std::strncmp(line, "lock:", 5) == 0 && rest &&
            locks_directory(rest + 1, directory, ignored)) {
          return std::stol(pid);
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<LockHolder> lock_holder() {
  struct stat directory {};
  if (::stat(".", &directory) != 0) return std::nullopt;
  // The kernel's table of locks, read only.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> locks(std::fopen("/proc/locks", "re"),
                                                        std::fclose);
  if (!locks) return std::nullopt;
  char line[256];
  while (std::fgets(line, sizeof line, locks.get()) != nullptr) {
    long pid = 0;
    if (!locks_directory(line, directory, pid)) continue;
    LockHolder holder{pid, command_of(pid)};
    if (holder.command.empty()) {
      if (auto holding = process_holding(directory)) holder = {*holding, command_of(*holding)};
    }
    // The copy command runs cp in place of the shell that started it.
    holder.copy_command = holder.command == "cp";
    return holder;
  }
  return std::nullopt;
}

}  // namespace zedero::platform
