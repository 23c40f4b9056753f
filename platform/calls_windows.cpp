#include "platform/calls_windows.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>

#include "platform/windows_text.h"

namespace zedero::platform {
namespace {

// Not in every SDK's headers.
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

// The errno that says the same as a Windows error, so that failure codes and messages are those
// of the POSIX form.
int errno_for(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_DELETE_PENDING:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kErrorDiskQuotaExceeded:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

// The system's own sentence for `error`, without the line break it ends with.
std::string message_for(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) message = to_utf8(std::wstring_view(text, length));
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "Windows error " + std::to_string(error);
  return message;
}

std::uint64_t combined(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

// FILETIME counts 100 ns from 1601; the status counts seconds and nanoseconds from 1970.
void set_time(const FILETIME& time, std::int64_t& seconds, std::int64_t& nanoseconds) {
  constexpr std::int64_t kTicksTo1970 = 116444736000000000;
  constexpr std::int64_t kTicksPerSecond = 10000000;
  const std::int64_t ticks =
      static_cast<std::int64_t>(combined(time.dwHighDateTime, time.dwLowDateTime)) - kTicksTo1970;
  seconds = ticks / kTicksPerSecond;
  std::int64_t rest = ticks % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  nanoseconds = rest * 100;
}

FileKind kind_of(HANDLE handle, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Symbolic links and junctions stand for another name; other reparse points (a cloud
    // placeholder, a deduplicated file) are refused too, being no plain file either.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
        !IsReparseTagNameSurrogate(tag.ReparseTag)) {
      return FileKind::kOther;
    }
    return FileKind::kLink;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDirectory;
  switch (::GetFileType(handle)) {
    case FILE_TYPE_DISK:
      return FileKind::kRegular;
    case FILE_TYPE_CHAR:
      return FileKind::kDevice;
    case FILE_TYPE_PIPE:
      return FileKind::kFifo;
    default:
      return FileKind::kOther;
  }
}

}  // namespace

Failure windows_failure(DWORD error, std::string operation, std::string file) {
  Failure failure = system_failure(errno_for(error), std::move(operation), std::move(file));
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
    failure.detail = "in use by another program";
  } else if (failure.system_error == EIO) {
    // No errno says it: the system's words are better than "Input/output error".
    failure.detail = message_for(error);
  }
  return failure;
}

void fail(const char* operation, const std::string& name) {
  throw windows_failure(::GetLastError(), operation, name);
}

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

int descriptor_for(Handle& handle, int flags, const char* operation, const std::string& name) {
  const int fd =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) throw system_failure(errno, operation, name);
  handle.release();
  return fd;
}

// On ReFS the index is the lower half of a longer one.
FileStatus status_from(HANDLE handle, const char* operation, const std::string& name) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) fail(operation, name);
  FileStatus status;
  status.kind = kind_of(handle, info.dwFileAttributes);
  status.device = info.dwVolumeSerialNumber;
  status.inode = combined(info.nFileIndexHigh, info.nFileIndexLow);
  status.length = combined(info.nFileSizeHigh, info.nFileSizeLow);
  set_time(info.ftLastWriteTime, status.modified_seconds, status.modified_nanoseconds);
  // The change time, which every write and every change of attributes moves. Unlike POSIX's, a
  // program with the right to change a file's attributes could set it back.
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    fail(operation, name);
  }
  FILETIME changed{};
  changed.dwLowDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart);
  changed.dwHighDateTime =
      static_cast<DWORD>(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart) >> 32);
  set_time(changed, status.changed_seconds, status.changed_nanoseconds);
  status.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  if (status.kind == FileKind::kDirectory) status.mode |= 0111;
  status.links = info.nNumberOfLinks;
  status.owner = 0;  // see effective_user
  return status;
}

HANDLE open_null(bool inheritable) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, inheritable ? TRUE : FALSE};
  return ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, kShared, &attributes, OPEN_EXISTING, 0,
                       nullptr);
}

}  // namespace zedero::platform
