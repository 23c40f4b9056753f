// run_quietly on Windows: the program writes to the standard handles, which are pointed at NUL
// and at a capture file for the run; what leaks is counted in handles.
#include <windows.h>

#include <filesystem>
#include <stdexcept>

#include "tests/faults/fault_support.h"

namespace zedero::testing {
namespace {

// Gives the process's current number of open handles, or -1 when the query fails.
long open_handles() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) return -1;
  return static_cast<long>(count);
}

}  // namespace

QuietRun run_quietly(const ScratchDir& dir) {
  // Counted before NUL and the capture file are opened; both are closed again before the second
  // count, so they cancel out.
  const long handles_before = open_handles();
  const HANDLE saved_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE saved_errors = ::GetStdHandle(STD_ERROR_HANDLE);
  HANDLE null_device = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  // Lies beside the scratch directory, not in it, so the run's own files stay unmixed; the process
  // id keeps concurrent processes apart.
  const std::wstring error_file =
      std::filesystem::path(dir.path() + "/../ze-dero-errors").wstring() +
      std::to_wstring(::GetCurrentProcessId());
  // Windows deletes the file once its last handle closes, so the text must be read back through
  // this handle first.
  HANDLE errors = ::CreateFileW(error_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (null_device == INVALID_HANDLE_VALUE || errors == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot redirect the run's output");
  }
  ::SetStdHandle(STD_OUTPUT_HANDLE, null_device);
  ::SetStdHandle(STD_ERROR_HANDLE, errors);
  QuietRun run;
  run.exit_status = run_in_process(dir.path());
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved_output);
  ::SetStdHandle(STD_ERROR_HANDLE, saved_errors);
  ::CloseHandle(null_device);
  ::SetFilePointer(errors, 0, nullptr, FILE_BEGIN);
  char buffer[4096];
  DWORD got = 0;
  // At end of file ReadFile succeeds with zero bytes, hence the second test: 5000 bytes arrive as
  // 4096, 904, then 0.
  while (::ReadFile(errors, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    run.errors.append(buffer, got);
  }
  ::CloseHandle(errors);
  // 120 handles before and 121 now give 1.
  run.leaked_descriptors = open_handles() - handles_before;
  return run;
}

}  // namespace zedero::testing
