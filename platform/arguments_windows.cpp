// argv on Windows holds the arguments in the ANSI code page, where characters outside it are
// lost; the wide command line has them all.
#include <windows.h>

#include "platform/arguments.h"
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/windows_text.h"

namespace zedero::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv + (argc > 0 ? 1 : 0), argv + argc};
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(to_utf8(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

bool asks_for_help(std::string_view argument) {
  return argument == "-h" || argument == "--help" || argument == "/?";
}

// The zip holds README.md, not the manual pages.
std::string_view documentation() {
  return "README.md beside ze-dero.exe, under Windows";
}

std::string_view recovery_documentation() {
  return "Recovery and Windows in README.md";
}

std::string command_to_end(long pid) {
  return "taskkill /pid " + std::to_string(pid) + " /f";
}

}  // namespace zedero::platform
