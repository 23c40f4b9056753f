// The copy command: cmd.exe's copy, started without a console in a job object of its own, its
// error output read while it runs, waited for, stopped with all it started at its bound.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/calls_windows.h"
#include "platform/copy_command.h"
#include "platform/gate.h"
#include "platform/windows_text.h"

namespace zedero::platform {
namespace {

// How often a command's start is tried (see run_interpreter).
constexpr int kStartAttempts = 5;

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

// The target's size and last write time: a command that changed neither has not begun.
struct Footprint {
  ULONGLONG length = 0;
  FILETIME written{};
  bool operator==(const Footprint& other) const {
    return length == other.length && written.dwLowDateTime == other.written.dwLowDateTime &&
           written.dwHighDateTime == other.written.dwHighDateTime;
  }
};
Footprint footprint_of(int fd) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle_of(fd), &information)) return {};
  return {(ULONGLONG{information.nFileSizeHigh} << 32) | information.nFileSizeLow,
          information.ftLastWriteTime};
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

// The handles a command is started with: NUL for input and output, a pipe for its error
// output, and the directory lock. Only these reach it, whatever else may be inheritable.
class StartHandles {
 public:
  StartHandles(int lock_fd, const std::string& what) : null_device_(open_null(true)) {
    if (!null_device_.valid()) fail("open", "NUL");
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) fail("run", what);
    error_reader_.reset(read_end);
    error_writer_.reset(write_end);
    if (!::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) fail("run", what);
    handles_[0] = null_device_.get();
    handles_[1] = error_writer_.get();
    if (lock_fd >= 0) {
      handles_[count_] = handle_of(lock_fd);
      if (handles_[count_++] == INVALID_HANDLE_VALUE) throw system_failure(EBADF, "run", what);
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    memory_.reset(new char[size]);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.get());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      fail("run", what);
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                     count_ * sizeof(HANDLE), nullptr, nullptr)) {
      fail("run", what);
    }
    startup_.StartupInfo.cb = sizeof startup_;
    startup_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup_.StartupInfo.hStdInput = null_device_.get();
    startup_.StartupInfo.hStdOutput = null_device_.get();
    startup_.StartupInfo.hStdError = error_writer_.get();
    startup_.lpAttributeList = list_;
  }
  ~StartHandles() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  StartHandles(const StartHandles&) = delete;
  StartHandles& operator=(const StartHandles&) = delete;

  STARTUPINFOW* startup() { return &startup_.StartupInfo; }
  HANDLE take_error_reader() { return error_reader_.release(); }

 private:
  Handle null_device_;
  Handle error_reader_;
  Handle error_writer_;  // ours goes with these, so that the pipe ends when the command does
  HANDLE handles_[3] = {};
  DWORD count_ = 2;
  std::unique_ptr<char[]> memory_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  STARTUPINFOEXW startup_{};
};

using Clock = std::chrono::steady_clock;

}  // namespace

// A command started and not yet judged: its process, the job that holds it and whatever it
// starts, and our end of its error output, read while it runs.
class CopyCommand {
 public:
  Handle process;
  Handle job;  // nothing where the system gave none: then only the process itself is stopped
  Handle error_output;
  FirstLine first_line;
  std::optional<DWORD> exit_code;
  bool killed = false;
  std::chrono::milliseconds bound{};
  Clock::time_point deadline;
  int target = -1;
  Footprint target_before;

  // Reads what the pipe holds now, at most `limit` bytes, so that no read waits; closes our end
  // at its end.
  void read_available(DWORD limit) {
    char buffer[4096];
    DWORD taken = 0;
    while (error_output.valid() && taken < limit) {
      DWORD available = 0;
      if (!::PeekNamedPipe(error_output.get(), nullptr, 0, nullptr, &available, nullptr)) {
        error_output.reset();
        return;
      }
      if (available == 0) return;
      DWORD got = 0;
      if (!::ReadFile(error_output.get(), buffer, std::min<DWORD>(available, sizeof buffer), &got,
                      nullptr) ||
          got == 0) {
        error_output.reset();
        return;
      }
      first_line.take(buffer, got);
      taken += got;
    }
  }

  bool ended() {
    if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) fail("wait for", "cmd.exe");
    exit_code = code;
    read_available(1 << 20);
    error_output.reset();
    return true;
  }

  // Still running at the bound, or given up on: the job goes with all it holds, so that nothing
  // of the command holds the directory lock or writes a data file after the run gave up on it.
  void stop() noexcept {
    if (!(job.valid() && ::TerminateJobObject(job.get(), 1))) ::TerminateProcess(process.get(), 1);
    // A process being ended goes at once; a bound all the same, as for everything here.
    ::WaitForSingleObject(process.get(), 10000);
    DWORD code = 1;
    ::GetExitCodeProcess(process.get(), &code);
    exit_code = code;
    killed = true;
    error_output.reset();
  }
};

void StopCopy::operator()(CopyCommand* command) const noexcept {
  if (command->process.valid() && !command->exit_code) command->stop();
  delete command;
}

const char* const kCopyCommandName = "copy";

// The processes are waited for together; the pipes, which cannot be waited for, are looked at
// every few milliseconds, often enough that a command writing much never waits long on us.
void wait_for_copies(const std::vector<CopyCommand*>& commands) {
  constexpr auto kLookAgain = std::chrono::milliseconds(10);
  while (true) {
    std::vector<HANDLE> running;
    std::optional<Clock::time_point> next_deadline;
    const Clock::time_point now = Clock::now();
    for (CopyCommand* command : commands) {
      if (!command->exit_code && now >= command->deadline) command->stop();
      if (command->exit_code) continue;
      running.push_back(command->process.get());
      if (!next_deadline || command->deadline < *next_deadline) next_deadline = command->deadline;
    }
    if (running.empty()) return;
    const auto wait = std::min<std::chrono::milliseconds>(
        kLookAgain, std::chrono::ceil<std::chrono::milliseconds>(*next_deadline - now));
    if (::WaitForMultipleObjects(static_cast<DWORD>(running.size()), running.data(), FALSE,
                                 static_cast<DWORD>(wait.count())) == WAIT_FAILED) {
      fail("wait for", "cmd.exe");
    }
    for (CopyCommand* command : commands) {
      if (command->exit_code) continue;
      command->read_available(1 << 16);
      command->ended();
    }
  }
}

CopyOutcome outcome_of(const CopyCommand& command) {
  CopyOutcome outcome;
  outcome.status = static_cast<int>(command.exit_code.value_or(1));
  outcome.killed = command.killed;
  outcome.bound = command.bound;
  outcome.begun = !(footprint_of(command.target) == command.target_before);
  outcome.first_line = command.first_line.text();
  return outcome;
}

std::uint64_t copy_length(const CopyJob& job) {
  LARGE_INTEGER size{};
  return ::GetFileSizeEx(handle_of(job.from_fd), &size) ? static_cast<std::uint64_t>(size.QuadPart)
                                                        : 0;
}

namespace {

// A copy that cannot even be started is a failed copy, whatever the reason.
Failure not_started(const Failure& failure) {
  return Failure{code::kReplacement, "run", "cmd.exe", failure.system_error, failure.reason()};
}

// Starts `command` (what follows `cmd /d /c`) without a console: the Ctrl+C, Ctrl+Break or closed
// window meant for the run does not stop it half way. /d: no AutoRun command of the registry runs
// first. It goes into a job object at once, before cmd.exe has even loaded, so that whatever it
// starts goes with it. It is not started suspended: a run killed between a suspended start and
// its resumption would leave a command that never runs holding the lock.
void start_interpreter(CopyCommand& command, const std::wstring& line, int lock_fd) {
  const std::wstring interpreter = command_interpreter();
  std::wstring command_line = L"\"" + interpreter + L"\" /d /c " + line;
  StartHandles handles(lock_fd, "cmd.exe");
  command.job.reset(::CreateJobObjectW(nullptr, nullptr));
  PROCESS_INFORMATION process{};
  // wine, when it starts many programs at once, now and then gives up on one with
  // ERROR_INTERNAL_ERROR before anything of it ran; it is started again.
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(interpreter.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                         EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS, nullptr, nullptr,
                         handles.startup(), &process)) {
      break;
    }
    if (::GetLastError() != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
      fail("run", "cmd.exe");
    }
    ::Sleep(100);
  }
  command.process.reset(process.hProcess);
  ::CloseHandle(process.hThread);
  // Where the run is itself in a job that allows no other (before Windows 8), the process alone
  // is stopped at the bound.
  if (command.job.valid() && !::AssignProcessToJobObject(command.job.get(), process.hProcess)) {
    command.job.reset();
  }
  command.error_output.reset(handles.take_error_reader());
}

}  // namespace

// `copy /b` copies every byte, whatever cmd.exe's default (a copy in ASCII mode stops at a Ctrl-Z).
// The command is handed the names, not the files, as cmd.exe takes no others: the run holds both
// files open without sharing deletion, so neither name can be removed, renamed or replaced by
// another file until the command is done, and the names stand for the open files throughout.
RunningCopy start_copy(const CopyJob& job, const CopyStart& /*start*/, int lock_handle,
                       int /*record_lock_handle*/, std::chrono::milliseconds bound) {
  const std::string what = job.from_name + " to " + job.to_name;
  try {
    gate(Call::kRunCommand, "copy", what);
    if (handle_of(job.from_fd) == INVALID_HANDLE_VALUE ||
        handle_of(job.to_fd) == INVALID_HANDLE_VALUE) {
      throw system_failure(EBADF, "copy", what);
    }
  } catch (const Failure& failure) {
    throw not_started(failure);
  }
  if (!plain_name(job.from_name) || !plain_name(job.to_name)) {
    throw Failure{code::kReplacement, "copy", what, 0,
                  "a name the command interpreter cannot be handed safely"};
  }
  const std::wstring line = L"copy /b /y \"" + to_wide(job.from_name, "copy") + L"\" \"" +
                            to_wide(job.to_name, "copy") + L"\" >nul";
  RunningCopy command(new CopyCommand);
  command->bound = bound;
  command->target = job.to_fd;
  job.last_look();
  command->target_before = footprint_of(job.to_fd);
  try {
    start_interpreter(*command, line, lock_handle);
  } catch (const Failure& failure) {
    throw not_started(failure);
  }
  command->deadline = Clock::now() + bound;
  return command;
}

// cmd.exe inherits our environment as it is; its interpreter is found at each start.
CopyStart copy_start() {
  return {};
}

// The command interpreter the copies run, when it is there.
std::optional<Failure> why_copies_cannot_see_open_files() {
  return std::nullopt;
}

// cmd.exe takes no PATH for its copy: nothing is left out.
CopyPath copy_command_path() {
  const std::wstring interpreter = command_interpreter();
  const DWORD attributes = ::GetFileAttributesW(interpreter.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return {to_utf8(interpreter), {}};
}

}  // namespace zedero::platform
