// The system calls on Windows, with the promises of the POSIX form (platform/system_calls.h).
//
// Descriptors: files are opened with CreateFileW and handed upwards as C runtime descriptors
// (_open_osfhandle), which lead back to the handle (_get_osfhandle); closing the descriptor closes
// the handle. Handles are not inheritable unless said otherwise, so a command started meanwhile
// gets none of them.
//
// Sharing: the database's files are opened sharing reading and writing but not deletion, so that
// while the run holds a file no other program can delete it or rename it, nor put another file
// under its name: the name stands for the open file as long as it is open.
//
// Names: the program's names are UTF-8 and become UTF-16 here; names on disk come back as UTF-8.
// Names are matched without regard to case by the file system itself as well.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>

#include "platform/failure.h"
#include "platform/interrupts.h"
#include "platform/system_calls.h"
#include "platform/windows_text.h"

namespace zedero::platform {
namespace {

// Deleting and renaming need a sharing that the run never grants (see above).
constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE;
// For opens that only look, and must not be in anyone's way.
constexpr DWORD kSharedWithAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The one-run-at-a-time lock; none of the database's names, and hidden from dir.
constexpr wchar_t kLockFile[] = L"ZE-DERO.LCK";
// How often a command's start is tried (see run_interpreter).
constexpr int kStartAttempts = 5;
// Longest first line kept from a command's error output.
constexpr std::size_t kLongestMessage = 200;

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

[[noreturn]] void fail(const char* operation, const std::string& name) {
  throw windows_failure(::GetLastError(), operation, name);
}

// Checks for an interrupt and asks the fault seam before a call; throws when either says so.
Fault gate(Call call, const char* operation, const std::string& name) {
  check_interrupt();
  Fault fault = injected_fault(call);
  if (fault.error_number != 0 && !fault.short_write) {
    throw system_failure(fault.error_number, operation, name);
  }
  return fault;
}

// Closed on every way out.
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

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// The descriptor for `handle`, which it then owns.
int descriptor_for(Handle& handle, int flags, const char* operation, const std::string& name) {
  const int fd =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) throw system_failure(errno, operation, name);
  handle.release();
  return fd;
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

// Identity: the volume's serial number and the file's index on it, which together name one file
// for as long as it exists (on ReFS the index is the lower half of a longer one). Windows has no
// permission bits: a file reads as 0644, or 0444 when it is read-only.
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

// An inheritable handle on NUL, for a command's input and output.
HANDLE open_null(bool inheritable) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, inheritable ? TRUE : FALSE};
  return ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, kShared, &attributes, OPEN_EXISTING, 0,
                       nullptr);
}

bool is_absolute(const std::wstring& path) {
  // C:\... or \\server\share\...
  return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
         (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\');
}

// The command interpreter: %ComSpec% when it names one by an absolute path (a relative one would
// be looked for in the database's directory), else cmd.exe in the system directory.
std::wstring command_interpreter() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = ::GetEnvironmentVariableW(L"ComSpec", buffer, MAX_PATH + 1);
  if (length > 0 && length <= MAX_PATH) {
    std::wstring comspec(buffer, length);
    if (is_absolute(comspec)) return comspec;
  }
  length = ::GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
  return std::wstring(buffer, length) + L"\\cmd.exe";
}

struct CommandResult {
  DWORD exit_code = 0;
  std::string first_error_line;  // of what the command wrote on its error output
};

// Runs `command` (what follows `cmd /d /c`) and waits for it. Its input and output are NUL, its
// error output is read for its first line. It has no console: the Ctrl+C, Ctrl+Break or closed
// window meant for the run does not stop it half way. `inherited_fd`, when not -1, is the one
// handle of the run it inherits (the directory lock, so that a command outliving us still holds
// it). /d: no AutoRun command of the registry runs first.
CommandResult run_interpreter(const std::wstring& command, int inherited_fd,
                              const std::string& what) {
  const std::wstring interpreter = command_interpreter();
  std::wstring command_line = L"\"" + interpreter + L"\" /d /c " + command;

  Handle null_device(open_null(true));
  if (!null_device.valid()) fail("open", "NUL");
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) fail("run", what);
  Handle error_reader(read_end);
  Handle error_writer(write_end);
  if (!::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) fail("run", what);

  // Only these handles reach the command, whatever else may be inheritable.
  HANDLE inherited[3] = {null_device.get(), error_writer.get(), nullptr};
  DWORD inherited_count = 2;
  if (inherited_fd >= 0) {
    HANDLE lock = handle_of(inherited_fd);
    if (lock == INVALID_HANDLE_VALUE) throw system_failure(EBADF, "run", what);
    inherited[inherited_count++] = lock;
  }
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::unique_ptr<char[]> list_memory(new char[list_size]);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.get());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) fail("run", what);
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, void (*)(LPPROC_THREAD_ATTRIBUTE_LIST)> list_guard(
      list, ::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
    fail("run", what);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device.get();
  startup.StartupInfo.hStdOutput = null_device.get();
  startup.StartupInfo.hStdError = error_writer.get();
  startup.lpAttributeList = list;
  PROCESS_INFORMATION process{};
  // wine, when it starts many programs at once, now and then gives up on one with
  // ERROR_INTERNAL_ERROR before anything of it ran; it is started again.
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(interpreter.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                         EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS, nullptr, nullptr,
                         &startup.StartupInfo, &process)) {
      break;
    }
    if (::GetLastError() != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) fail("run", what);
    ::Sleep(100);
  }
  Handle process_handle(process.hProcess);
  ::CloseHandle(process.hThread);
  // Ours closed, the pipe ends when the command does.
  error_writer.reset();
  null_device.reset();

  std::string errors;
  char buffer[512];
  DWORD got = 0;
  while (::ReadFile(error_reader.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    if (errors.size() < kLongestMessage) errors.append(buffer, got);
  }
  if (::WaitForSingleObject(process_handle.get(), INFINITE) != WAIT_OBJECT_0) {
    fail("wait for", what);
  }
  CommandResult result;
  if (!::GetExitCodeProcess(process_handle.get(), &result.exit_code)) fail("wait for", what);
  const std::size_t line_end = errors.find_first_of("\r\n");
  result.first_error_line = errors.substr(0, std::min(line_end, kLongestMessage));
  return result;
}

// The database's names are plain: letters, digits, '.', '-' and '_'. Anything else would have to
// be quoted for cmd.exe, whose quoting does not cover every character (% and ! expand even
// between quotes).
bool plain_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

}  // namespace

const char* call_name(Call call) {
  switch (call) {
    case Call::kOpen:
      return "open";
    case Call::kRead:
      return "read";
    case Call::kWrite:
      return "write";
    case Call::kSync:
      return "sync";
    case Call::kClose:
      return "close";
    case Call::kStatus:
      return "status";
    case Call::kDelete:
      return "delete";
    case Call::kScanDirectory:
      return "scan";
    case Call::kRunCommand:
      return "command";
    case Call::kConsole:
      return "console";
    case Call::kLock:
      return "lock";
    case Call::kMode:
      return "mode";
  }
  return "?";
}

const char* kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::kRegular:
      return "a regular file";
    case FileKind::kDirectory:
      return "a directory";
    case FileKind::kFifo:
      return "a FIFO";
    case FileKind::kLink:
      return "a symbolic link";
    case FileKind::kDevice:
      return "a device";
    case FileKind::kSocket:
      return "a socket";
    case FileKind::kOther:
      break;
  }
  return "an unknown kind of file";
}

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

// Windows has no owner-only mode to start a file with: a new file takes the access control list
// its folder hands down, the same list the data files beside it have from that folder, so nothing
// the run creates is more open than the data files unless someone gave those a list of their own.
int create_private(const std::string& name) {
  return create(name);
}

int create_new(const std::string& name, unsigned) {
  return create(name);
}

// Nothing to do: see create_private. The read-only attribute is left alone, since a file the run
// writes must stay writable.
void change_mode(int, unsigned, const std::string& name) {
  gate(Call::kMode, "set the mode of", name);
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

void open_standard_descriptors() {
  // A program started without them (from a service, say) writes to NUL instead of failing.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE present = ::GetStdHandle(which);
    if (present != nullptr && present != INVALID_HANDLE_VALUE) continue;
    const HANDLE null_device = open_null(false);
    if (null_device == INVALID_HANDLE_VALUE) fail("open", "NUL");
    if (!::SetStdHandle(which, null_device)) {
      ::CloseHandle(null_device);
      fail("open standard descriptor", "NUL");
    }
  }
}

// What status_of reports for a file the run creates (see create_private).
unsigned creation_mode() {
  return 0644;
}

void change_directory(const std::string& directory) {
  gate(Call::kOpen, "open directory", directory);
  const std::wstring wide = to_wide(directory, "open directory");
  if (!::SetCurrentDirectoryW(wide.c_str())) fail("open directory", directory);
}

// The lock is the file ZE-DERO.LCK, opened with no sharing at all, so that a second run's open
// of it fails (code 92), and deleted by the system when the last handle on it closes: when this
// run and every copy command that inherited the handle are gone, however they ended. One that a
// crash of the machine leaves behind is opened and deleted by the next run like a fresh one. No
// run looks at that name otherwise. It is hidden from dir.
int lock_directory() {
  gate(Call::kLock, "lock", ".");
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle lock(::CreateFileW(kLockFile, GENERIC_READ | DELETE, 0, &inheritable, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY |
                                FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!lock.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      throw Failure{code::kLocked, "lock", "the directory", 0,
                    "another ze-dero run is working in it; nothing was changed"};
    }
    throw windows_failure(error, "lock", to_utf8(kLockFile));
  }
  // Not _O_NOINHERIT: the handle stays inheritable for the copy commands.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(lock.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) throw system_failure(errno, "lock", to_utf8(kLockFile));
  lock.release();
  return fd;
}

// `copy /b` copies every byte (without /b it would stop at a Ctrl-Z). The command is handed the
// names, not the files, as cmd.exe takes no others: the run holds both files open without
// sharing deletion, so neither name can be removed, renamed or replaced by another file until the
// command is done, and the names stand for the open files throughout.
void copy_file(int from_fd, const std::string& from_name, int to_fd, const std::string& to_name,
               int lock_fd, const std::function<void()>& last_look) {
  const std::string what = from_name + " to " + to_name;
  // A copy that cannot even be started is a failed copy, whatever the reason.
  auto not_started = [](const Failure& failure) {
    return Failure{code::kReplacement, "run", "cmd.exe", failure.system_error, failure.reason()};
  };
  try {
    gate(Call::kRunCommand, "copy", what);
    if (handle_of(from_fd) == INVALID_HANDLE_VALUE || handle_of(to_fd) == INVALID_HANDLE_VALUE) {
      throw system_failure(EBADF, "copy", what);
    }
  } catch (const Failure& failure) {
    throw not_started(failure);
  }
  if (!plain_name(from_name) || !plain_name(to_name)) {
    throw Failure{code::kReplacement, "copy", what, 0,
                  "a name the command interpreter cannot be handed safely"};
  }
  const std::wstring command = L"copy /b /y \"" + to_wide(from_name, "copy") + L"\" \"" +
                               to_wide(to_name, "copy") + L"\" >nul";
  last_look();
  CommandResult result;
  try {
    result = run_interpreter(command, lock_fd, "cmd.exe");
  } catch (const Failure& failure) {
    throw not_started(failure);
  }
  if (result.exit_code != 0) {
    std::string text = "copy failed with status " + std::to_string(result.exit_code);
    if (!result.first_error_line.empty()) text += ": " + result.first_error_line;
    throw Failure{code::kReplacement, "copy", what, 0, text};
  }
  // Described as the POSIX form describes its copy, so that both record the same effect.
  observe(EffectKind::kCommand, "exec cp '" + from_name + "' '" + to_name + "'");
}

// Windows knows its users by security identifiers, not numbers, and a file's owner is no test of
// who may write in the folder (its access control list decides): every file counts as the run's
// own.
std::uint64_t effective_user() {
  return 0;
}

bool console_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

namespace {

// UTF-8 to UTF-16 for the console, with U+FFFD for what is not UTF-8 (a title's DOS bytes).
std::wstring for_console(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const int length = static_cast<int>(text.size());
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), needed);
  return wide;
}

// Writes all of `text` on the standard handle `which`: as characters on a console, as the bytes
// themselves on a file or pipe. Returns the error, 0 when it all went.
DWORD write_all(DWORD which, std::string_view text) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    const std::wstring wide = for_console(text);
    std::size_t done = 0;
    while (done < wide.size()) {
      DWORD put = 0;
      const auto piece = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      if (!::WriteConsoleW(handle, wide.data() + done, piece, &put, nullptr)) {
        return ::GetLastError();
      }
      if (put == 0) return ERROR_WRITE_FAULT;
      done += put;
    }
    return 0;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD put = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 30));
    if (!::WriteFile(handle, text.data() + done, piece, &put, nullptr)) return ::GetLastError();
    if (put == 0) return ERROR_WRITE_FAULT;
    done += put;
  }
  return 0;
}

}  // namespace

void write_console(std::string_view text) {
  // No interrupt check here: the next call that matters sees it.
  if (injected_fault(Call::kConsole).error_number != 0) return;
  write_all(STD_OUTPUT_HANDLE, text);
}

void write_output(std::string_view text) {
  gate(Call::kConsole, "write", "standard output");
  // A reader that went away reports a broken pipe, as on POSIX.
  const DWORD error = write_all(STD_OUTPUT_HANDLE, text);
  if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
    throw system_failure(EPIPE, "write", "standard output");
  }
  if (error != 0) throw windows_failure(error, "write", "standard output");
}

void write_error_output(std::string_view text) {
  write_all(STD_ERROR_HANDLE, text);
}

}  // namespace zedero::platform
