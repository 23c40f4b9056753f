// Copy commands that cannot run or fail, and temporaries that another program removes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/crash/crash_support.h"

namespace zedero::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kFinished[] = "ze-dero: finished the replacement an interrupted run began\n";

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The data files and the latest list as `files` has them.
void expect_database(const Files& actual, const Files& expected) {
  for (const char* name : {"REVIEW.BVX", "INDEX.BVX", "TITLE.BVX", "LATEST.BVX"}) {
    ASSERT_TRUE(actual.count(name)) << name;
    EXPECT_EQ(actual.at(name), expected.at(name)) << name;
  }
}

// A copy that came out wrong (cp said it succeeded) is cut to nothing, and the cut is flushed
// before the run ends: a crash must not bring back the wrong bytes, which are neither the old
// contents nor the new and would leave the next run only a refusal. The next run finishes.
TEST(CopyFailure, ACopyThatCameOutWrongIsCutAndTheCutFlushed) {
  ScratchDir dir;
  write_files(dir, crash_database());
  FakeCp cp;
  RunResult result;
  const Trace trace = traced_run(dir.path(), result, {}, cp.environment("INDEX.BVX", "short"));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.errors,
              StartsWith("ze-dero: error 90 at step 881: unfinished, run ze-dero again: check the "
                         "copy to INDEX.BVX: wrong length after cp"));
  bool cut = false;
  bool flushed_after_the_cut = false;
  for (const TracedCall& call : trace.calls) {
    for (const RecordedEffect& effect : call.effects) {
      if (effect_text(effect) == "truncate INDEX.BVX") cut = true;
      if (cut && effect_text(effect) == "sync INDEX.BVX") flushed_after_the_cut = true;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(flushed_after_the_cut);
  EXPECT_EQ(dir.read("INDEX.BVX"), "");

  const RunResult next = run(kProgram, dir.path());
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  EXPECT_EQ(next.errors, kFinished);
  expect_database(read_files(dir), clean_result());
}

// cp cannot be found: the run refuses before its commit, since no copy could be made, and leaves
// nothing but the log; the next run with a working PATH sorts as usual.
TEST(CopyFailure, CpMissingFromPathIsRefusedBeforeTheCommit) {
  FakeCp cp;
  ScratchDir dir;
  write_files(dir, crash_database());
  RunResult failed = run(kProgram, dir.path(), {.environment = {{"PATH", cp.empty_path()}}});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.errors,
            "ze-dero: error 90 at step 881: copy REVIEW.TMP to REVIEW.BVX: cp not found (status "
            "127) (see ZE-DERO.ERR)\n");
  const Files after = read_files(dir);
  expect_database(after, crash_database());
  for (const char* name : {"ZE-DERO.JNL", "REVIEW.TMP", "INDEX.TMP", "TITLE.TMP"}) {
    EXPECT_FALSE(after.count(name)) << name;
  }
  EXPECT_EQ(logged_message(after), "Error 90 in line 881");
  EXPECT_THAT(logged_description(after), Not(StartsWith("unfinished")));

  RunResult next = run(kProgram, dir.path());
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  EXPECT_EQ(next.errors, "");
  EXPECT_EQ(differences(without_log(read_files(dir)), clean_result()), "");
}

// cp gone once the run had looked for it (the shell's status for a command it cannot find): the
// failure comes past the commit, so the record and the temporaries are kept, and the next run
// finishes the replacement.
TEST(CopyFailure, CpGoneAfterTheLookKeepsTheRecordForTheNextRun) {
  FakeCp cp;
  ScratchDir dir;
  write_files(dir, crash_database());
  RunResult failed =
      run(kProgram, dir.path(), {.environment = cp.environment("REVIEW.BVX", "gone")});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.errors,
            "ze-dero: error 90 at step 881: unfinished, run ze-dero again: copy REVIEW.TMP to "
            "REVIEW.BVX: cp not found (status 127) (see ZE-DERO.ERR)\n");
  const Files after = read_files(dir);
  // The other copies, made at the same time, may have come out right and are kept.
  for (const char* name : {"REVIEW.BVX", "LATEST.BVX"}) {
    EXPECT_EQ(after.at(name), crash_database().at(name)) << name;
  }
  for (const char* name : {"ZE-DERO.JNL", "REVIEW.TMP", "INDEX.TMP", "TITLE.TMP"}) {
    EXPECT_TRUE(after.count(name)) << name;
  }
  EXPECT_EQ(logged_message(after), "Error 90 in line 881");
  EXPECT_THAT(logged_description(after), StartsWith("unfinished, run ze-dero again: "));

  RunResult next = run(kProgram, dir.path());
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  EXPECT_EQ(next.errors, kFinished);
  // The log of the failed run stays; everything else is the clean result.
  EXPECT_EQ(differences(without_log(read_files(dir)), clean_result()), "");
}

// INDEX.BVX's copy command removes INDEX.TMP and fails: the record names a temporary that is
// gone while INDEX.BVX is not yet replaced, so the next run can only refuse, changing nothing.
// The other two copies, made at the same time, came out right and are kept.
TEST(CopyFailure, TemporaryRemovedByTheCopyCommandLeavesARefusal) {
  FakeCp cp;
  ScratchDir dir;
  write_files(dir, crash_database());
  RunResult failed =
      run(kProgram, dir.path(), {.environment = cp.environment("INDEX.BVX", "delete-index-fail")});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.errors,
            "ze-dero: error 90 at step 881: unfinished, run ze-dero again: copy INDEX.TMP to "
            "INDEX.BVX: cp failed with status 1 (see ZE-DERO.ERR)\n");
  const Files failed_state = read_files(dir);
  Files copied_beside = crash_database();
  copied_beside["REVIEW.BVX"] = clean_result().at("REVIEW.BVX");
  copied_beside["TITLE.BVX"] = clean_result().at("TITLE.BVX");
  expect_database(failed_state, copied_beside);
  EXPECT_TRUE(failed_state.count("ZE-DERO.JNL"));
  EXPECT_FALSE(failed_state.count("INDEX.TMP"));

  RunResult next = run(kProgram, dir.path());
  EXPECT_EQ(next.exit_status, 1);
  EXPECT_THAT(next.errors, StartsWith("ze-dero: error 94 at step 845: "));
  EXPECT_THAT(next.errors,
              HasSubstr("INDEX.TMP: missing, INDEX.BVX not yet replaced; nothing changed"));
  const Files after = read_files(dir);
  EXPECT_EQ(logged_message(after), "Error 94 in line 845");
  EXPECT_EQ(differences(without_log(after), without_log(failed_state)), "");
}

class SignalToTheCopysGroup : public ::testing::TestWithParam<const char*> {};

// The copy command runs in a process group of its own, so that a Ctrl-C meant for the run does
// not reach it; a SIGINT sent to that group itself stops the copy like any failed cp (code 90),
// the record and the temporaries are kept, and the next run finishes the replacement.
TEST_P(SignalToTheCopysGroup, FailsTheCopyAndTheNextRunFinishes) {
  const std::string target = GetParam();
  FakeCp cp;
  ScratchDir dir;
  write_files(dir, crash_database());
  Started started = start(kProgram, dir.path(), {.environment = cp.environment(target, "hold")});
  ASSERT_TRUE(wait_for_file(cp.held()));
  const pid_t copy = static_cast<pid_t>(std::stol(read_text(cp.held())));
  EXPECT_EQ(::getpgid(copy), copy) << "the copy is not the leader of a group of its own";
  EXPECT_NE(::getpgid(copy), ::getpgid(started.pid));
  ASSERT_EQ(::kill(-copy, SIGINT), 0);
  const RunResult failed = finish(started);
  EXPECT_EQ(failed.exit_status, 1);
  const std::string temporary = target.substr(0, target.size() - 3) + "TMP";
  EXPECT_EQ(failed.errors, "ze-dero: error 90 at step 881: unfinished, run ze-dero again: copy " +
                               temporary + " to " + target +
                               ": cp was killed by signal 2 (see ZE-DERO.ERR)\n");
  const Files after = read_files(dir);
  EXPECT_EQ(after.at(target), crash_database().at(target)) << "the held copy wrote";
  for (const char* name : {"ZE-DERO.JNL", "REVIEW.TMP", "INDEX.TMP", "TITLE.TMP"}) {
    EXPECT_TRUE(after.count(name)) << name;
  }

  const RunResult next = run(kProgram, dir.path());
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  EXPECT_EQ(next.errors, kFinished);
  EXPECT_EQ(differences(without_log(read_files(dir)), clean_result()), "");
}

INSTANTIATE_TEST_SUITE_P(Copies, SignalToTheCopysGroup,
                         ::testing::Values("REVIEW.BVX", "TITLE.BVX"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           const std::string name = param.param;
                           return name.substr(0, name.find('.'));
                         });

// Before the commit the trap removes the temporaries; one that another program removed first is
// no failure of the trap.
TEST(CopyFailure, TemporaryAlreadyGoneWhenTheTrapRemovesItIsNoFailure) {
  ScratchDir dir;
  write_files(dir, crash_database());
  // Held once the temporaries are written and flushed, before the check for changes.
  const long flushed = crash_trace().call_reporting("sync-directory .");
  RunResult failed;
  {
    HeldRun held(dir.path(), flushed + 1);
    ASSERT_TRUE(held.held());
    ASSERT_TRUE(dir.exists("INDEX.TMP"));
    std::filesystem::remove(dir.file("INDEX.TMP"));
    // Another review, so that the run fails at its check (code 93).
    write_files(dir, with_appended_review(crash_database(), "Title 31"));
    failed = held.release();
  }
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_THAT(failed.errors, StartsWith("ze-dero: error 93 at step 881: "));
  EXPECT_THAT(failed.errors, Not(HasSubstr("while handling it")));
  const Files after = read_files(dir);
  EXPECT_EQ(differences(without_log(after), with_appended_review(crash_database(), "Title 31")),
            "");
}

}  // namespace
}  // namespace zedero::testing
