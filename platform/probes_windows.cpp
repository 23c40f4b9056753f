// What a forecast asks of the file system, changing nothing: whether a name may be written, and
// how much room is left.
#include "platform/calls_windows.h"
#include "platform/windows_text.h"

namespace zedero::platform {

// Asked by opening for writing, which writes nothing: Windows decides by the read-only attribute,
// the access control list and the volume, and only an open asks all three. For "." the open asks
// for the right to add a file to the directory. An open refused for sharing is a program holding
// the file now, which says nothing of the right to write it.
std::optional<Failure> why_not_writable(const std::string& name) {
  const bool directory = name == ".";
  std::wstring wide;
  try {
    wide = to_wide(name, "open");
  } catch (const Failure& failure) {
    return failure;
  }
  Handle probe(::CreateFileW(wide.c_str(), directory ? FILE_ADD_FILE : FILE_WRITE_DATA,
                             kSharedWithAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (probe.valid()) return std::nullopt;
  const DWORD error = ::GetLastError();
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return std::nullopt;
  return windows_failure(error, directory ? "create files in" : "open",
                         directory ? "the directory" : name);
}

std::optional<Room> room_left() {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(L".", &available, nullptr, nullptr)) return std::nullopt;
  // Files take whole clusters.
  DWORD sectors_per_cluster = 0;
  DWORD bytes_per_sector = 0;
  DWORD free_clusters = 0;
  DWORD clusters = 0;
  std::uint64_t cluster = 1;
  if (::GetDiskFreeSpaceW(L".", &sectors_per_cluster, &bytes_per_sector, &free_clusters,
                          &clusters) &&
      sectors_per_cluster != 0 && bytes_per_sector != 0) {
    cluster = static_cast<std::uint64_t>(sectors_per_cluster) * bytes_per_sector;
  }
  return Room{static_cast<std::uint64_t>(available.QuadPart) / cluster, cluster};
}

}  // namespace zedero::platform
