// The clock file times are set by, and how fine the file system keeps them.
#include "platform/calls_windows.h"
#include "platform/gate.h"

namespace zedero::platform {

std::int64_t clock_now() {
  // 100 ns from 1601, as file times count there.
  constexpr std::int64_t kTicksTo1970 = 116444736000000000;
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return (ticks - kTicksTo1970) * 100;
}

// A network drive's times are the server's. Elsewhere FAT and exFAT keep 2 s, and NTFS may put
// off a time's update while a file is written through its cache: 2 s for all.
std::int64_t time_resolution() {
  gate(Call::kStatus, "status of", "the file system");
  if (::GetDriveTypeW(nullptr) == DRIVE_REMOTE) return kTimesFromElsewhere;
  return 2'000'000'000;
}

}  // namespace zedero::platform
