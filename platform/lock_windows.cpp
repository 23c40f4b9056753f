// The directory lock: a lock file that no one else can open but to read while a run, or a copy
// command it started, holds it; and who holds it.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/calls_windows.h"
#include "platform/gate.h"
#include "platform/windows_text.h"
// After windows.h (calls_windows.h), which they need.
#include <restartmanager.h>
#include <tlhelp32.h>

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

// When `process` began, in the system's file time; 0 when it cannot tell.
std::uint64_t started_at(HANDLE process) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// When the running process `pid` began; nothing when none runs under that id.
std::optional<std::uint64_t> running_since(DWORD pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  DWORD status = 0;
  if (!process.valid() || !::GetExitCodeProcess(process.get(), &status) || status != STILL_ACTIVE) {
    return std::nullopt;
  }
  const std::uint64_t since = started_at(process.get());
  if (since == 0) return std::nullopt;
  return since;
}

// The record in the lock file: the id of the run's process and the moment it began. A process
// id alone could be another's by now; with the moment, the run is told from a later process
// under its id, and the processes it started from the older ones.
struct Record {
  DWORD pid = 0;
  std::uint64_t started = 0;
};

std::string record_text(const Record& record) {
  return std::to_string(record.pid) + " " + std::to_string(record.started) + "\r\n";
}

std::optional<Record> read_record() {
  Handle file(::CreateFileW(kLockFile, FILE_READ_DATA, kSharedWithAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return std::nullopt;
  char text[64];
  DWORD got = 0;
  if (!::ReadFile(file.get(), text, sizeof text - 1, &got, nullptr)) return std::nullopt;
  text[got] = '\0';
  unsigned long pid = 0;
  unsigned long long started = 0;
  char end = 0;
  if (std::sscanf(text, "%lu %llu%c", &pid, &started, &end) != 3 || end != '\r' || pid == 0 ||
      started == 0) {
    return std::nullopt;
  }
  return Record{static_cast<DWORD>(pid), started};
}

// Who the record names: the run itself while it runs; once it is gone, a copy command it started
// (the only processes it starts, each inheriting the lock) that still runs. Nothing when neither
// runs.
std::optional<LockHolder> recorded_holder() {
  const std::optional<Record> record = read_record();
  if (!record) return std::nullopt;
  const std::optional<std::uint64_t> now_under_its_id = running_since(record->pid);
  if (now_under_its_id == record->started) {
    return LockHolder{static_cast<long>(record->pid), program_name(record->pid), false};
  }
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != record->pid) continue;
    // Started by the run: after it began, and before a later process took its id, if one has.
    const std::optional<std::uint64_t> since = running_since(entry.th32ProcessID);
    if (!since || *since < record->started || (now_under_its_id && *since >= *now_under_its_id)) {
      continue;
    }
    return LockHolder{static_cast<long>(entry.th32ProcessID), program_name(entry.th32ProcessID),
                      true};
  }
  return std::nullopt;
}

}  // namespace

// The lock is the file ZE-DERO.LCK, opened sharing only reading, so that a second run's open of
// it fails (code 92) and anyone may read who holds it, and deleted by the system when the last
// handle on it closes: when this run and every copy command that inherited the handle are gone,
// however they ended. One that a crash of the machine leaves behind is opened and deleted by the
// next run like a fresh one. No run looks at that name otherwise, and dir does not show it
// (hidden). Unlike a lock on the directory itself, it needs the right to create a file there, even
// for a database in order. The lock file's open shares no writing: a share's server keeps every
// other client's run out.
bool lock_reaches_other_mounts() {
  return true;
}

DirectoryLock lock_directory(const char* /*record_lock_file*/) {
  gate(Call::kLock, "lock", ".");
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle lock(::CreateFileW(kLockFile, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                            &inheritable, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY |
                                FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!lock.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) throw lock_held(lock_holder(nullptr));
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
  // Who holds it (see recorded_holder). A record that cannot be written (no room left) costs only
  // the naming, not the lock: the holder is then found as where none is recorded.
  const std::string record =
      record_text(Record{::GetCurrentProcessId(), started_at(::GetCurrentProcess())});
  DWORD written = 0;
  const bool recorded = ::WriteFile(lock.get(), record.data(), static_cast<DWORD>(record.size()),
                                    &written, nullptr) &&
                        ::SetEndOfFile(lock.get());
  static_cast<void>(recorded);
  // Not _O_NOINHERIT: the handle stays inheritable, for the copy commands.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(lock.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) throw system_failure(errno, "lock", to_utf8(kLockFile));
  lock.release();
  return DirectoryLock(fd);
}

// Who has the lock file open. It shares only reading (see lock_directory): an open that does not
// share writing fails while anyone holds it, and shows otherwise that no one does. The holder is
// the one its record names (recorded_holder); where that names no one, the Restart Manager, which
// knows which processes have a file open (wine's names none ever). A holder that cannot be named
// is process 0. A run starting while the file is open here would find the lock taken and change
// nothing.
std::optional<LockHolder> lock_holder(const char* /*record_lock_file*/) {
  if (::GetFileAttributesW(kLockFile) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  {
    Handle probe(::CreateFileW(kLockFile, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (probe.valid() || ::GetLastError() != ERROR_SHARING_VIOLATION) return std::nullopt;
  }
  if (std::optional<LockHolder> holder = recorded_holder()) return holder;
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
  return LockHolder{};
}

}  // namespace zedero::platform
