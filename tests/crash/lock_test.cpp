// The directory lock: one run at a time on a database, refused at once (code 92, no log), held
// by a copy command that outlives its run. Beside it the record lock on REVIEW.BVX, the one a
// network share carries to its server: held as long, and a run that finds another's refused too.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/crash/crash_support.h"

namespace zedero::testing {
namespace {

using ::testing::MatchesRegex;

constexpr char kFinished[] = "ze-dero: finished the replacement an interrupted run began\n";

// One line naming error 92, the holder when it was still there to be named (the other run),
// and what may hold the lock (a copy command can outlive its run), and no log.
void expect_locked_out(const RunResult& result) {
  EXPECT_EQ(result.exit_status, 1) << result.errors;
  EXPECT_THAT(result.errors,
              MatchesRegex("ze-dero: error 92 at step [0-9]+: lock the directory: (held by "
                           "[^ ]+ \\(pid [0-9]+\\): )?another ze-dero run, or a copy command "
                           "it left running, is working in it; nothing was changed\n"));
  EXPECT_EQ(result.errors.find("ZE-DERO.ERR"), std::string::npos) << result.errors;
}

// Whether a process other than this one holds a record lock anywhere in `file` that a write lock
// would meet, as a run on another machine would ask the server.
bool record_locked(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << file;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(fd, F_GETLK, &probe), 0);
  ::close(fd);
  return probe.l_type != F_UNLCK;
}

TEST(Lock, TwoRunsStartedTogetherLeaveOneRunsResult) {
  int locked_out = 0;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    ScratchDir dir;
    write_files(dir, crash_database());
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    Launch gated;
    gated.start_gate = gate[0];
    Started first = start(kProgram, dir.path(), gated);
    Started second = start(kProgram, dir.path(), gated);
    ::close(gate[0]);
    ::close(gate[1]);  // both go
    int refused = 0;
    for (Started* started : {&first, &second}) {
      RunResult result = finish(*started);
      if (result.exit_status == 0) continue;
      ++refused;
      expect_locked_out(result);
    }
    EXPECT_LE(refused, 1) << "round " << round;
    locked_out += refused;
    // No log either: the refused run writes none.
    EXPECT_EQ(differences(read_files(dir), clean_result()), "") << "round " << round;
  }
  std::cout << "[ lock ] " << locked_out << " of " << kRounds << " rounds had a run locked out\n";
}

// "command exec cp 'A' 'B'" -> "command_exec_cp_A_B"
std::string effect_name(const ::testing::TestParamInfo<const char*>& effect) {
  std::string name;
  for (const char* c = effect.param; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      name += *c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

// A second run while the first is held at a call of each phase.
class LockWhileHeld : public ::testing::TestWithParam<const char*> {};

TEST_P(LockWhileHeld, SecondRunFailsAtOnceAndChangesNothing) {
  ScratchDir dir;
  write_files(dir, crash_database());
  HeldRun first(dir.path(), crash_trace().call_reporting(GetParam()));
  ASSERT_TRUE(first.held());
  // The copies it started go on while it is held: what they write is its own.
  ASSERT_TRUE(wait_until_copies_ended(first.pid()));
  const Files before = read_files(dir);

  const auto started = std::chrono::steady_clock::now();
  RunResult second = run(kProgram, dir.path());
  const auto took = std::chrono::steady_clock::now() - started;
  expect_locked_out(second);
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(differences(read_files(dir), before), "");
  EXPECT_TRUE(record_locked(dir.file("REVIEW.BVX")));

  RunResult finished = first.release();
  EXPECT_EQ(finished.exit_status, 0) << finished.errors;
  EXPECT_EQ(differences(read_files(dir), clean_result()), "");
  EXPECT_FALSE(record_locked(dir.file("REVIEW.BVX")));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, LockWhileHeld,
    ::testing::Values("create REVIEW.TMP",  // the titles read, nothing written yet
                      "create ZE-DERO.JNL", "command exec cp 'INDEX.TMP' 'INDEX.BVX'",
                      "remove ZE-DERO.JNL"),
    effect_name);

std::string console_name(const ::testing::TestParamInfo<Console>& console) {
  return console.param == Console::kClosed ? "stdout_closed" : "stdout_captured";
}

// kill -9 of a run whose copy command goes on: the command holds the lock until it ends.
class OrphanedCopy : public ::testing::TestWithParam<Console> {};

TEST_P(OrphanedCopy, HoldsTheLockUntilItEnds) {
  FakeCp cp;
  ScratchDir dir;
  write_files(dir, crash_database());
  Started run_started =
      start(kProgram, dir.path(),
            {.environment = cp.environment("REVIEW.BVX", "hold"), .console = GetParam()});
  ASSERT_TRUE(wait_for_file(cp.held()));
  // The other two copies, started at once, have ended by then: only the held one is left.
  ASSERT_TRUE(wait_until_copies_ended(run_started.pid, 1));
  ::kill(run_started.pid, SIGKILL);
  EXPECT_EQ(finish(run_started).exit_status, kKilled);
  const Files before = read_files(dir);

  // The copy command is named, with its pid and the way to end it: waiting may never end it.
  std::ifstream held(cp.held());
  long pid = 0;
  held >> pid;
  ASSERT_GT(pid, 0);
  const std::string expected =
      "ze-dero: error 92 at step 0: lock the directory: held by cp (pid " + std::to_string(pid) +
      "), a copy command a stopped run left running: end it (kill " + std::to_string(pid) +
      ") and the next run finishes the replacement that run began; "
      "nothing was changed\n";
  for (int attempt = 0; attempt < 3; ++attempt) {
    const RunResult locked = run(kProgram, dir.path());
    EXPECT_EQ(locked.exit_status, 1) << locked.errors;
    EXPECT_EQ(locked.errors, expected);
    EXPECT_EQ(differences(read_files(dir), before), "") << "attempt " << attempt;
  }

  // The record lock stays with the command as well: a run through another mount of a share
  // finds it on the server.
  EXPECT_TRUE(record_locked(dir.file("REVIEW.BVX")));

  std::ofstream(cp.release()).close();
  ASSERT_TRUE(cp.wait_until_held_copy_ended());
  ASSERT_TRUE(wait_until_unlocked(dir.path()));
  EXPECT_FALSE(record_locked(dir.file("REVIEW.BVX")));
  RunResult next = run(kProgram, dir.path());
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  EXPECT_EQ(next.errors, kFinished);
  EXPECT_EQ(differences(read_files(dir), clean_result()), "");
}

// Standard output closed as well: the lock then gets descriptor 1, the one the command's own
// standard output is opened on.
INSTANTIATE_TEST_SUITE_P(Consoles, OrphanedCopy,
                         ::testing::Values(Console::kCaptured, Console::kClosed), console_name);

// A record lock on REVIEW.BVX held by another process, as a run through another mount of a share
// holds it (a read lock where ours are, since a run opens the file for reading only) or another
// program might (a write lock): 92 at once, nothing changed; once it is gone, a run sorts.
struct HeldRecordLock {
  const char* name;
  int command;  // F_OFD_SETLK: an open file's lock; F_SETLK: a process's
  short type;
};

void PrintTo(const HeldRecordLock& lock, std::ostream* out) {
  *out << lock.name;
}

class RecordLockHeld : public ::testing::TestWithParam<HeldRecordLock> {};

TEST_P(RecordLockHeld, RunFailsAtOnceAndSortsOnceItIsGone) {
  ScratchDir dir;
  write_files(dir, crash_database());
  const Files before = read_files(dir);
  const int fd = ::open(dir.file("REVIEW.BVX").c_str(),
                        (GetParam().type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock whole {};
  whole.l_type = GetParam().type;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, GetParam().command, &whole), 0);

  const auto started = std::chrono::steady_clock::now();
  expect_locked_out(run(kProgram, dir.path()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(differences(read_files(dir), before), "");

  ::close(fd);
  RunResult next = run(kProgram, dir.path());
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  EXPECT_EQ(differences(read_files(dir), clean_result()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Holders, RecordLockHeld,
    ::testing::Values(HeldRecordLock{"OpenFileReadLock", F_OFD_SETLK, F_RDLCK},
                      HeldRecordLock{"OpenFileWriteLock", F_OFD_SETLK, F_WRLCK},
                      HeldRecordLock{"ProcessReadLock", F_SETLK, F_RDLCK},
                      HeldRecordLock{"ProcessWriteLock", F_SETLK, F_WRLCK}),
    [](const ::testing::TestParamInfo<HeldRecordLock>& held) { return held.param.name; });

}  // namespace
}  // namespace zedero::testing
