// Every call the program makes through the platform layer, made to fail one at a time: each run
// must end complete, failed before the commit with nothing changed, committed and unfinished (and
// then finished by one plain run), or complete with the failure logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "platform/failure.h"
#include "tests/faults/fault_support.h"
#include "tests/platform/fault_injector.h"

namespace zedero::testing {
namespace {

using platform::Call;

// Where a step lies in the run; a failure later in the run never reports an earlier step.
int phase_of(int step) {
  static const std::map<int, int> phases = {{0, 0},   {845, 1}, {850, 2}, {851, 3}, {852, 4},
                                            {860, 5}, {870, 6}, {875, 7}, {880, 8}, {900, 8},
                                            {940, 8}, {980, 8}, {881, 9}, {884, 9}, {890, 10}};
  auto found = phases.find(step);
  return found == phases.end() ? -1 : found->second;
}

// A rewriting run: reviews out of order, some marked deleted, a full latest list.
Files sample_database() {
  return testing::sample_database(40);
}

struct CleanRun {
  Files original;
  Files result;
  std::vector<Call> calls;
};

CleanRun clean_run(const Files& original) {
  ScratchDir dir;
  write_files(dir, original);
  clear_fault_plan();
  QuietRun run = run_quietly(dir);
  CleanRun clean{original, read_files(dir), recorded_calls()};
  EXPECT_EQ(run.exit_status, 0) << run.errors;
  return clean;
}

struct Faulted {
  std::unique_ptr<ScratchDir> dir;  // as the run left it
  QuietRun run;
  std::vector<Call> calls;
  long injected = 0;
};

Faulted run_with_plan(const Files& original, const FaultPlan& plan) {
  Faulted faulted;
  faulted.dir = std::make_unique<ScratchDir>();
  write_files(*faulted.dir, original);
  set_fault_plan(plan);
  faulted.run = run_quietly(*faulted.dir);
  faulted.calls = recorded_calls();
  faulted.injected = injected_failures();
  clear_fault_plan();
  return faulted;
}

// The sweep covers every kind of call the program makes, the new ones included.
void expect_every_kind_of_call(const std::vector<Call>& calls) {
  for (Call kind : {Call::kOpen, Call::kRead, Call::kWrite, Call::kSync, Call::kClose,
                    Call::kStatus, Call::kDelete, Call::kScanDirectory, Call::kRunCommand,
                    Call::kConsole, Call::kLock, Call::kMode, Call::kGroup, Call::kAccessList}) {
    EXPECT_GT(std::count(calls.begin(), calls.end(), kind), 0)
        << "the clean run makes no " << platform::call_name(kind) << " call";
  }
}

TEST(FaultSweep, EveryCallFailingEndsInAnAllowedState) {
  const CleanRun clean = clean_run(sample_database());
  ASSERT_NE(clean.result, clean.original) << "the sample must make the run rewrite";
  expect_every_kind_of_call(clean.calls);
  const long call_count = static_cast<long>(clean.calls.size());

  std::map<EndState, int> states;
  std::map<std::string, int> outside_by_call;
  long faults = 0;
  for (int error_number : {EIO, ENOSPC, EACCES}) {
    int last_phase = 0;
    for (long i = 1; i <= call_count; ++i) {
      const Call call = clean.calls[static_cast<std::size_t>(i - 1)];
      const std::string what = "call " + std::to_string(i) + " (" + platform::call_name(call) +
                               ") failing with " + std::strerror(error_number);
      Faulted faulted = run_with_plan(clean.original, FaultPlan{i, error_number, false});
      ++faults;
      // Up to the failing call the run is the clean one: the fault hit the call it was meant for.
      ASSERT_GE(faulted.calls.size(), static_cast<std::size_t>(i)) << what;
      ASSERT_EQ(faulted.calls[static_cast<std::size_t>(i - 1)], call) << what;
      ASSERT_EQ(faulted.injected, 1) << what;
      EXPECT_EQ(faulted.run.leaked_descriptors, 0) << what;

      Judgement judgement =
          judge(clean.original, clean.result, *faulted.dir, faulted.run.exit_status);
      ++states[judgement.state];
      if (judgement.state == EndState::kOutside) {
        ++outside_by_call[platform::call_name(call)];
        ADD_FAILURE() << what << ": " << judgement.why
                      << "; standard error: " << faulted.run.errors;
        continue;
      }
      if (judgement.state == EndState::kComplete) {
        EXPECT_EQ(faulted.run.errors, "") << what;
        continue;
      }
      const LogRecord& log = *judgement.log;
      EXPECT_EQ(unlike_failure_line(faulted.run.errors, log), "") << what;
      // The log names the failure: its code, the system's reason, and the step it happened in.
      const bool replacement_code =
          judgement.state == EndState::kCommittedUnfinished && log.code == code::kReplacement;
      EXPECT_TRUE(log.code == code_for_errno(error_number) || replacement_code)
          << what << ": code " << log.code;
      EXPECT_NE(log.description.find(std::strerror(error_number)), std::string::npos)
          << what << ": " << log.description;
      const int phase = phase_of(log.step);
      EXPECT_GE(phase, 0) << what << ": step " << log.step;
      EXPECT_GE(phase, last_phase) << what << ": step " << log.step << " after an earlier fault "
                                   << "reported a later step";
      if (phase >= 0) last_phase = phase;
      if (judgement.state == EndState::kCommittedUnfinished ||
          judgement.state == EndState::kCompleteLogged) {
        EXPECT_EQ(log.step, 881) << what;
      }
    }
  }
  std::cout << "[ sweep    ] " << call_count << " calls in the clean run, " << faults
            << " faults injected (EIO, ENOSPC, EACCES)\n";
  for (EndState state : {EndState::kComplete, EndState::kBefore, EndState::kCommittedUnfinished,
                         EndState::kCompleteLogged, EndState::kOutside}) {
    std::cout << "[ sweep    ]   " << state_name(state) << ": " << states[state] << "\n";
  }
  for (const auto& [call, count] : outside_by_call) {
    std::cout << "[ sweep    ]   outside, failing call " << call << ": " << count << "\n";
  }
  EXPECT_EQ(states[EndState::kOutside], 0);
  // Every kind of end a fault can cause happens somewhere in the sweep.
  EXPECT_GT(states[EndState::kBefore], 0);
  EXPECT_GT(states[EndState::kCommittedUnfinished], 0);
  EXPECT_GT(states[EndState::kCompleteLogged], 0);
}

// Every write cut short in turn (half its bytes put down, then the disk is full).
TEST(FaultSweep, EveryWriteCutShortEndsInAnAllowedState) {
  const CleanRun clean = clean_run(sample_database());
  std::map<EndState, int> states;
  for (long i = 1; i <= static_cast<long>(clean.calls.size()); ++i) {
    if (clean.calls[static_cast<std::size_t>(i - 1)] != Call::kWrite) continue;
    const std::string what = "write " + std::to_string(i) + " cut short";
    Faulted faulted = run_with_plan(clean.original, FaultPlan{i, ENOSPC, false, true});
    ASSERT_EQ(faulted.injected, 1) << what;
    Judgement judgement =
        judge(clean.original, clean.result, *faulted.dir, faulted.run.exit_status);
    ++states[judgement.state];
    EXPECT_NE(judgement.state, EndState::kOutside) << what << ": " << judgement.why;
    EXPECT_NE(judgement.state, EndState::kComplete) << what << ": a write cut short went unseen";
    if (judgement.log) {
      EXPECT_EQ(judgement.log->code, code::kDiskFull) << what;
      EXPECT_EQ(unlike_failure_line(faulted.run.errors, *judgement.log), "") << what;
    }
  }
  EXPECT_GT(states[EndState::kBefore], 0);
  EXPECT_GT(states[EndState::kCommittedUnfinished], 0);
}

// A disk that stays full (or a device that keeps failing) from any one call on: the trap itself
// fails, reports both failures on standard error and exits 2, and one plain run afterwards leaves
// exactly the clean run's files.
TEST(FaultSweep, FaultsThatPersistIntoTheTrapEndWithExitTwo) {
  const CleanRun clean = clean_run(sample_database());
  expect_every_kind_of_call(clean.calls);
  const long call_count = static_cast<long>(clean.calls.size());
  int runs = 0;
  for (int error_number : {ENOSPC, EIO}) {
    for (long i = 1; i <= call_count; ++i) {
      const std::string what =
          "calls from " + std::to_string(i) + " on failing with " + std::strerror(error_number);
      Faulted faulted = run_with_plan(clean.original, FaultPlan{i, error_number, true});
      ++runs;
      const std::string& errors = faulted.run.errors;
      EXPECT_EQ(faulted.run.exit_status, 2) << what << errors;
      EXPECT_EQ(errors.rfind("ze-dero: error ", 0), 0u) << what << errors;
      // In words: no step number, which would mean nothing to a user here.
      EXPECT_NE(errors.find(std::string("\nze-dero: the failure could not be recorded in "
                                        "ZE-DERO.ERR: ") +
                            std::strerror(error_number) + "\n"),
                std::string::npos)
          << what << errors;
      EXPECT_EQ(errors.find(" in line "), std::string::npos) << what << errors;
      EXPECT_EQ(errors.find("(see ZE-DERO.ERR)"), std::string::npos) << what << errors;
      EXPECT_EQ(faulted.run.leaked_descriptors, 0) << what;
      EXPECT_EQ(not_recoverable(clean.original, clean.result, *faulted.dir), "") << what;
    }
  }
  std::cout << "[ sweep    ] " << runs << " runs with a persistent fault, each ended with exit 2\n";
}

// The first failure is real (a directory stands where the commit record must be created, which
// the run refuses once the three temporaries are written, and leaves alone); then each call of the
// trap fails in turn. The trap still tries every one of its actions: whatever temporary it could
// delete is gone.
TEST(FaultSweep, AFailureInsideTheTrapStillRemovesTheTemporaries) {
  const Files original = sample_database();
  auto prepare = [&](const ScratchDir& dir) {
    write_files(dir, original);
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("ZE-DERO.JNL")));
  };
  ScratchDir first;
  prepare(first);
  clear_fault_plan();
  QuietRun plain = run_quietly(first);
  const std::vector<Call> calls = recorded_calls();
  ASSERT_EQ(plain.exit_status, 1) << plain.errors;
  Files after_plain = read_files(first);
  auto log = read_log(after_plain);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->code, code::kInTheWay);
  EXPECT_EQ(log->step, 881);
  EXPECT_TRUE(temporaries_in(after_plain).empty());
  EXPECT_TRUE(std::filesystem::is_directory(first.file("ZE-DERO.JNL")));

  // The trap's first call is its look-up of the log: the run's last directory scan.
  auto last_scan = std::find(calls.rbegin(), calls.rend(), Call::kScanDirectory);
  ASSERT_NE(last_scan, calls.rend());
  const long trap_start = static_cast<long>(calls.rend() - last_scan);
  std::vector<long> deletes;  // the trap's deletions: REVIEW.TMP, INDEX.TMP, then TITLE.TMP
  for (long n = trap_start; n <= static_cast<long>(calls.size()); ++n) {
    if (calls[static_cast<std::size_t>(n - 1)] == Call::kDelete) deletes.push_back(n);
  }
  ASSERT_EQ(deletes.size(), 3u);
  const auto trap_calls = calls.begin() + (trap_start - 1);
  const long log_created =
      trap_start + static_cast<long>(std::find(trap_calls, calls.end(), Call::kOpen) - trap_calls);
  ASSERT_LT(log_created, deletes[0]);

  int runs = 0;
  for (bool persistent : {false, true}) {
    for (long j = trap_start; j <= static_cast<long>(calls.size()); ++j) {
      const std::string what = "trap call " + std::to_string(j) + " (" +
                               platform::call_name(calls[static_cast<std::size_t>(j - 1)]) +
                               (persistent ? ") and all after it" : ")") + " failing";
      ScratchDir dir;
      prepare(dir);
      set_fault_plan(FaultPlan{j, persistent ? ENOSPC : EIO, persistent});
      QuietRun run = run_quietly(dir);
      clear_fault_plan();
      ++runs;
      Files after = read_files(dir);
      EXPECT_EQ(run.exit_status, 2) << what;
      EXPECT_EQ(run.leaked_descriptors, 0) << what;
      EXPECT_EQ(run.errors.rfind("ze-dero: error 58 at step 881: create ZE-DERO.JNL: ", 0), 0u)
          << what << run.errors;
      // The log's calls come before the first deletion; a log that this run created and could
      // not write is gone again.
      const bool log_failed = j < deletes[0];
      const bool cleanup_failed = persistent || !log_failed;
      const std::string reason = std::strerror(persistent ? ENOSPC : EIO);
      const std::string first_line = run.errors.substr(0, run.errors.find('\n') + 1);
      EXPECT_EQ(first_line.ends_with("(see ZE-DERO.ERR)\n"), !log_failed) << what << run.errors;
      std::string rest = run.errors.substr(first_line.size());
      if (log_failed) {
        const std::string line =
            "ze-dero: the failure could not be recorded in ZE-DERO.ERR: " + reason + "\n";
        EXPECT_EQ(rest.substr(0, line.size()), line) << what << run.errors;
        rest = rest.substr(std::min(line.size(), rest.size()));
      }
      if (cleanup_failed) {
        EXPECT_EQ(rest.rfind("ze-dero: and then the clean-up failed: ", 0), 0u)
            << what << run.errors;
        EXPECT_TRUE(rest.ends_with(": " + reason + "\n")) << what << run.errors;
        EXPECT_EQ(rest.find('\n'), rest.size() - 1) << what << run.errors;
      } else {
        EXPECT_EQ(rest, "") << what << run.errors;
      }
      // The log is looked up by the trap's first call and created by its first open, after what
      // tells how open it may start; a removal that fails as well leaves what was made.
      const bool log_made = j > log_created;
      EXPECT_EQ(after.count("ZE-DERO.ERR") == 1, !log_failed || (persistent && log_made)) << what;
      for (const char* name : {"REVIEW.BVX", "INDEX.BVX", "TITLE.BVX", "LATEST.BVX"}) {
        EXPECT_EQ(after.at(name), original.at(name)) << what << ": " << name;
      }
      const char* temporaries[] = {"REVIEW.TMP", "INDEX.TMP", "TITLE.TMP"};
      for (std::size_t t = 0; t < 3; ++t) {
        const bool delete_failed = persistent ? deletes[t] >= j : deletes[t] == j;
        EXPECT_EQ(after.count(temporaries[t]) == 1, delete_failed)
            << what << ": " << temporaries[t];
      }
    }
  }
  std::cout << "[ trap     ] " << runs << " runs with a failure inside the trap, each exit 2\n";
}

}  // namespace
}  // namespace zedero::testing
