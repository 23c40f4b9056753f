// Opening a file, and the Windows calls that read, write, flush and close it (descriptors.h),
// and its status.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

#include "platform/calls_windows.h"
#include "platform/descriptors.h"
#include "platform/file_names.h"
#include "platform/gate.h"
#include "platform/windows_text.h"

namespace zedero::platform {
namespace {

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

namespace {

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

}  // namespace

std::size_t read_some(int fd, char* buffer, std::size_t size, std::uint64_t offset,
                      const std::string& name) {
  const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 30));
  OVERLAPPED position = at_offset(offset);
  DWORD got = 0;
  if (!::ReadFile(handle_of(fd), buffer, wanted, &got, &position)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    fail("read", name);
  }
  return got;
}

std::size_t write_some(int fd, const char* buffer, std::size_t size, std::uint64_t offset,
                       const std::string& name) {
  const auto piece = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 30));
  OVERLAPPED position = at_offset(offset);
  DWORD put = 0;
  if (!::WriteFile(handle_of(fd), buffer, piece, &put, &position)) fail("write", name);
  return put;
}

void cut_to(int fd, std::uint64_t length, const std::string& name) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end)) {
    fail("truncate", name);
  }
}

void flush_to_disk(int fd, const std::string& name) {
  if (!::FlushFileBuffers(handle_of(fd))) fail("sync", name);
}

// Windows has no call that begins a write-out without waiting for it.
void start_writing_out(int) {}

void close_descriptor(int fd, const std::string& name) {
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
