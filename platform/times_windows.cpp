// The clock file times are set by, and how fine the file system keeps them.
#include <cwchar>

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

std::int64_t time_resolution_on(UINT drive_type, const wchar_t* file_system) {
  // A network drive's times are the server's.
  if (drive_type == DRIVE_REMOTE) return kTimesFromElsewhere;
  // FAT and exFAT keep no change time: Windows shows the last write time for it, so a program
  // that writes and sets the times back (SetFileTime) leaves no trace in them however long after
  // the look it comes, and their 2 s times, cut down, may stand for a write 2 s later. Contents
  // always, as on any system. So too where the file system cannot be told.
  if (file_system == nullptr || *file_system == L'\0' || _wcsnicmp(file_system, L"FAT", 3) == 0 ||
      _wcsicmp(file_system, L"exFAT") == 0) {
    return kTimesFromElsewhere;
  }
  // Elsewhere (NTFS, ReFS) a write sets a change time of its own, but NTFS may put off a time's
  // update while a file is written through its cache: 2 s.
  return 2'000'000'000;
}

std::int64_t time_resolution() {
  gate(Call::kStatus, "status of", "the file system");
  // Asked of an open folder for its file system's name alone: asking by the root's name would
  // read the volume's label too, which wine reports on standard error where it cannot.
  wchar_t file_system[MAX_PATH + 1] = {};
  Handle folder(::CreateFileW(L".", FILE_READ_ATTRIBUTES, kSharedWithAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // A volume that names no file system is judged by contents.
  if (!folder.valid() ||
      !::GetVolumeInformationByHandleW(folder.get(), nullptr, 0, nullptr, nullptr, nullptr,
                                       file_system, MAX_PATH + 1)) {
    file_system[0] = L'\0';
  }
  if (times_from_a_server()) return kTimesFromElsewhere;
  return time_resolution_on(::GetDriveTypeW(nullptr), file_system);
}

}  // namespace zedero::platform
