// The clock file times are set by, and how fine the file system keeps them.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/calls_posix.h"
#include "platform/gate.h"
#include "platform/medium_posix.h"

namespace zedero::platform {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// The kernel's release, as major * 1000 + minor.
int kernel_release() {
  struct utsname name {};
  if (::uname(&name) != 0) return 0;
  int major_number = 0;
  int minor_number = 0;
  if (std::sscanf(name.release, "%d.%d", &major_number, &minor_number) != 2) return 0;
  return major_number * 1000 + minor_number;
}

// Only ext2, ext3 and ext4, which share one number, need the table of mounts to be told apart:
// reading it makes the kernel write out every mount there is.
bool fine_grained_changes(Medium medium) {
  if (kernel_release() < 6013) return false;
  switch (medium) {
    case Medium::kXfs:
    case Medium::kBtrfs:
    case Medium::kTmpfs:
      return true;
    case Medium::kExt:
      return mounted_type() == "ext4";
    default:
      return false;
  }
}

}  // namespace

// The type of the file system the current directory is on, as /proc/self/mountinfo names it
// ("ext4", "fuse.sshfs"); empty when it cannot tell.
std::string mounted_type() {
  struct stat here {};
  if (::stat(".", &here) != 0) return {};
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> mounts(std::fopen("/proc/self/mountinfo", "re"),
                                                         std::fclose);
  if (!mounts) return {};
  char line[4096];
  while (std::fgets(line, sizeof line, mounts.get()) != nullptr) {
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (std::sscanf(line, "%*d %*d %u:%u", &major_number, &minor_number) != 2) continue;
    if (major_number != major(here.st_dev) || minor_number != minor(here.st_dev)) continue;
    const char* rest = std::strstr(line, " - ");
    char type[64] = {};
    if (rest != nullptr && std::sscanf(rest + 3, "%63s", type) == 1) return type;
  }
  return {};
}

std::int64_t clock_now() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) fail("read", "the clock");
  return static_cast<std::int64_t>(now.tv_sec) * kSecond + now.tv_nsec;
}

std::int64_t time_resolution() {
  gate(Call::kStatus, "status of", "the file system");
  const std::optional<Medium> medium = medium_here();
  if (!medium) fail("status of", "the file system");
  if (times_from_a_server()) return kTimesFromElsewhere;
  switch (*medium) {
    // FAT and exFAT keep no status change time of their own: the kernel shows the modification
    // time for it, so a write that puts the times back leaves no trace in them at all, however
    // long after the look it comes; and a time kept to 2 s, cut down, may stand for a write 2 s
    // later plus the lag of the kernel's clock. Contents always: a read of files the run reads
    // anyway, within the noise of a run's time on the kernel's vfat.
    case Medium::kFat:
    case Medium::kExfat:
    case Medium::kFuse:
    case Medium::kNfs:
    case Medium::kSmb:
    case Medium::kNinePee:
    case Medium::kCoda:
    case Medium::kAfs:
    case Medium::kCeph:
      return kTimesFromElsewhere;
    default:
      break;
  }
  // Elsewhere the times are kept to the nanosecond but set from the kernel's coarse clock, which
  // moves in ticks, and on an idle or tickless machine may lag by up to a second (the longest a
  // tick is put off): two writes within that look alike. Since Linux 6.13, ext4, xfs, btrfs and
  // tmpfs give the first change after a look at a file a status change time of its own
  // (fine-grained time stamps), so no write after a look looks like the one before it; ext2 and
  // the others do not.
  if (fine_grained_changes(*medium)) return 0;
  return kSecond;
}

}  // namespace zedero::platform
