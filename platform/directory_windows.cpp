// The directory: its entries, removing one, flushing it, and changing to another.
#include <memory>

#include "platform/calls_windows.h"
#include "platform/gate.h"
#include "platform/windows_text.h"

namespace zedero::platform {

// What Windows promises for a directory's entries: NTFS journals every change to its metadata
// (a file created, removed or grown) in one log, in order, and a flush of any file writes that log
// out up to the flushed file's own changes; after a crash the log is replayed up to where it
// reached. So a file created and then flushed keeps its entry, and of two removals the later never
// survives without the earlier. A flush of the directory itself writes the log out at once. NTFS
// allows it only to a handle with write access to the directory, which an administrator gets
// (backup semantics) and others are refused (access denied); FAT, network shares and other file
// systems have no such flush (invalid function). Either way nothing more can be done, and the
// order NTFS keeps is what the replacement needs: those refusals are not failures.
void sync_directory() {
  gate(Call::kSync, "sync", ".");
  Handle directory(::CreateFileW(L".", GENERIC_READ | GENERIC_WRITE, kSharedWithAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  auto refused = [](DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED;
  };
  if (!directory.valid()) {
    if (!refused(::GetLastError())) fail("sync", ".");
  } else if (!::FlushFileBuffers(directory.get())) {
    if (!refused(::GetLastError())) fail("sync", ".");
  }
  observe(EffectKind::kSyncDirectory, ".");
}

std::optional<FileStatus> look_up(const std::string& name) {
  gate(Call::kStatus, "status of", name);
  const std::wstring wide = to_wide(name, "status of");
  // Attribute access only: such an open is in no one's way, and no one's sharing refuses it.
  Handle entry(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kSharedWithAll, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!entry.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw windows_failure(error, "status of", name);
  }
  return status_from(entry.get(), "status of", name);
}

void remove(const std::string& name) {
  gate(Call::kDelete, "delete", name);
  const std::wstring wide = to_wide(name, "delete");
  if (!::DeleteFileW(wide.c_str())) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return;
    throw windows_failure(error, "delete", name);
  }
  observe(EffectKind::kRemove, name);
}

std::vector<std::string> scan_directory() {
  gate(Call::kScanDirectory, "scan", ".");
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(L"*", FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
  std::vector<std::string> names;
  if (search == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return names;  // the root of an empty drive
    fail("scan", ".");
  }
  std::unique_ptr<void, BOOL (*)(HANDLE)> guard(search, ::FindClose);
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(to_utf8(name));
  } while (::FindNextFileW(search, &found));
  if (::GetLastError() != ERROR_NO_MORE_FILES) fail("scan", ".");
  if (!::FindClose(guard.release())) fail("scan", ".");
  return names;
}

void change_directory(const std::string& directory) {
  gate(Call::kOpen, "open directory", directory);
  const std::wstring wide = to_wide(directory, "open directory");
  if (!::SetCurrentDirectoryW(wide.c_str())) fail("open directory", directory);
}

}  // namespace zedero::platform
