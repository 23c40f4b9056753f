// Real signals sent to the real binary, held by strace at a chosen system call: before the
// replacement they fail the run like any other failure; during the copy, and while the latest
// list is written, they wait until the replacement is complete. The copy's children belong to
// the terminal's process group and must survive the Ctrl-C meant for ze-dero.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/failure.h"
#include "tests/faults/fault_support.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool strace_can_trace() {
  static const bool can = std::system(
                              "strace -DDD -f -qq -o /dev/null /bin/true "
                              ">/dev/null 2>&1") == 0;
  return can;
}

Files sample_database() {
  return testing::sample_database(30);
}

// Where the run is held: the first call of `syscall_name` that touches `path`, in ze-dero
// itself or, for `in_child`, in a process it started.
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
    {"BeforeTheReplacement", "fsync", SYS_fsync, "REVIEW.TMP", false, EndState::kBefore, 880},
    // Reading the latest list to renumber it, still before the copies.
    {"RenumberingRead", "pread64", SYS_pread64, "LATEST.BVX", false, EndState::kBefore, 881},
    // Writing the renumbered list: part of the replacement, so the signal waits.
    {"RenumberingWrite", "pwrite64", SYS_pwrite64, "LATEST.BVX", false, EndState::kCompleteLogged,
     881},
    // cp has emptied REVIEW.BVX and not yet copied a byte into it.
    {"DuringTheCopy", "fadvise64", SYS_fadvise64, "REVIEW.TMP", true, EndState::kCompleteLogged,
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

// The process stopped in that system call, if any.
std::optional<pid_t> held_in(pid_t root, const HoldPoint& point) {
  for (pid_t pid : descendants(root)) {
    if (point.in_child == (pid == root)) continue;
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (syscall >> number && number == point.syscall_number) return pid;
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
    if (held_in(child, point)) {
      // Seen twice in a row: held by the delay, not passing through the call.
      std::this_thread::sleep_for(20ms);
      if (held_in(child, point)) {
        run.reached = true;
        ::kill(-child, signal_number);
        break;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  if (done != child) {
    if (!run.reached) ::kill(-child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
  EXPECT_EQ(run.errors, "");
  Judgement judgement = judge(original, clean, read_files(dir), run.exit_status);
  EXPECT_EQ(judgement.state, param.point->expected)
      << state_name(judgement.state) << " " << judgement.why;
  ASSERT_TRUE(judgement.log);
  EXPECT_EQ(judgement.log->code, code::kInterrupted);
  EXPECT_EQ(judgement.log->step, param.point->step);
  EXPECT_EQ(judgement.log->description, std::string("interrupted by ") + param.signal_name);
}

std::vector<SignalCase> all_cases() {
  std::vector<SignalCase> cases;
  const std::pair<int, const char*> signals[] = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const HoldPoint& point : kPoints) {
    for (const auto& [number, name] : signals) cases.push_back({number, name, &point});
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
