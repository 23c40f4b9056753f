// Stands in for cmd.exe as %ComSpec% in the copy command's tests. What it does is chosen by
// ZE_DERO_STAND_IN:
//   stuck        starts itself again as "child" (both process ids written to the file named by
//                ZE_DERO_STAND_IN_PIDS), then waits: a command stuck before it touched the file,
//                with a process of its own
//   stuck-begun  writes "partial" over REVIEW.BVX first, then does as "stuck"
//   child        waits
//   flood        a first line and 300 kB more on its error output, then exit status 3
// It never waits more than 50 s, so that nothing of a failed test outlives it long.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main() {
  const char* chosen = std::getenv("ZE_DERO_STAND_IN");
  const std::string mode = chosen ? chosen : "";
  if (mode == "flood") {
    std::fputs("first line of the complaint\r\n", stderr);
    const std::string more(300000, 'y');
    std::fwrite(more.data(), 1, more.size(), stderr);
    std::fflush(stderr);
    return 3;
  }
  if (mode == "stuck" || mode == "stuck-begun") {
    if (mode == "stuck-begun") std::ofstream("REVIEW.BVX", std::ios::binary) << "partial";
    wchar_t self[MAX_PATH + 1];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return 20;
    ::SetEnvironmentVariableW(L"ZE_DERO_STAND_IN", L"child");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(self, nullptr, nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                          nullptr, &startup, &child)) {
      return 21;
    }
    const char* pids = std::getenv("ZE_DERO_STAND_IN_PIDS");
    if (pids) std::ofstream(pids) << ::GetCurrentProcessId() << " " << child.dwProcessId << "\n";
  }
  if (mode == "stuck" || mode == "stuck-begun" || mode == "child") {
    ::Sleep(50000);
    return 0;
  }
  return 22;
}
