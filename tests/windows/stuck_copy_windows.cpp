// A copy command that never copies, and outlives its run: started by ze-dero in place of the
// command interpreter (through %ComSpec%), it writes its process id to the file
// ZE_DERO_STUCK_PID, ends the run that started it dead (status 137), then waits until the file
// ZE_DERO_RELEASE exists (60 s at most) and ends with status 1, having copied nothing. Meanwhile
// it holds the lock the run handed it. The run starts its three copies at once: only the first to
// make ZE_DERO_STUCK_PID does so; the others end at once with status 1, copying nothing.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

DWORD parent_of(DWORD pid) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) parent = entry.th32ParentProcessID;
  }
  ::CloseHandle(snapshot);
  return parent;
}

}  // namespace

int main() {
  const char* pid_file = std::getenv("ZE_DERO_STUCK_PID");
  const char* release = std::getenv("ZE_DERO_RELEASE");
  if (pid_file == nullptr || release == nullptr) return 2;
  HANDLE first = ::CreateFileA(pid_file, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (first == INVALID_HANDLE_VALUE) return 1;
  ::CloseHandle(first);
  std::ofstream(pid_file) << ::GetCurrentProcessId() << "\n";
  HANDLE run =
      ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, parent_of(::GetCurrentProcessId()));
  if (run == nullptr) return 3;
  ::TerminateProcess(run, 137);
  ::WaitForSingleObject(run, 10000);
  ::CloseHandle(run);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ignored;
  while (!std::filesystem::exists(release, ignored) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 1;
}
