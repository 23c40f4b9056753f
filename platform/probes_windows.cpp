// What a forecast asks of the file system, changing nothing: whether a name may be written, and
// how much room is left.
#include <vector>

#include "platform/calls_windows.h"
#include "platform/windows_text.h"

namespace zedero::platform {
namespace {

// Under wine, which makes a file's security from its Unix owner and mode, whether this is root,
// whom those do not bind: "/" is shown as this user's own only to root.
bool wine_as_root() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr) return false;
  constexpr wchar_t kUnixRoot[] = L"\\\\?\\unix\\/";
  DWORD needed = 0;
  ::GetFileSecurityW(kUnixRoot, OWNER_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<char> security(needed);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetFileSecurityW(kUnixRoot, OWNER_SECURITY_INFORMATION, security.data(), needed,
                          &needed) ||
      !::GetSecurityDescriptorOwner(security.data(), &owner, &defaulted) || owner == nullptr) {
    return false;
  }
  HANDLE process_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &process_token)) return false;
  Handle token(process_token);
  DWORD length = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &length);
  if (length == 0) return false;
  std::vector<char> user(length);
  return ::GetTokenInformation(token.get(), TokenUser, user.data(), length, &length) &&
         ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

// Whether the folder's own security grants this process the right to add a file to it, asked of
// the system's access check with the process's token, as the creation of a file in it would be;
// nothing when it cannot be asked. An open of a folder says it too on Windows, but not under
// wine, which opens a folder read-only whatever the right asked for. Nor for a folder a backup
// program's enabled privilege lets it open. Not asked on a network share, whose server decides by
// its own accounts and share rights, which the folder's security there need not show. Under wine
// a folder's security shows its Unix owner's rights and everyone's: root's refusal there is left
// to the open, and a right given to a group is not seen.
std::optional<bool> folder_lets_add_files() {
  wchar_t volume[MAX_PATH + 1];
  if (!::GetVolumePathNameW(L".", volume, MAX_PATH + 1) ||
      ::GetDriveTypeW(volume) == DRIVE_REMOTE) {
    return std::nullopt;
  }
  constexpr SECURITY_INFORMATION kWhat =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  ::GetFileSecurityW(L".", kWhat, nullptr, 0, &needed);
  if (needed == 0) return std::nullopt;
  std::vector<char> security(needed);
  if (!::GetFileSecurityW(L".", kWhat, security.data(), needed, &needed)) return std::nullopt;
  HANDLE process_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process_token)) {
    return std::nullopt;
  }
  Handle own(process_token);
  // The access check takes a thread's kind of token.
  HANDLE token = nullptr;
  if (!::DuplicateToken(own.get(), SecurityIdentification, &token)) return std::nullopt;
  Handle identification(token);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges{};
  DWORD privileges_length = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  if (!::AccessCheck(security.data(), identification.get(), FILE_ADD_FILE, &mapping, &privileges,
                     &privileges_length, &granted, &allowed)) {
    return std::nullopt;
  }
  if (!allowed && wine_as_root()) return std::nullopt;
  return allowed != FALSE;
}

}  // namespace

// Asked by opening for writing, which writes nothing: Windows decides by the read-only attribute,
// the access control list and the volume, and only an open asks all three. For "." the open asks
// for the right to add a file to the directory, and the folder's security is asked as well (see
// folder_lets_add_files). An open refused for sharing is a program holding the file now, which
// says nothing of the right to write it.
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
  if (probe.valid()) {
    const std::optional<bool> lets_add_files = directory ? folder_lets_add_files() : std::nullopt;
    if (lets_add_files && !*lets_add_files) {
      return windows_failure(ERROR_ACCESS_DENIED, "create files in", "the directory");
    }
    return std::nullopt;
  }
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

// Windows has no Unix modes to keep or lose: a file's rights are its access list.
std::optional<ModesNotKept> modes_not_kept() {
  return std::nullopt;
}

// Windows's own drivers overwrite files in place; the FUSE drivers that do not are Linux's.
std::optional<std::string> overwrite_refused() {
  return std::nullopt;
}

}  // namespace zedero::platform
