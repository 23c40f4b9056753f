// The fault seam of ze-dero-killable, on POSIX and on Windows alike: no call is ever made to fail,
// but a run can be ended dead or held at any call, so that tests can leave every state a crash
// can leave, or act while the run waits. Driven by the environment:
//   ZE_DERO_KILL_AT=N      end itself dead at the Nth call, before that call is made: SIGKILL on
//                          POSIX, TerminateProcess with exit status 137 on Windows; nothing of
//                          the run's own is flushed or closed
//   ZE_DERO_HOLD_AT=N      at the Nth call, write its process id to the file ZE_DERO_HELD and
//                          wait until the file ZE_DERO_RELEASE exists (60 s at most), then go on
//   ZE_DERO_COUNT_CALLS=F  write the number of calls made to F at exit
//   ZE_DERO_TRACE=F        write to F at exit one line per call ("call N KIND") and per change
//                          ("effect KIND NAME"), in order
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/system_calls.h"
#include "tests/support/trace.h"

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

[[noreturn]] void end_dead() {
#ifdef _WIN32
  ::TerminateProcess(::GetCurrentProcess(), 137);
#else
  ::raise(SIGKILL);
#endif
  std::abort();  // neither returns
}

unsigned long process_id() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

// Written at exit by a run that was not killed. Plain stream output: by then the run is over.
struct Seam {
  long kill_at = number_from("ZE_DERO_KILL_AT");
  long hold_at = number_from("ZE_DERO_HOLD_AT");
  std::string held = text_from("ZE_DERO_HELD");
  std::string release = text_from("ZE_DERO_RELEASE");
  std::string count_file = text_from("ZE_DERO_COUNT_CALLS");
  std::string trace_file = text_from("ZE_DERO_TRACE");
  long calls = 0;
  std::string trace;

  ~Seam() {
    if (!count_file.empty()) std::ofstream(count_file) << calls << "\n";
    if (!trace_file.empty()) std::ofstream(trace_file) << trace;
  }

  void hold() {
    std::error_code ignored;
    if (!held.empty()) {
      // Whole once it is there.
      std::ofstream(held + ".new") << process_id() << "\n";
      std::filesystem::rename(held + ".new", held, ignored);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

Fault injected_fault(Call call) {
  Seam& s = seam();
  ++s.calls;
  if (!s.trace_file.empty()) {
    s.trace += "call " + std::to_string(s.calls) + " " + call_name(call) + "\n";
  }
  if (s.calls == s.kill_at) end_dead();
  if (s.calls == s.hold_at) s.hold();
  return {};
}

std::optional<std::chrono::milliseconds> copy_time_limit() {
  return std::nullopt;
}

std::optional<std::int64_t> coarse_times() {
  return std::nullopt;
}

bool times_from_a_server() {
  return false;
}

void observe(EffectKind kind, const std::string& name, std::uint64_t, std::string_view) {
  Seam& s = seam();
  if (!s.trace_file.empty()) {
    s.trace += std::string("effect ") + testing::effect_name(kind) + " " + name + "\n";
  }
}

}  // namespace zedero::platform
