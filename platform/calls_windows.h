// What the Windows forms of the system calls share: the failure from a Windows error, handles
// and the descriptors that stand for them, a file's status, and the sharing the run's opens
// grant.
//
// Descriptors: files are opened with CreateFileW and handed upwards as C runtime descriptors
// (_open_osfhandle), which lead back to the handle (_get_osfhandle); closing the descriptor
// closes the handle. Handles are not inheritable unless said otherwise, so a command started
// meanwhile gets none of them.
//
// Sharing: the database's files are opened sharing reading and writing but not deletion, so that
// while the run holds a file no other program can delete it or rename it, nor put another file
// under its name: the name stands for the open file as long as it is open.
//
// Names: the program's names are UTF-8 and become UTF-16 here (platform/windows_text.h); names
// on disk come back as UTF-8. The file system matches names without regard to case as well.
#pragma once

#include <windows.h>

#include <string>

#include "platform/descriptors.h"
#include "platform/failure.h"
#include "platform/system_calls.h"

namespace zedero::platform {

// Deleting and renaming need a sharing that the run never grants (see above).
inline constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE;
// For opens that only look, and must not be in anyone's way.
inline constexpr DWORD kSharedWithAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The failure of `operation` on `file` for the Windows error `error`: its errno counterpart, so
// that codes and messages are those of the POSIX form, with the system's own words where no errno
// says it.
Failure windows_failure(DWORD error, std::string operation, std::string file);
// The same from GetLastError.
[[noreturn]] void fail(const char* operation, const std::string& name);

// A handle closed on every way out.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

HANDLE handle_of(int fd);
// The descriptor for `handle`, which then owns it; `flags` as for _open_osfhandle.
int descriptor_for(Handle& handle, int flags, const char* operation, const std::string& name);

// Identity: the volume's serial number and the file's index on it. Windows has no permission
// bits: a file reads as 0644, or 0444 when it is read-only.
FileStatus status_from(HANDLE handle, const char* operation, const std::string& name);

// time_resolution for a volume of `drive_type` (GetDriveTypeW) whose file system is named
// `file_system` (GetVolumeInformationW: "NTFS", "FAT32", "exFAT"; empty when it says none).
std::int64_t time_resolution_on(UINT drive_type, const wchar_t* file_system);

// A handle on NUL, for reading and writing.
HANDLE open_null(bool inheritable);

}  // namespace zedero::platform
