// The directory lock: a lock file that no one else can open while a run, or a copy command it
// started, holds it; and who holds it.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/calls_windows.h"
#include "platform/gate.h"
#include "platform/windows_text.h"
// After windows.h (calls_windows.h), which it needs.
#include <restartmanager.h>

namespace zedero::platform {
namespace {

// None of the database's names.
constexpr wchar_t kLockFile[] = L"ZE-DERO.LCK";

// The name of the program `pid` runs, without its folder and .exe: "ze-dero", "cmd".
std::string program_name(DWORD pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return {};
  wchar_t path[MAX_PATH + 1];
  DWORD length = MAX_PATH + 1;
  if (!::QueryFullProcessImageNameW(process.get(), 0, path, &length)) return {};
  return to_utf8(std::filesystem::path(std::wstring(path, length)).stem().wstring());
}

}  // namespace

// The lock is the file ZE-DERO.LCK, opened with no sharing at all, so that a second run's open
// of it fails (code 92), and deleted by the system when the last handle on it closes: when this
// run and every copy command that inherited the handle are gone, however they ended. One that a
// crash of the machine leaves behind is opened and deleted by the next run like a fresh one. No
// run looks at that name otherwise, and dir does not show it (hidden). Unlike a lock on the
// directory itself, it needs the right to create a file there, even for a database in order.
// The lock file is opened without sharing: a share's server keeps every client out.
bool lock_reaches_other_mounts() {
  return true;
}

DirectoryLock lock_directory(const char* /*record_lock_file*/) {
  gate(Call::kLock, "lock", ".");
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle lock(::CreateFileW(kLockFile, GENERIC_READ | DELETE, 0, &inheritable, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY |
                                FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!lock.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) throw lock_held(lock_holder());
    // No lock file can be made in a folder this user may not write: nor can any other file, so a
    // run that finds nothing to write needs no lock, as on Linux; one that would write fails as
    // it would there, before it writes anything. A lock file that is there is another matter: it
    // may be a run's, so that failure stands.
    if ((error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) &&
        ::GetFileAttributesW(kLockFile) == INVALID_FILE_ATTRIBUTES &&
        ::GetLastError() == ERROR_FILE_NOT_FOUND) {
      return DirectoryLock(windows_failure(error, "create files in", "the directory"));
    }
    throw windows_failure(error, "lock", to_utf8(kLockFile));
  }
  // Not _O_NOINHERIT: the handle stays inheritable, for the copy commands.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(lock.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) throw system_failure(errno, "lock", to_utf8(kLockFile));
  lock.release();
  return DirectoryLock(fd);
}

// Who has the lock file open: the Restart Manager knows which processes have a file open, without
// opening it. Where it names none (wine's names none ever), the file is opened for a moment to see
// whether it is held; a run starting at that very moment would find the lock taken and change
// nothing. A holder that cannot be named is process 0.
std::optional<LockHolder> lock_holder() {
  if (::GetFileAttributesW(kLockFile) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (::RmStartSession(&session, 0, key) == ERROR_SUCCESS) {
    wchar_t full[MAX_PATH + 1];
    const DWORD length = ::GetFullPathNameW(kLockFile, MAX_PATH + 1, full, nullptr);
    LPCWSTR files[] = {full};
    UINT needed = 0;
    UINT count = 4;
    std::vector<RM_PROCESS_INFO> processes(count);
    DWORD reasons = 0;
    const bool listed =
        length > 0 && length <= MAX_PATH &&
        ::RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS &&
        ::RmGetList(session, &needed, &count, processes.data(), &reasons) == ERROR_SUCCESS;
    ::RmEndSession(session);
    if (listed && count > 0) {
      const DWORD pid = processes[0].Process.dwProcessId;
      const std::string program = program_name(pid);
      // The copy commands are cmd.exe's.
      return LockHolder{static_cast<long>(pid), program, program == "cmd" || program == "CMD"};
    }
  }
  Handle probe(::CreateFileW(kLockFile, FILE_READ_DATA, kSharedWithAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (probe.valid() || ::GetLastError() != ERROR_SHARING_VIOLATION) return std::nullopt;
  return LockHolder{};
}

}  // namespace zedero::platform
