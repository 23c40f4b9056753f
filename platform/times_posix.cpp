// The clock file times are set by, and how fine the file system keeps them.
#include <sys/vfs.h>
#include <time.h>

#include <cerrno>

#include "platform/calls_posix.h"
#include "platform/gate.h"

namespace zedero::platform {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// statfs's f_type of the file systems whose times are coarse or not this machine's.
constexpr long kMsdos = 0x4d44;              // vfat, msdos
constexpr long kExfat = 0x2011BAB0;          // exfat: 10 ms, 2 s on many writers
constexpr long kFuse = 0x65735546;           // exfat-fuse, ntfs-3g, sshfs, bindfs: any driver
constexpr long kNfs = 0x6969;
constexpr long kSmb = 0x517B;
constexpr long kCifs = static_cast<long>(0xFF534D42);
constexpr long kSmb2 = static_cast<long>(0xFE534D42);
constexpr long kNinePee = 0x01021997;
constexpr long kCoda = 0x73757245;
constexpr long kAfs = 0x5346414F;
constexpr long kCeph = 0x00C36400;

}  // namespace

std::int64_t clock_now() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) fail("read", "the clock");
  return static_cast<std::int64_t>(now.tv_sec) * kSecond + now.tv_nsec;
}

std::int64_t time_resolution() {
  gate(Call::kStatus, "status of", "the file system");
  struct statfs s {};
  if (::statfs(".", &s) != 0) fail("status of", "the file system");
  switch (static_cast<long>(s.f_type)) {
    case kMsdos:
    case kExfat:
      return 2 * kSecond;
    case kFuse:
    case kNfs:
    case kSmb:
    case kCifs:
    case kSmb2:
    case kNinePee:
    case kCoda:
    case kAfs:
    case kCeph:
      return kTimesFromElsewhere;
    default:
      break;
  }
  // Elsewhere the times are kept to the nanosecond, and the kernel gives the first change after a
  // look at a file a status change time of its own (fine-grained time stamps), so no two writes
  // look alike.
  return 0;
}

}  // namespace zedero::platform
