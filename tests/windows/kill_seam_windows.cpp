// The fault seam of ze-dero-killable on Windows: no call is made to fail, but a run can be ended
// dead or held at any call. Driven by the environment:
//   ZE_DERO_KILL_AT=N      TerminateProcess on itself (exit status 137) at the Nth call, before
//                          that call is made: nothing of the run's own is flushed or closed
//   ZE_DERO_HOLD_AT=N      at the Nth call, write its process id to the file ZE_DERO_HELD and
//                          wait until the file ZE_DERO_RELEASE exists (60 s at most), then go on
//   ZE_DERO_COUNT_CALLS=F  write the number of calls made to F at exit
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/system_calls.h"

namespace zedero::platform {
namespace {

long number_from(const char* variable) {
  const char* value = std::getenv(variable);
  return value ? std::strtol(value, nullptr, 10) : 0;
}

std::string text_from(const char* variable) {
  const char* value = std::getenv(variable);
  return value ? value : "";
}

struct Seam {
  long kill_at = number_from("ZE_DERO_KILL_AT");
  long hold_at = number_from("ZE_DERO_HOLD_AT");
  std::string held = text_from("ZE_DERO_HELD");
  std::string release = text_from("ZE_DERO_RELEASE");
  std::string count_file = text_from("ZE_DERO_COUNT_CALLS");
  long calls = 0;

  ~Seam() {
    if (!count_file.empty()) std::ofstream(count_file) << calls << "\n";
  }

  void hold() {
    if (!held.empty()) {
      // Whole once it is there.
      std::ofstream(held + ".new") << ::GetCurrentProcessId() << "\n";
      std::error_code ignored;
      std::filesystem::rename(held + ".new", held, ignored);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ignored;
    while (!std::filesystem::exists(release, ignored) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

Seam& seam() {
  static Seam instance;
  return instance;
}

}  // namespace

Fault injected_fault(Call) {
  Seam& s = seam();
  ++s.calls;
  if (s.calls == s.kill_at) ::TerminateProcess(::GetCurrentProcess(), 137);
  if (s.calls == s.hold_at) s.hold();
  return {};
}

std::optional<std::chrono::milliseconds> copy_time_limit() {
  return std::nullopt;
}

void observe(EffectKind, const std::string&, std::uint64_t, std::string_view) {}

}  // namespace zedero::platform
