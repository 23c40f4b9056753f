// Opening, reading, writing, flushing and closing a file, and its status.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

#include "platform/calls_windows.h"
#include "platform/file_names.h"
#include "platform/gate.h"
#include "platform/windows_text.h"

namespace zedero::platform {
namespace {

Failure not_a_file(const char* operation, const std::string& name, FileKind kind) {
  Failure failure = system_failure(EISDIR, operation, name);
  failure.code = code::kPathAccess;
  failure.detail = std::string("not a regular file (") + kind_name(kind) + ")";
  return failure;
}

// What a name that cannot be opened as a file is, when it is there at all: a directory cannot be
// opened as a file, which the system reports as access denied.
std::optional<FileKind> kind_by_name(const std::wstring& name) {
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDirectory;
  return FileKind::kRegular;
}

// Opens an existing regular file; a link is not followed but refused, like anything else that is
// not a regular file.
int open_regular(const std::string& name, DWORD access, int flags) {
  gate(Call::kOpen, "open", name);
  const std::wstring wide = to_wide(name, "open");
  Handle file(::CreateFileW(wide.c_str(), access, kShared, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      auto kind = kind_by_name(wide);
      if (kind && *kind != FileKind::kRegular) throw not_a_file("open", name, *kind);
    }
    throw windows_failure(error, "open", name);
  }
  const FileStatus status = status_from(file.get(), "open", name);
  if (status.kind != FileKind::kRegular) throw not_a_file("open", name, status.kind);
  // Written in place, a file with a second name would change under that name too.
  if ((access & GENERIC_WRITE) != 0 && status.links > 1) throw second_name(name, status.links);
  return descriptor_for(file, flags, "open", name);
}

// A new file that must not exist yet. FILE_FLAG_OPEN_REPARSE_POINT: a link already under the
// name counts as existing, rather than having its target created.
int create(const std::string& name) {
  gate(Call::kOpen, "create", name);
  const std::wstring wide = to_wide(name, "create");
  Handle file(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShared, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!file.valid()) fail("create", name);
  const int fd = descriptor_for(file, 0, "create", name);
  observe(EffectKind::kCreate, name);
  return fd;
}

}  // namespace

int open_existing(const std::string& name) {
  return open_regular(name, GENERIC_READ | GENERIC_WRITE, 0);
}

int open_existing_for_reading(const std::string& name) {
  return open_regular(name, GENERIC_READ, _O_RDONLY);
}

int open_for_reading(const std::string& name) {
  // Shares everything, so as to be in no one's way; opens a directory or a link itself too, for
  // the caller to see what it is.
  gate(Call::kOpen, "open", name);
  const std::wstring wide = to_wide(name, "open");
  Handle file(::CreateFileW(wide.c_str(), GENERIC_READ, kSharedWithAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) fail("open", name);
  return descriptor_for(file, _O_RDONLY, "open", name);
}

int reopen_for_writing(int fd, const std::string& name) {
  gate(Call::kOpen, "open", name);
  Handle file(::ReOpenFile(handle_of(fd), GENERIC_READ | GENERIC_WRITE, kShared, 0));
  if (!file.valid()) fail("open", name);
  return descriptor_for(file, 0, "open", name);
}

// Opening for writing changes nothing here: the open itself is the surest answer.
void check_may_write(const std::string& name) {
  close(open_regular(name, GENERIC_READ | GENERIC_WRITE, 0), name);
}

// Windows has no owner-only mode to start a file with: a new file takes the access control list
// its folder hands down, the same list the data files beside it have from that folder, so nothing
// the run creates is more open than the data files unless someone gave those a list of their own.
int create_private(const std::string& name) {
  return create(name);
}

int create_new(const std::string& name, const Audience&) {
  return create(name);
}

std::size_t read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset,
                    const std::string& name) {
  gate(Call::kRead, "read", name);
  const HANDLE handle = handle_of(fd);
  std::size_t done = 0;
  while (done < size) {
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size - done, 1 << 30));
    const std::uint64_t at = offset + done;
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(handle, buffer + done, wanted, &got, &position)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      fail("read", name);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

void write_at(int fd, const char* buffer, std::size_t size, std::uint64_t offset,
              const std::string& name) {
  const Fault fault = gate(Call::kWrite, "write", name);
  // A short write puts down half and then fails as the disk would.
  const std::size_t wanted = fault.short_write ? size / 2 : size;
  const HANDLE handle = handle_of(fd);
  std::size_t done = 0;
  while (done < wanted) {
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(wanted - done, 1 << 30));
    const std::uint64_t at = offset + done;
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD put = 0;
    if (!::WriteFile(handle, buffer + done, piece, &put, &position)) fail("write", name);
    if (put == 0) throw system_failure(ENOSPC, "write", name);
    done += put;
  }
  observe(EffectKind::kWrite, name, offset, std::string_view(buffer, done));
  if (fault.short_write) throw system_failure(fault.error_number, "write", name);
}

void truncate_file(int fd, std::uint64_t length, const std::string& name) {
  gate(Call::kWrite, "truncate", name);
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end)) {
    fail("truncate", name);
  }
  observe(EffectKind::kTruncate, name, length);
}

void sync(int fd, const std::string& name) {
  gate(Call::kSync, "sync", name);
  if (!::FlushFileBuffers(handle_of(fd))) fail("sync", name);
  observe(EffectKind::kSync, name);
}

void close(int fd, const std::string& name) {
  try {
    gate(Call::kClose, "close", name);
  } catch (...) {
    ::_close(fd);  // the caller has let go of the descriptor either way
    throw;
  }
  if (::_close(fd) != 0) throw system_failure(errno, "close", name);
}

void close_quietly(int fd) {
  ::_close(fd);
}

FileStatus status_of(int fd, const std::string& name) {
  gate(Call::kStatus, "status of", name);
  return status_from(handle_of(fd), "status of", name);
}

}  // namespace zedero::platform
