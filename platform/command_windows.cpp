// The copy command: cmd.exe's copy, started without a console, waited for, its status checked.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>

#include "platform/calls_windows.h"
#include "platform/gate.h"
#include "platform/windows_text.h"

namespace zedero::platform {
namespace {

// How often a command's start is tried (see run_interpreter).
constexpr int kStartAttempts = 5;
// Longest first line kept from a command's error output.
constexpr std::size_t kLongestMessage = 200;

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

// `copy /b` copies every byte, whatever cmd.exe's default (a copy in ASCII mode stops at a Ctrl-Z).
// The command is handed the names, not the files, as cmd.exe takes no others: the run holds both
// files open without sharing deletion, so neither name can be removed, renamed or replaced by
// another file until the command is done, and the names stand for the open files throughout.
void copy_file(int from_fd, const std::string& from_name, int to_fd, const std::string& to_name,
               const DirectoryLock& lock, const std::function<void()>& last_look) {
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
    result = run_interpreter(command, lock.handle_, "cmd.exe");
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

// The command interpreter the copies run, when it is there.
std::optional<Failure> why_copies_cannot_see_open_files() {
  return std::nullopt;
}

std::vector<std::string> copy_path_left_out() {
  return {};
}

std::optional<std::string> copy_command_path() {
  const std::wstring interpreter = command_interpreter();
  const DWORD attributes = ::GetFileAttributesW(interpreter.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::nullopt;
  }
  return to_utf8(interpreter);
}

}  // namespace zedero::platform
