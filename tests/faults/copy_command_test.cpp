// The copy command as a process the run waits for: one that writes more than a pipe holds, one
// that never ends, one past the file size limit, and the run's own end of its error pipe failing
// to close.
#include "platform/copy_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "tests/faults/fault_support.h"
#include "tests/platform/fault_injector.h"

namespace zedero::testing {
namespace {

using platform::Call;
using Clock = std::chrono::steady_clock;

// A directory holding a stand-in `cp` made of `body`, put first on PATH while it lives.
class CpOnPath {
 public:
  explicit CpOnPath(const std::string& body) {
    bin_.write("cp", "#!/bin/sh\n" + body);
    ::chmod(bin_.file("cp").c_str(), 0755);
    const char* path = std::getenv("PATH");
    saved_ = path ? path : "";
    ::setenv("PATH", (bin_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~CpOnPath() { ::setenv("PATH", saved_.c_str(), 1); }
  CpOnPath(const CpOnPath&) = delete;
  CpOnPath& operator=(const CpOnPath&) = delete;

  std::string file(const std::string& name) const { return bin_.file(name); }
  std::string path_variable() const { return bin_.path() + ":/usr/bin:/bin"; }

 private:
  ScratchDir bin_;
  std::string saved_;
};

// The bound a copy gets without the seam's limit: a minute, and the time the slowest medium
// (256 KiB a second) takes for the file, to the millisecond.
TEST(CopyCommand, IsBoundedByAMinuteAndTheSlowestMediumsTimeForTheFile) {
  set_copy_time_limit(std::nullopt);
  const struct {
    std::uint64_t bytes;
    std::chrono::milliseconds bound;
  } cases[] = {
      {0, std::chrono::milliseconds(60000)},
      {256 * 1024, std::chrono::milliseconds(61000)},
      {384 * 1024, std::chrono::milliseconds(61500)},
      {10 * 1024 * 1024, std::chrono::milliseconds(100000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::copy_bound(c.bytes).count(), c.bound.count()) << c.bytes << " bytes";
  }
}

// The first line of a command's error output, however the output comes in pieces: ended by a
// line feed or by a carriage return after some text, a carriage return before any text skipped,
// and at most 200 bytes kept.
TEST(CopyCommand, ErrorOutputGivesItsFirstLineWhateverThePieces) {
  const std::string long_line(250, 'x');
  const struct {
    std::vector<std::string> pieces;
    std::string line;
  } cases[] = {
      {{"cp: cannot stat\nsecond line\n"}, "cp: cannot stat"},
      {{"cp: can", "not stat\nsec", "ond\n"}, "cp: cannot stat"},
      {{"\rcp: no space left\n"}, "cp: no space left"},
      {{"\r", "cp: no space left\r\nmore"}, "cp: no space left"},
      {{"\nafter an empty line\n"}, ""},
      {{long_line + "\n"}, std::string(200, 'x')},
      {{"no line feed at all"}, "no line feed at all"},
  };
  for (const auto& c : cases) {
    platform::FirstLine first;
    for (const std::string& piece : c.pieces) first.take(piece.data(), piece.size());
    EXPECT_EQ(first.text(), c.line) << ::testing::PrintToString(c.pieces);
  }
}

// A search path's entries in order, an empty one (the current directory, which the copy must
// not search) kept wherever it stands, so that it can be left out and said to be.
TEST(CopyCommand, SearchPathEntriesKeepTheEmptyOnes) {
  const struct {
    std::string path;
    char separator;
    std::vector<std::string> entries;
  } cases[] = {
      {"/usr/bin:/bin", ':', {"/usr/bin", "/bin"}},
      {"", ':', {""}},
      {"/usr/bin::/bin", ':', {"/usr/bin", "", "/bin"}},
      {":/bin", ':', {"", "/bin"}},
      {"/bin:", ':', {"/bin", ""}},
      {"C:\\Windows;;D:\\bin", ';', {"C:\\Windows", "", "D:\\bin"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::path_entries(c.path, c.separator), c.entries) << c.path;
  }
}

Files database() {
  return sample_database(40);
}

// 300 kB on standard error before it copies: more than four pipes' worth. A run that reads the
// pipe only after cp ends waits for ever for a cp that waits for it.
TEST(CopyCommand, OneThatFloodsItsErrorOutputEndsNormally) {
  const CpOnPath cp("head -c 300000 /dev/zero | tr '\\0' x >&2\nexec /bin/cp \"$@\"\n");
  ScratchDir dir;
  const Files original = database();
  write_files(dir, original);
  const auto started = Clock::now();
  const RunResult run =
      run_binary(dir.path(), [&] { ::setenv("PATH", cp.path_variable().c_str(), 1); });
  EXPECT_EQ(run.exit_status, 0) << run.errors;
  EXPECT_EQ(differences(read_files(dir), expected_run(original).files), "");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
}

// What a failing flood leaves in the log: the first line only, whatever follows.
TEST(CopyCommand, OfAFloodThatFailsOnlyTheFirstLineIsKept) {
  const CpOnPath cp(
      "echo 'first line of the complaint' >&2\n"
      "head -c 300000 /dev/zero | tr '\\0' y >&2\nexit 3\n");
  ScratchDir dir;
  write_files(dir, database());
  const RunResult run =
      run_binary(dir.path(), [&] { ::setenv("PATH", cp.path_variable().c_str(), 1); });
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.errors.find("cp failed with status 3: first line of the complaint (see "),
            std::string::npos)
      << run.errors;
  EXPECT_EQ(run.errors.find("yyy"), std::string::npos) << run.errors;
}

// A cp that never ends, whether it has begun the copy or is stuck before it touched the file: it
// is stopped at the bound with its whole process group (the sleep it started too), the failure
// is 90 past the commit and says which of the two it was, and a plain run finishes the
// replacement.
struct NeverEnding {
  const char* name;
  const char* before_the_wait;  // what the stand-in does to the target ($2) first
  const char* logged;
};
void PrintTo(const NeverEnding& never_ending, std::ostream* out) {
  *out << never_ending.name;
}
class CopyCommandNeverEnding : public ::testing::TestWithParam<NeverEnding> {};

TEST_P(CopyCommandNeverEnding, IsKilledAtTheBoundAndTheNextRunFinishes) {
  const CpOnPath cp(std::string(kCpArgumentsAsNames) + GetParam().before_the_wait +
                    "\ndir=$(dirname \"$0\")\necho $$ > \"$dir/cp-pid\"\n"
                    "sleep 1000 &\necho $! > \"$dir/sleep-pid\"\nwait\n");
  ScratchDir dir;
  const Files original = database();
  write_files(dir, original);
  clear_fault_plan();
  set_copy_time_limit(std::chrono::milliseconds(1500));
  const auto started = Clock::now();
  const QuietRun run = run_quietly(dir);
  const auto took = Clock::now() - started;
  set_copy_time_limit(std::nullopt);
  EXPECT_EQ(run.exit_status, 1) << run.errors;
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(run.leaked_descriptors, 0);
  const std::optional<LogRecord> log = read_log(read_files(dir));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->code, code::kReplacement);
  EXPECT_EQ(log->step, 881);
  EXPECT_NE(log->description.find(GetParam().logged), std::string::npos) << log->description;
  EXPECT_EQ(log->description.rfind("unfinished, run ze-dero again: ", 0), 0u) << log->description;
  for (const char* pid_file : {"cp-pid", "sleep-pid"}) {
    std::ifstream in(cp.file(pid_file));
    long pid = 0;
    ASSERT_TRUE(in >> pid) << pid_file;
    // Gone, or a zombie about to be reaped by whoever inherited it.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (::kill(static_cast<pid_t>(pid), 0) == 0 && Clock::now() < until) {
      std::ifstream state("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(state, text);
      if (text.find(") Z ") != std::string::npos) break;
      ::usleep(10000);
    }
    std::ifstream state("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(state, text);
    EXPECT_TRUE(text.empty() || text.find(") Z ") != std::string::npos)
        << pid_file << " " << pid << " still runs: " << text;
  }

  const RunResult next = run_binary(dir.path(), [] { ::setenv("PATH", "/usr/bin:/bin", 1); });
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  Files after = read_files(dir);
  after.erase("ZE-DERO.ERR");
  EXPECT_EQ(differences(after, expected_run(original).files), "");
}

INSTANTIATE_TEST_SUITE_P(
    CopyCommand, CopyCommandNeverEnding,
    ::testing::Values(NeverEnding{"begun", "head -c 100 \"$1\" > \"$2\"",
                                  "cp was still running after 1 s"},
                      NeverEnding{"not_begun", ":", "cp had not begun the copy after 1 s"}),
    [](const ::testing::TestParamInfo<NeverEnding>& param) { return param.param.name; });

// The run's own end of cp's error pipe fails to close: the copy counts as failed once cp has
// ended, the run never waits on the pipe it still holds, and the next run finishes.
// cp past the file size limit (ulimit -f) dies of SIGXFSZ as it would anywhere, though the run
// ignores that signal for itself: a failure of the copy past the commit, and a plain run without
// the limit finishes the replacement.
TEST(CopyCommand, PastTheFileSizeLimitDiesOfTheSignalAndTheNextRunFinishes) {
  ScratchDir dir;
  const Files original = database();
  write_files(dir, original);
  {
    const CpOnPath failing("exit 1\n");
    const RunResult stopped =
        run_binary(dir.path(), [&] { ::setenv("PATH", failing.path_variable().c_str(), 1); });
    ASSERT_EQ(stopped.exit_status, 1) << stopped.errors;
  }
  ASSERT_TRUE(dir.exists("ZE-DERO.JNL"));
  // Above the log's 128 bytes and the small files, below REVIEW.BVX's 40 records of 691: the
  // copies are all this run writes besides the log.
  const RunResult limited = run_binary(dir.path(), [] {
    const rlimit limit{8192, 8192};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(120);
  });
  ASSERT_NE(limited.exit_status, 120) << "setrlimit failed";
  EXPECT_EQ(limited.exit_status, 1) << limited.errors;
  const std::optional<LogRecord> log = read_log(read_files(dir));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->code, code::kReplacement);
  EXPECT_NE(log->description.find("cp was killed by signal " + std::to_string(SIGXFSZ)),
            std::string::npos)
      << log->description;
  const RunResult again = run_binary(dir.path());
  EXPECT_EQ(again.exit_status, 0) << again.errors;
  Files after = read_files(dir);
  after.erase("ZE-DERO.ERR");
  EXPECT_EQ(differences(after, expected_run(original).files), "");
}

TEST(CopyCommand, AFailedCloseOfTheErrorPipeFailsTheCopyWithoutAHang) {
  const Files original = database();
  const std::vector<TracedCall> calls = traced_clean_run(original);
  const long command = nth_call_after(calls, Call::kRunCommand, 1, 0);
  ASSERT_GT(command, 0);
  const long pipe_close = nth_call_after(calls, Call::kClose, 1, command);
  ASSERT_GT(pipe_close, 0);
  for (int error_number : {EIO, EINTR, EBADF}) {
    SCOPED_TRACE(std::strerror(error_number));
    ScratchDir dir;
    write_files(dir, original);
    set_fault_plan({pipe_close, error_number, false, false});
    const auto started = Clock::now();
    const QuietRun run = run_quietly(dir);
    clear_fault_plan();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(run.exit_status, 1) << run.errors;
    EXPECT_EQ(run.leaked_descriptors, 0);
    EXPECT_NE(run.errors.find("error 90 at step 881: unfinished, run ze-dero again: close the "
                              "pipe of cp's error output: "),
              std::string::npos)
        << run.errors;
    const Judgement judgement = judge(original, expected_run(original).files, dir, 1);
    EXPECT_EQ(judgement.state, EndState::kCommittedUnfinished) << judgement.why;
  }
}

// A copy that cannot be started stops those after it, not those before: each already running
// is waited for and verified, so the failed run leaves REVIEW.BVX whole and the others as they
// were, and the next run finishes.
TEST(CopyCommand, ThoseStartedBeforeOneThatCannotStartAreWaitedForAndVerified) {
  const Files original = database();
  const Files expected = expected_run(original).files;
  const long second = nth_call_after(traced_clean_run(original), Call::kRunCommand, 2, 0);
  ASSERT_GT(second, 0);
  ScratchDir dir;
  write_files(dir, original);
  set_fault_plan({second, EAGAIN, false, false});
  const QuietRun run = run_quietly(dir);
  clear_fault_plan();
  EXPECT_EQ(run.exit_status, 1) << run.errors;
  EXPECT_EQ(run.leaked_descriptors, 0);
  const Files left = read_files(dir);
  EXPECT_EQ(left.at("REVIEW.BVX"), expected.at("REVIEW.BVX")) << "the copy that was running";
  EXPECT_EQ(left.at("INDEX.BVX"), original.at("INDEX.BVX")) << "the copy that could not start";
  EXPECT_EQ(left.at("TITLE.BVX"), original.at("TITLE.BVX")) << "the copy after it";
  const RunResult again = run_binary(dir.path());
  EXPECT_EQ(again.exit_status, 0) << again.errors;
  Files after = read_files(dir);
  after.erase("ZE-DERO.ERR");
  EXPECT_EQ(differences(after, expected), "");
}

}  // namespace
}  // namespace zedero::testing
