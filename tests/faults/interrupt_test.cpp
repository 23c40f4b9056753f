// Signals at chosen moments of a run. Before the commit they fail the run like any other failure
// and nothing changes; from the commit to the end of the cleaning up they wait, and the run ends
// complete with the signal logged.
//
// In process, a moment is a call of the fault seam found by what it does to which file in a clean
// run (its recorded effects), and the signal is raised from the seam's call hook. With the real
// binary, strace holds the run in a system call on a descriptor of the chosen file and the signal
// goes to the whole process group, as a terminal sends Ctrl-C: the copy's children must survive it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/failure.h"
#include "tests/faults/fault_support.h"
#include "tests/platform/fault_injector.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Call;
using platform::EffectKind;

Files sample_database() {
  return testing::sample_database(30);
}

const std::pair<int, const char*> kSignals[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// What the run must leave once the signal is handled.
void expect_interrupted(const Judgement& judgement, EndState expected, int step,
                        const char* signal_name, const std::string& errors) {
  EXPECT_EQ(judgement.state, expected) << state_name(judgement.state) << " " << judgement.why;
  ASSERT_TRUE(judgement.log);
  EXPECT_EQ(judgement.log->code, code::kInterrupted);
  EXPECT_EQ(judgement.log->step, step);
  // Complete or not begun: nothing for the user to do but run again if they like. A signal
  // that waited for the replacement says it is complete.
  const std::string interrupted = std::string("interrupted by ") + signal_name;
  EXPECT_EQ(judgement.log->description, expected == EndState::kCompleteLogged
                                            ? interrupted + ", once the replacement was complete"
                                            : interrupted);
  EXPECT_EQ(unlike_failure_line(errors, *judgement.log), "");
}

// ---- In process: the call hook --------------------------------------------------------------

struct HookPoint {
  const char* name;
  // Picks the call during which the signal arrives.
  std::function<long(const std::vector<TracedCall>&)> pick;
  EndState expected;
  int step;
};

void PrintTo(const HookPoint& point, std::ostream* out) {
  *out << point.name;
}

// The directory flush that makes the temporaries' names durable: the first one after TITLE.TMP
// is flushed.
long temporaries_flushed(const std::vector<TracedCall>& calls) {
  return call_with_effect(calls, EffectKind::kSyncDirectory, ".",
                          call_with_effect(calls, EffectKind::kSync, "TITLE.TMP"));
}

const HookPoint kHookPoints[] = {
    // Flushing the first temporary: the writing is not over, the run fails, nothing changes.
    {"FlushingReviewTemporary",
     [](const auto& calls) { return call_with_effect(calls, EffectKind::kSync, "REVIEW.TMP"); },
     EndState::kBefore, 880},
    // The temporaries are durable, the record is not begun.
    {"TemporariesFlushed", temporaries_flushed, EndState::kBefore, 881},
    // Reading the latest list, the only file read between the temporaries' flush and the record:
    // the next call is the move to the next entry.
    {"ReadingLatestList",
     [](const auto& calls) {
       const long flushed = temporaries_flushed(calls);
       for (long n = flushed + 1; n <= static_cast<long>(calls.size()); ++n) {
         if (calls[static_cast<std::size_t>(n - 1)].call == Call::kRead) return n;
       }
       return 0L;
     },
     EndState::kBefore, 884},
    // From here on the signal waits for the end of the cleaning up.
    {"CreatingCommitRecord",
     [](const auto& calls) { return call_with_effect(calls, EffectKind::kCreate, "ZE-DERO.JNL"); },
     EndState::kCompleteLogged, 881},
    {"WritingCommitRecord",
     [](const auto& calls) { return call_with_effect(calls, EffectKind::kWrite, "ZE-DERO.JNL"); },
     EndState::kCompleteLogged, 881},
    {"CopyingReviews",
     [](const auto& calls) {
       return call_with_effect(calls, EffectKind::kCommand, "exec cp 'REVIEW.TMP'", 0, true);
     },
     EndState::kCompleteLogged, 881},
    {"CopyingTitles",
     [](const auto& calls) {
       return call_with_effect(calls, EffectKind::kCommand, "exec cp 'TITLE.TMP'", 0, true);
     },
     EndState::kCompleteLogged, 881},
    {"WritingLatestList",
     [](const auto& calls) { return call_with_effect(calls, EffectKind::kWrite, "LATEST.BVX"); },
     EndState::kCompleteLogged, 881},
    {"RemovingTemporaries",
     [](const auto& calls) { return call_with_effect(calls, EffectKind::kRemove, "INDEX.TMP"); },
     EndState::kCompleteLogged, 881},
    {"RemovingCommitRecord",
     [](const auto& calls) { return call_with_effect(calls, EffectKind::kRemove, "ZE-DERO.JNL"); },
     EndState::kCompleteLogged, 881},
};

class SignalInProcess : public ::testing::TestWithParam<HookPoint> {
 protected:
  void TearDown() override {
    clear_fault_plan();
    // The run's handlers only remember a signal; the test program must die of one again.
    for (const auto& [number, name] : kSignals) ::signal(number, SIG_DFL);
  }
};

TEST_P(SignalInProcess, EndsInTheStateOfItsMoment) {
  const HookPoint& point = GetParam();
  const Files original = sample_database();
  const std::vector<TracedCall> calls = traced_clean_run(original);
  const long at = point.pick(calls);
  ASSERT_GT(at, 0) << "no such call in a clean run";
  ScratchDir clean_dir;
  write_files(clean_dir, original);
  ASSERT_EQ(run_quietly(clean_dir).exit_status, 0);
  const Files clean = read_files(clean_dir);

  for (const auto& [signal_number, signal_name] : kSignals) {
    SCOPED_TRACE(signal_name);
    ScratchDir dir;
    write_files(dir, original);
    clear_fault_plan();
    bool raised = false;
    set_call_hook([&, number_wanted = at, signal = signal_number](Call call, long number) {
      if (number != number_wanted) return;
      EXPECT_EQ(call, calls[static_cast<std::size_t>(number - 1)].call);
      raised = true;
      ::raise(signal);
    });
    QuietRun run = run_quietly(dir);
    clear_fault_plan();
    ASSERT_TRUE(raised) << "the run never made call " << at;
    expect_interrupted(judge(original, clean, dir, run.exit_status), point.expected, point.step,
                       signal_name, run.errors);
  }
}

INSTANTIATE_TEST_SUITE_P(AtEachPoint, SignalInProcess, ::testing::ValuesIn(kHookPoints),
                         [](const ::testing::TestParamInfo<HookPoint>& point_info) {
                           return std::string(point_info.param.name);
                         });

// ---- In process: a signal while a later run finishes a committed replacement ----------------

class SignalDuringTheRecovery : public ::testing::Test {
 protected:
  void TearDown() override {
    clear_fault_plan();
    for (const auto& [number, name] : kSignals) ::signal(number, SIG_DFL);
  }
};

// Leaves `dir` as a run on `original` leaves it whose first copy (call `first_command`) could
// not be started: committed, nothing copied yet.
void leave_committed(const ScratchDir& dir, const Files& original, long first_command) {
  write_files(dir, original);
  set_fault_plan({first_command, EIO, false, false});
  const QuietRun failed = run_quietly(dir);
  clear_fault_plan();
  ASSERT_EQ(failed.exit_status, 1);
  ASSERT_TRUE(dir.exists("ZE-DERO.JNL"));
}

// The run that finds the record holds the signals as the run that wrote it did: one arriving at
// any call from its first copy to the flush after the record's removal waits, the replacement is
// finished, and only then does the run end, reporting the signal at the recovery's step.
TEST_F(SignalDuringTheRecovery, WaitsUntilTheReplacementIsFinished) {
  const Files original = sample_database();
  const long first_command = nth_call_after(traced_clean_run(original), Call::kRunCommand, 1, 0);
  ASSERT_GT(first_command, 0);
  ScratchDir clean_dir;
  write_files(clean_dir, original);
  ASSERT_EQ(run_quietly(clean_dir).exit_status, 0);
  const Files clean = read_files(clean_dir);

  ScratchDir traced_dir;
  leave_committed(traced_dir, original, first_command);
  const std::vector<TracedCall> calls = traced_run_in(traced_dir);
  ASSERT_EQ(differences(without_log(read_files(traced_dir)), clean), "");
  const long first = nth_call_after(calls, Call::kRunCommand, 1, 0);
  const long last = call_with_effect(calls, EffectKind::kSyncDirectory, ".",
                                     call_with_effect(calls, EffectKind::kRemove, "ZE-DERO.JNL"));
  ASSERT_GT(first, 0);
  ASSERT_GT(last, first);
  ASSERT_GT(nth_call_after(calls, Call::kRunCommand, 3, 0), first) << "three copies";

  std::cout << "[ recovery ] a signal at each of calls " << first << " to " << last << " of "
            << calls.size() << "\n";
  for (long n = first; n <= last; ++n) {
    for (const auto& [signal_number, signal_name] : kSignals) {
      SCOPED_TRACE(std::string(signal_name) + " at call " + std::to_string(n));
      ScratchDir dir;
      leave_committed(dir, original, first_command);
      bool raised = false;
      set_call_hook([&, signal = signal_number](Call, long number) {
        if (number != n) return;
        raised = true;
        ::raise(signal);
      });
      const QuietRun run = run_quietly(dir);
      clear_fault_plan();
      ASSERT_TRUE(raised);
      EXPECT_EQ(run.exit_status, 1);
      const Files after = read_files(dir);
      EXPECT_EQ(differences(without_log(after), clean), "");
      const auto log = read_log(after);
      ASSERT_TRUE(log);
      EXPECT_EQ(log->code, code::kInterrupted);
      EXPECT_EQ(log->step, 845);
      EXPECT_EQ(log->description, std::string("interrupted by ") + signal_name +
                                      ", once the replacement was complete");
      EXPECT_EQ(unlike_failure_line(run.errors, *log), "");
    }
  }
}

// ---- The real binary under strace -----------------------------------------------------------

bool strace_can_trace() {
  static const bool can = std::system(
                              "strace -DDD -f -qq -o /dev/null /bin/true "
                              ">/dev/null 2>&1") == 0;
  return can;
}

// Where the run is held: the first call of `syscall_name` on a descriptor of `path` (its first
// argument), in ze-dero itself or, for `in_child`, in a process it started.
struct HoldPoint {
  const char* name;
  const char* syscall_name;
  long syscall_number;
  const char* path;
  bool in_child;
  EndState expected;
  int step;  // the step the signal is logged in
};

const HoldPoint kPoints[] = {
    // Flushing the temporaries, the end of the writing: the run fails, nothing changes.
    {"BeforeTheCommit", "fsync", SYS_fsync, "REVIEW.TMP", false, EndState::kBefore, 880},
    // Reading the latest list to renumber it, still before the commit; the next call is the move
    // to the next entry.
    {"RenumberingRead", "pread64", SYS_pread64, "LATEST.BVX", false, EndState::kBefore, 884},
    // cp has opened the temporary and not yet copied a byte of it: the signal waits.
    {"DuringTheCopy", "fadvise64", SYS_fadvise64, "REVIEW.TMP", true, EndState::kCompleteLogged,
     881},
    // Writing the renumbered list, after the copies: part of the replacement, so the signal waits.
    {"RenumberingWrite", "pwrite64", SYS_pwrite64, "LATEST.BVX", false, EndState::kCompleteLogged,
     881},
};

std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t parent;
      rest >> state >> parent;
      if (parent == found[i]) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// The process stopped in that system call on a descriptor of `path`, if any.
std::optional<pid_t> held_in(pid_t root, const HoldPoint& point, const std::string& path) {
  for (pid_t pid : descendants(root)) {
    if (point.in_child == (pid == root)) continue;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream syscall(proc + "/syscall");
    long number = -1;
    std::string first_argument;
    if (!(syscall >> number >> first_argument) || number != point.syscall_number) continue;
    const long fd = std::strtol(first_argument.c_str(), nullptr, 16);
    std::error_code error;
    if (fs::read_symlink(proc + "/fd/" + std::to_string(fd), error).string() == path) return pid;
  }
  return std::nullopt;
}

struct HeldRun {
  int exit_status = -1;
  std::string output;
  std::string errors;
  bool reached = false;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the real binary under strace, which holds it for a second at the hold point; once it is
// held there, the signal goes to its whole process group, as a terminal sends Ctrl-C.
HeldRun run_held(const ScratchDir& dir, const HoldPoint& point, int signal_number) {
  ScratchDir outputs;
  const std::string out_file = outputs.file("stdout");
  const std::string err_file = outputs.file("stderr");
  const std::string inject =
      std::string("inject=") + point.syscall_name + ":delay_enter=1000000:when=1";
  // strace matches the path of each descriptor, resolved; the file may not exist yet.
  const std::string path = (fs::canonical(dir.path()) / point.path).string();
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    // A sanitized build: the leak checker cannot work under ptrace and would fail the run.
    std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "detect_leaks=0").c_str(),
             1);
    // -DDD: strace runs in a session of its own, ze-dero keeps this process's id and group.
    ::execlp("strace", "strace", "-DDD", "-f", "-qq", "-o", "/dev/null", "-P", path.c_str(), "-e",
             (std::string("trace=") + point.syscall_name).c_str(), "-e", inject.c_str(),
             ZE_DERO_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(child, child);
  HeldRun run;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int status = 0;
  pid_t done = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (held_in(child, point, path)) {
      // Seen twice in a row: held by the delay, not passing through the call.
      std::this_thread::sleep_for(20ms);
      if (held_in(child, point, path)) {
        run.reached = true;
        ::kill(-child, signal_number);
        break;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  if (done != child) {
    if (!run.reached) ::kill(-child, SIGKILL);
    status = wait_for_child(child, "the interrupted run");
  }
  run.exit_status = exit_status_of(status);
  run.output = read_text(out_file);
  run.errors = read_text(err_file);
  return run;
}

struct SignalCase {
  int signal_number;
  const char* signal_name;
  const HoldPoint* point;
};

void PrintTo(const SignalCase& signal_case, std::ostream* out) {
  *out << signal_case.signal_name << " at " << signal_case.point->name;
}

class Interrupt : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Interrupt, EndsInTheStateOfItsMoment) {
  if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here (missing, or ptrace denied)";
  const SignalCase& param = GetParam();
  const Files original = sample_database();
  ScratchDir clean_dir;
  write_files(clean_dir, original);
  ASSERT_EQ(run_binary(clean_dir.path()).exit_status, 0);
  const Files clean = read_files(clean_dir);

  ScratchDir dir;
  write_files(dir, original);
  HeldRun run = run_held(dir, *param.point, param.signal_number);
  ASSERT_TRUE(run.reached) << "the run never stopped in " << param.point->syscall_name << " on "
                           << param.point->path << "; exit " << run.exit_status << " "
                           << run.errors;
  EXPECT_EQ(run.output, kPlainScreen);
  expect_interrupted(judge(original, clean, dir, run.exit_status, FollowUp::kBinary),
                     param.point->expected, param.point->step, param.signal_name, run.errors);
}

std::vector<SignalCase> all_cases() {
  std::vector<SignalCase> cases;
  for (const HoldPoint& point : kPoints) {
    for (const auto& [number, name] : kSignals) cases.push_back({number, name, &point});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AtEachPoint, Interrupt, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<SignalCase>& case_info) {
                           return std::string(case_info.param.point->name) + "_" +
                                  case_info.param.signal_name;
                         });

}  // namespace
}  // namespace zedero::testing
