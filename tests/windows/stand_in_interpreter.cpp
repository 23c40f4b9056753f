// Stands in for cmd.exe as %ComSpec% in the copy command's tests. What it does is chosen by
// ZE_DERO_STAND_IN:
//   stuck        starts itself again as "child" (both process ids written to the file named by
//                ZE_DERO_STAND_IN_PIDS), then waits: a command stuck before it touched the file,
//                with a process of its own
//   stuck-begun  writes "partial" over REVIEW.BVX first, then does as "stuck"
//   child        waits
//   flood        a first line and 300 kB more on its error output, then exit status 3
//   kill-run     a copy command that outlives its run: writes its process id to the file named
//                by ZE_DERO_STAND_IN_PIDS, ends the run that started it dead (status 137), then
//                waits until the file ZE_DERO_RELEASE exists and ends with status 1, having
//                copied nothing, holding the lock the run handed it meanwhile. The run starts its
//                three copies at once: only the first to make that file does so; the others end
//                at once with status 1, copying nothing.
// It never waits more than 60 s, so that nothing of a failed test outlives it long.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

int flood() {
  std::fputs("first line of the complaint\r\n", stderr);
  const std::string more(300000, 'y');
  std::fwrite(more.data(), 1, more.size(), stderr);
  std::fflush(stderr);
  return 3;
}

// Starts itself again as "child", noting both process ids, and waits.
int stuck() {
  wchar_t self[MAX_PATH + 1];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return 20;
  ::SetEnvironmentVariableW(L"ZE_DERO_STAND_IN", L"child");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(self, nullptr, nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                        &startup, &child)) {
    return 21;
  }
  const std::string pids = variable("ZE_DERO_STAND_IN_PIDS");
  if (!pids.empty()) {
    std::ofstream(pids) << ::GetCurrentProcessId() << " " << child.dwProcessId << "\n";
  }
  ::Sleep(50000);
  return 0;
}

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

int kill_run() {
  const std::string pid_file = variable("ZE_DERO_STAND_IN_PIDS");
  const std::string release = variable("ZE_DERO_RELEASE");
  if (pid_file.empty() || release.empty()) return 2;
  HANDLE first = ::CreateFileA(pid_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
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

}  // namespace

int main() {
  const std::string mode = variable("ZE_DERO_STAND_IN");
  if (mode == "flood") return flood();
  if (mode == "kill-run") return kill_run();
  if (mode == "stuck-begun") std::ofstream("REVIEW.BVX", std::ios::binary) << "partial";
  if (mode == "stuck" || mode == "stuck-begun") return stuck();
  if (mode == "child") {
    ::Sleep(50000);
    return 0;
  }
  return 22;
}
