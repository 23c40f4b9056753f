// Scratch directories and program runs on Windows (tests/support/scratch.h). Nothing can run in
// a child between its creation and the program's start, so a test with a child hook is a POSIX
// test; it fails here at once rather than run without its hook.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "run/run_driver.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace fs = std::filesystem;

namespace {

// The drive the tests started on. The cross build names its programs by POSIX paths
// (/work/build/ze-dero.exe), which Windows reads as paths on the current drive; the scratch
// directories, where the current directory may be at the time, are on another.
const fs::path& start_root() {
  static const fs::path root = fs::current_path().root_name();
  return root;
}
// Taken before any test moves elsewhere.
[[maybe_unused]] const fs::path& initial_root = start_root();

// The tests' strings are UTF-8; std::filesystem would read them in the ANSI code page.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), needed);
  return result;
}

std::wstring program_path(const std::string& program) {
  fs::path path(wide(program));
  if (!path.has_root_name()) path = start_root() / path;
  return path.make_preferred().wstring();
}

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// A file for a child's output, gone once closed.
HANDLE capture_file() {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  wchar_t directory[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  if (::GetTempPathW(MAX_PATH + 1, directory) == 0 ||
      ::GetTempFileNameW(directory, L"zdo", 0, name) == 0) {
    throw std::runtime_error("cannot name a capture file");
  }
  HANDLE file = ::CreateFileW(
      name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open a capture file");
  return file;
}

std::string read_back(HANDLE file) {
  std::string text;
  if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return text;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    text.append(buffer, got);
  return text;
}

}  // namespace

ScratchDir::ScratchDir() {
  std::random_device seed;
  std::mt19937_64 random(seed() ^ (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32) ^
                         ::GetTickCount64());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    const fs::path candidate = fs::temp_directory_path() / (std::string("ze-dero-test-") + suffix);
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch directory");
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

RunResult run_program_in(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& directory, const std::function<void()>& in_child) {
  if (in_child) throw std::logic_error("a hook in the child needs POSIX");
  const std::wstring application = program_path(program);
  std::wstring command_line = quoted(application);
  for (const std::string& argument : arguments) {
    command_line += L" " + quoted(wide(argument));
  }
  const std::wstring working_directory = wide(directory);

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr);
  HANDLE output = capture_file();
  HANDLE errors = capture_file();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = errors;
  PROCESS_INFORMATION process{};
  // Under wine, a start may time out when many programs start at once (ERROR_INTERNAL_ERROR):
  // nothing has run then, and it is tried again.
  BOOL started = FALSE;
  DWORD start_error = 0;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    started = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, working_directory.c_str(), &startup, &process);
    start_error = started ? 0 : ::GetLastError();
    if (start_error != ERROR_INTERNAL_ERROR) break;
    ::Sleep(100);
  }
  ::CloseHandle(input);
  RunResult result;
  if (started) {
    ::CloseHandle(process.hThread);
    // No test leaves a run going longer than 60 s: one still running then fails the test.
    if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << program << " was still running after 60 s; ended";
      ::TerminateProcess(process.hProcess, 255);
      ::WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    result.exit_status = static_cast<int>(code);
    result.output = read_back(output);
    result.errors = read_back(errors);
  }
  ::CloseHandle(output);
  ::CloseHandle(errors);
  if (!started) {
    throw std::runtime_error("cannot start " + program + " (error " + std::to_string(start_error) +
                             ")");
  }
  return result;
}

int run_in_process(const std::string& directory) {
  fs::path previous = fs::current_path();
  fs::current_path(directory);
  int status = run_program();
  fs::current_path(previous);
  return status;
}

}  // namespace zedero::testing
