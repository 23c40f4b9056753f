// The error trap itself cut off, after a failure that came once the commit record existed:
// killed (kill -9) at each call the trap makes, or sent signals at each of them. Whatever the
// trap got done, one plain run after it leaves exactly the clean run's database.
//
// In process: the failure is a fault of the seam, the kill a SIGKILL the seam's call hook raises
// in a child process the test forks, so that every call of the trap can be reached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "tests/faults/fault_support.h"
#include "tests/platform/fault_injector.h"

namespace zedero::testing {
namespace {

using platform::Call;
using platform::EffectKind;

// The commit record holds the data files' identities, which differ from one directory to the
// next: only whether it is there can be compared across directories.
Files record_as_presence(Files files) {
  auto record = files.find("ZE-DERO.JNL");
  if (record != files.end()) record->second = "(a record)";
  return files;
}

// A call of a clean run, past the creation of the commit record, made to fail with EIO.
struct FailurePoint {
  const char* name;
  std::function<long(const std::vector<TracedCall>&)> pick;
};

void PrintTo(const FailurePoint& point, std::ostream* out) {
  *out << point.name;
}

long record_created(const std::vector<TracedCall>& calls) {
  return call_with_effect(calls, EffectKind::kCreate, "ZE-DERO.JNL");
}

const FailurePoint kFailurePoints[] = {
    // Before the record is whole: the trap removes it, then the temporaries.
    {"WritingTheRecord",
     [](const auto& calls) { return call_with_effect(calls, EffectKind::kWrite, "ZE-DERO.JNL"); }},
    {"FlushingTheRecord",
     [](const auto& calls) { return call_with_effect(calls, EffectKind::kSync, "ZE-DERO.JNL"); }},
    // Committed, nothing copied: the trap still undoes the commit.
    {"FlushingTheDirectoryAfterTheRecord",
     [](const auto& calls) {
       return call_with_effect(calls, EffectKind::kSyncDirectory, ".", record_created(calls));
     }},
    // From the first copy on, the trap keeps everything for the next run.
    {"StartingTheFirstCopy",
     [](const auto& calls) { return nth_call_after(calls, Call::kRunCommand, 1, 0); }},
    {"FlushingTheFirstCopy",
     [](const auto& calls) { return call_with_effect(calls, EffectKind::kSync, "REVIEW.BVX"); }},
    {"StartingTheLastCopy",
     [](const auto& calls) { return nth_call_after(calls, Call::kRunCommand, 3, 0); }},
    {"WritingTheLatestList",
     [](const auto& calls) { return call_with_effect(calls, EffectKind::kWrite, "LATEST.BVX"); }},
    {"RemovingATemporary",
     [](const auto& calls) { return call_with_effect(calls, EffectKind::kRemove, "INDEX.TMP"); }},
    {"RemovingTheRecord",
     [](const auto& calls) { return call_with_effect(calls, EffectKind::kRemove, "ZE-DERO.JNL"); }},
};

class TrapCutOff : public ::testing::TestWithParam<FailurePoint> {
 protected:
  void SetUp() override {
    original_ = sample_database(30);
    const std::vector<TracedCall> calls = traced_clean_run(original_);
    fail_at_ = GetParam().pick(calls);
    ASSERT_GT(fail_at_, record_created(calls)) << "no such call past the record's creation";
    ScratchDir clean_dir;
    write_files(clean_dir, original_);
    ASSERT_EQ(run_quietly(clean_dir).exit_status, 0);
    clean_ = read_files(clean_dir);
    // The run failing there, its trap left alone: how many calls it makes in all.
    ScratchDir dir;
    write_files(dir, original_);
    set_fault_plan({fail_at_, EIO, false, false});
    reference_ = run_quietly(dir);
    last_call_ = static_cast<long>(recorded_calls().size());
    clear_fault_plan();
    ASSERT_EQ(reference_.exit_status, 1) << reference_.errors;
    ASSERT_GT(last_call_, fail_at_) << "the trap made no call";
    reference_files_ = read_files(dir);
  }

  void TearDown() override {
    clear_fault_plan();
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
  }

  Files original_;
  Files clean_;
  long fail_at_ = 0;
  long last_call_ = 0;
  QuietRun reference_;
  Files reference_files_;
};

// The failing run in a child process, killed by SIGKILL at call `kill_at`; returns its wait
// status.
int killed_run(const ScratchDir& dir, long fail_at, long kill_at) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    set_fault_plan({fail_at, EIO, false, false});
    set_call_hook([kill_at](Call, long number) {
      if (number == kill_at) ::raise(SIGKILL);
    });
    run_in_process(dir.path());
    ::_exit(100);  // the kill never came
  }
  return wait_for_child(child, "the killed run");
}

// Killed at each call of the trap: one plain run then leaves the clean run's database, with
// nothing of the failed run left but its log.
TEST_P(TrapCutOff, KilledAtEachOfItsCallsTheNextRunLeavesTheCleanResult) {
  std::cout << "[ " << GetParam().name << " ] failing call " << fail_at_ << ", killed at each of "
            << fail_at_ + 1 << " to " << last_call_ << "\n";
  for (long kill_at = fail_at_ + 1; kill_at <= last_call_; ++kill_at) {
    SCOPED_TRACE("killed at call " + std::to_string(kill_at));
    ScratchDir dir;
    write_files(dir, original_);
    const int status = killed_run(dir, fail_at_, kill_at);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
    const RunResult next = run_binary(dir.path());
    EXPECT_EQ(next.exit_status, 0) << next.errors;
    EXPECT_TRUE(next.errors.empty() || next.errors == kFinishedLine) << next.errors;
    EXPECT_EQ(differences(without_log(read_files(dir)), clean_), "");
  }
}

// Signals at each call of the trap, two of them (SIGINT, then SIGTERM at the next call): the trap
// ignores them, does exactly what it does without them and reports the failure it was entered
// for; one plain run then leaves the clean run's database.
TEST_P(TrapCutOff, SignalsDuringItChangeNothing) {
  for (long at = fail_at_ + 1; at <= last_call_; ++at) {
    SCOPED_TRACE("SIGINT at call " + std::to_string(at) + ", SIGTERM at the next");
    ScratchDir dir;
    write_files(dir, original_);
    set_fault_plan({fail_at_, EIO, false, false});
    set_call_hook([at](Call, long number) {
      if (number == at) ::raise(SIGINT);
      if (number == at + 1) ::raise(SIGTERM);
    });
    const QuietRun run = run_quietly(dir);
    clear_fault_plan();
    EXPECT_EQ(run.exit_status, reference_.exit_status);
    EXPECT_EQ(run.errors, reference_.errors);
    EXPECT_EQ(
        differences(record_as_presence(read_files(dir)), record_as_presence(reference_files_)), "");
    const auto log = read_log(read_files(dir));
    ASSERT_TRUE(log);
    EXPECT_NE(log->code, code::kInterrupted);
    const RunResult next = run_binary(dir.path());
    EXPECT_EQ(next.exit_status, 0) << next.errors;
    EXPECT_EQ(differences(without_log(read_files(dir)), clean_), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, TrapCutOff, ::testing::ValuesIn(kFailurePoints),
                         [](const ::testing::TestParamInfo<FailurePoint>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace zedero::testing
