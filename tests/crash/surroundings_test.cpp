// What around the database a run must cope with: two names for one file, the database's
// permissions, a console that cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "tests/crash/crash_support.h"
#include "tests/support/test_names.h"

namespace zedero::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two entries that match one name ignoring case.
struct NamePair {
  const char* test_name;
  const char* first;
  const char* second;
  int step = 0;  // the step that opens the file
};

void PrintTo(const NamePair& pair, std::ostream* out) {
  *out << pair.first << " and " << pair.second;
}

class TwoNamesForOneFile : public ::testing::TestWithParam<NamePair> {};

TEST_P(TwoNamesForOneFile, RefusedBeforeReadingAnything) {
  const NamePair& pair = GetParam();
  Files before = crash_database();
  const Bytes content = before.count(pair.first) ? before[pair.first] : Bytes(100, 'x');
  before[pair.first] = content;
  before[pair.second] = content;
  ScratchDir dir;
  write_files(dir, before);

  RunResult result;
  const Trace trace = traced_run(dir.path(), result);
  EXPECT_EQ(result.exit_status, 1);
  const std::string both = std::string(pair.first) + " and " + pair.second + " both match";
  EXPECT_THAT(result.errors,
              StartsWith("ze-dero: error 95 at step " + std::to_string(pair.step) + ": "));
  EXPECT_THAT(result.errors, HasSubstr(both));
  const Files after = read_files(dir);
  EXPECT_THAT(logged_message(after), StartsWith("Error 95 in line"));
  EXPECT_THAT(logged_description(after), HasSubstr(both));
  EXPECT_EQ(differences(without_log(after), before), "");
  // Nothing was opened or read before the log.
  for (const TracedCall& call : trace.calls) {
    if (std::any_of(call.effects.begin(), call.effects.end(), [](const RecordedEffect& effect) {
          return effect_text(effect) == "create ZE-DERO.ERR";
        })) {
      break;
    }
    EXPECT_NE(call.call, platform::Call::kRead) << "call " << call.number;
    EXPECT_NE(call.call, platform::Call::kOpen) << "call " << call.number;
  }
}

INSTANTIATE_TEST_SUITE_P(Names, TwoNamesForOneFile,
                         ::testing::Values(NamePair{"reviews", "REVIEW.BVX", "review.bvx", 850},
                                           NamePair{"index", "INDEX.BVX", "index.BVX", 851},
                                           NamePair{"titles", "TITLE.BVX", "Title.Bvx", 852},
                                           NamePair{"latest", "LATEST.BVX", "latest.bvx", 880},
                                           NamePair{"temporary", "REVIEW.TMP", "review.tmp", 880},
                                           NamePair{"record", "ZE-DERO.JNL", "ze-dero.jnl", 845}),
                         [](const ::testing::TestParamInfo<NamePair>& pair) {
                           return pair.param.test_name;
                         });

// Two spellings of the error log itself: the failure cannot be logged under either (exit 2), and
// nothing is touched, whether the database is fresh or a run stopped past its commit left it.
// Once one spelling is gone the next run goes on as usual.
class TwoNamesForTheLog : public ::testing::TestWithParam<std::tuple<NamePair, bool>> {};

TEST_P(TwoNamesForTheLog, RefusedWithoutTouchingAnything) {
  const auto& [pair, stopped_past_the_commit] = GetParam();
  ScratchDir dir;
  write_files(dir, crash_database());
  if (stopped_past_the_commit) {
    FakeCp cp;
    const RunResult killed =
        run(kProgram, dir.path(),
            {.environment = cp.environment("INDEX.BVX", "kill-half", FakeCp::Others::kInTurn)});
    ASSERT_EQ(killed.exit_status, kKilled);
    ASSERT_TRUE(wait_until_unlocked(dir.path()));
    ASSERT_TRUE(dir.exists("ZE-DERO.JNL"));
  }
  dir.write(pair.first, "the log as one spelling has it\n");
  dir.write(pair.second, "the log as the other has it\n");
  const Files before = read_files(dir);

  const RunResult result = run(kProgram, dir.path());
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_THAT(result.errors, StartsWith(std::string("ze-dero: error 95 at step 0: ") +
                                        "find ZE-DERO.ERR: " + pair.first + " and " + pair.second +
                                        " both match"));
  EXPECT_EQ(differences(read_files(dir), before), "");

  ASSERT_EQ(::unlink(dir.file(pair.second).c_str()), 0);
  const RunResult next = run(kProgram, dir.path());
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  EXPECT_EQ(next.errors, stopped_past_the_commit ? kFinishedLine : "");
  Files expected = clean_result();
  expected[pair.first] = before.at(pair.first);
  EXPECT_EQ(differences(read_files(dir), expected), "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, TwoNamesForTheLog,
    ::testing::Combine(::testing::Values(NamePair{"upper_and_lower", "ZE-DERO.ERR", "ze-dero.err"},
                                         NamePair{"mixed", "ZE-DERO.err", "Ze-Dero.Err"}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<NamePair, bool>>& param) {
      return std::string(std::get<0>(param.param).test_name) +
             (std::get<1>(param.param) ? "_stopped_past_the_commit" : "_fresh");
    });

// The permission bits of every entry in `dir` are within the database's, and equal them for a
// database others may read.
void expect_modes(const ScratchDir& dir, unsigned database_mode, const std::string& when) {
  for (const std::string& name : dir.names()) {
    struct stat s {};
    ASSERT_EQ(::lstat(dir.file(name).c_str(), &s), 0) << name;
    const unsigned mode = s.st_mode & 07777;
    EXPECT_EQ(mode & ~database_mode, 0u) << name << " is " << std::oct << mode << " " << when;
    if (database_mode == 0644) {
      EXPECT_EQ(mode, 0644u) << name << " " << when;
    }
  }
}

// A database kept at `mode` in a directory at 755, the run under umask 022; with `missing`
// files left out, for the run to create.
void write_database_at(const ScratchDir& dir, unsigned mode,
                       const std::vector<std::string>& missing) {
  std::filesystem::permissions(dir.path(), static_cast<std::filesystem::perms>(0755));
  Files files = crash_database();
  for (const std::string& name : missing) files.erase(name);
  write_files(dir, files);
  for (const auto& [name, content] : files) ::chmod(dir.file(name).c_str(), mode);
}

using ModeCase = std::tuple<unsigned, std::vector<std::string>>;

class DatabaseMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(DatabaseMode, EveryFileTheRunMakesIsNoMoreOpen) {
  const auto& [mode, missing] = GetParam();
  ScratchDir dir;
  write_database_at(dir, mode, missing);
  FakeCp cp;
  Started started =
      start(kProgram, dir.path(), {.environment = cp.environment("REVIEW.BVX", "hold")});
  ASSERT_TRUE(wait_for_file(cp.held()));
  for (const char* name : {"REVIEW.TMP", "INDEX.TMP", "TITLE.TMP", "ZE-DERO.JNL", "INDEX.BVX"}) {
    EXPECT_TRUE(dir.exists(name)) << name;
  }
  expect_modes(dir, mode, "during the first copy");
  std::ofstream(cp.release()).close();
  RunResult result = finish(started);
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_TRUE(dir.exists("LATEST.BVX"));
  expect_modes(dir, mode, "after the run");
}

TEST_P(DatabaseMode, LogAndKeptFilesAfterAFailureAreNoMoreOpen) {
  const auto& [mode, missing] = GetParam();
  ScratchDir dir;
  write_database_at(dir, mode, missing);
  FakeCp cp;
  RunResult failed =
      run(kProgram, dir.path(),
          {.environment = cp.environment("INDEX.BVX", "fail", FakeCp::Others::kInTurn)});
  EXPECT_EQ(failed.exit_status, 1);
  for (const char* name : {"ZE-DERO.ERR", "ZE-DERO.JNL", "REVIEW.TMP", "INDEX.TMP"}) {
    EXPECT_TRUE(dir.exists(name)) << name;
  }
  expect_modes(dir, mode, "after the failure");
  RunResult next = run(kProgram, dir.path());
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  expect_modes(dir, mode, "after the run that finished it");
}

// Each file a clean run on the database creates, and the number of the call that created it.
std::vector<std::pair<std::string, long>> traced_creations(
    unsigned mode, const std::vector<std::string>& missing) {
  ScratchDir dir;
  write_database_at(dir, mode, missing);
  RunResult result;
  std::vector<std::pair<std::string, long>> creations;
  for (const TracedCall& call : traced_run(dir.path(), result).calls) {
    for (const RecordedEffect& effect : call.effects) {
      if (effect.kind == platform::EffectKind::kCreate) {
        creations.emplace_back(effect.name, call.number);
      }
    }
  }
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  return creations;
}

// Held just after each file the run creates: even then it is no more open than the database.
TEST_P(DatabaseMode, NewFilesAreNeverMoreOpenEvenForAMoment) {
  const auto& [mode, missing] = GetParam();
  const auto creations = traced_creations(mode, missing);
  ASSERT_FALSE(creations.empty());
  EXPECT_EQ(creations.size(), 4 + missing.size());
  for (const auto& [name, number] : creations) {
    ScratchDir dir;
    write_database_at(dir, mode, missing);
    HeldRun held(dir.path(), number + 1);
    ASSERT_TRUE(held.held()) << name;
    struct stat s {};
    ASSERT_EQ(::lstat(dir.file(name).c_str(), &s), 0) << name;
    EXPECT_EQ(s.st_mode & 07777 & ~mode, 0u)
        << name << " is " << std::oct << (s.st_mode & 07777) << " just after its creation";
  }
}

// Killed just after each file the run creates, before it can give the file its mode: the next
// run still leaves every file with the mode a clean run gives it.
TEST_P(DatabaseMode, KilledJustAfterEachCreationTheNextRunLeavesTheModes) {
  const auto& [mode, missing] = GetParam();
  const auto creations = traced_creations(mode, missing);
  ASSERT_FALSE(creations.empty());
  for (const auto& [name, number] : creations) {
    ScratchDir dir;
    write_database_at(dir, mode, missing);
    const RunResult killed = run(
        kKillable, dir.path(), {.environment = {{"ZE_DERO_KILL_AT", std::to_string(number + 1)}}});
    ASSERT_EQ(killed.exit_status, kKilled) << name;
    ASSERT_TRUE(wait_until_unlocked(dir.path()));
    const RunResult next = run(kProgram, dir.path());
    EXPECT_EQ(next.exit_status, 0) << next.errors;
    expect_modes(dir, mode, "after a run killed just after creating " + name);
  }
}

std::string mode_case_name(const ::testing::TestParamInfo<ModeCase>& mode_case) {
  const unsigned mode = std::get<0>(mode_case.param);
  return std::string(mode == 0600 ? "mode_600" : "mode_644") +
         (std::get<1>(mode_case.param).empty() ? "" : "_index_and_latest_missing");
}

INSTANTIATE_TEST_SUITE_P(Modes, DatabaseMode,
                         ::testing::Combine(::testing::Values(0600u, 0644u),
                                            ::testing::Values(std::vector<std::string>{},
                                                              std::vector<std::string>{
                                                                  "INDEX.BVX", "LATEST.BVX"})),
                         mode_case_name);

// The permission bits of the entry `name` in `dir`.
unsigned mode_of(const ScratchDir& dir, const std::string& name) {
  struct stat s {};
  if (::lstat(dir.file(name).c_str(), &s) != 0) return 01000000;  // shows as missing
  return s.st_mode & 07777;
}

// The mode a file of `mode` has once its contents are rewritten, as cp rewrites a data file: the
// kernel clears its set-id bits when the writer lacks CAP_FSETID, and keeps them for root.
unsigned mode_after_a_rewrite(unsigned mode) {
  ScratchDir dir;
  const std::string probe = dir.file("PROBE");
  std::ofstream(probe) << "old";
  if (::chmod(probe.c_str(), mode) != 0) return 01000000;
  std::ofstream(probe, std::ios::trunc) << "new";
  return mode_of(dir, "PROBE");
}

// Each data file's own mode, and the latest list's.
struct MixedModes {
  const char* name;
  unsigned reviews, index, titles, latest;
};

void PrintTo(const MixedModes& modes, std::ostream* out) {
  *out << modes.name;
}

class MixedDatabaseModes : public ::testing::TestWithParam<MixedModes> {};

// Each temporary holds what its own data file holds, and so has that file's read and write bits
// (no setuid, setgid, sticky or execute bit), whatever the other data files have; the commit
// record holds the latest list's entries and what the reviews say, and is no more open than
// either. The copies keep each data file's mode, less what the kernel clears on a write.
TEST_P(MixedDatabaseModes, EachTemporaryHasItsOwnDataFilesMode) {
  const MixedModes& modes = GetParam();
  ScratchDir dir;
  write_files(dir, crash_database());
  const std::pair<const char*, unsigned> data_modes[] = {{"REVIEW.BVX", modes.reviews},
                                                         {"INDEX.BVX", modes.index},
                                                         {"TITLE.BVX", modes.titles},
                                                         {"LATEST.BVX", modes.latest}};
  for (const auto& [name, mode] : data_modes) {
    ASSERT_EQ(::chmod(dir.file(name).c_str(), mode), 0) << name;
  }
  FakeCp cp;
  Started started =
      start(kProgram, dir.path(), {.environment = cp.environment("REVIEW.BVX", "hold")});
  ASSERT_TRUE(wait_for_file(cp.held()));
  EXPECT_EQ(mode_of(dir, "REVIEW.TMP"), modes.reviews & 0666);
  EXPECT_EQ(mode_of(dir, "INDEX.TMP"), modes.index & 0666);
  EXPECT_EQ(mode_of(dir, "TITLE.TMP"), modes.titles & 0666);
  EXPECT_EQ(mode_of(dir, "ZE-DERO.JNL"), modes.reviews & modes.latest & 0666);
  std::ofstream(cp.release()).close();
  const RunResult result = finish(started);
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(differences(read_files(dir), clean_result()), "");
  for (const auto& [name, mode] : data_modes) {
    EXPECT_EQ(mode_of(dir, name), mode_after_a_rewrite(mode)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MixedDatabaseModes,
    ::testing::Values(MixedModes{"private_index", 0644, 0600, 0644, 0644},
                      MixedModes{"group_writable_titles", 0640, 0640, 0660, 0600},
                      MixedModes{"shared_reviews_private_rest", 0666, 0600, 0600, 0664},
                      MixedModes{"setuid_executable_index", 0644, 04755, 02750, 0644}),
    [](const ::testing::TestParamInfo<MixedModes>& param) {
      return std::string(param.param.name);
    });

// A latest list the run creates, under a umask.
struct CreatedLatestCase {
  unsigned reviews;  // the reviews' mode
  int umask;
};

void PrintTo(const CreatedLatestCase& c, std::ostream* out) {
  *out << "reviews " << std::oct << c.reviews << ", umask " << c.umask;
}

class CreatedLatestList : public ::testing::TestWithParam<CreatedLatestCase> {};

// A database without a latest list gets one with the reviews' read and write bits: the umask
// neither narrows them (a group that shares the database shares the list) nor is needed to keep
// them closed. So it is, too, when the run that created it was killed at once and the next run
// finished the replacement.
TEST_P(CreatedLatestList, HasTheReviewsMode) {
  const CreatedLatestCase& c = GetParam();
  const unsigned expected = c.reviews & 0666;
  Files database = crash_database();
  database.erase("LATEST.BVX");
  auto write_database = [&](const ScratchDir& dir) {
    write_files(dir, database);
    ASSERT_EQ(::chmod(dir.file("REVIEW.BVX").c_str(), c.reviews), 0);
  };
  long created = 0;
  {
    ScratchDir dir;
    write_database(dir);
    RunResult traced;
    created = traced_run(dir.path(), traced).call_reporting("create LATEST.BVX");
    EXPECT_EQ(traced.exit_status, 0) << traced.errors;
  }
  ASSERT_GT(created, 0);
  {
    ScratchDir dir;
    write_database(dir);
    const RunResult result = run(kProgram, dir.path(), {.environment = {}, .umask = c.umask});
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(mode_of(dir, "LATEST.BVX"), expected) << "a clean run";
  }
  {
    ScratchDir dir;
    write_database(dir);
    const RunResult killed =
        run(kKillable, dir.path(),
            {.environment = {{"ZE_DERO_KILL_AT", std::to_string(created + 1)}}, .umask = c.umask});
    ASSERT_EQ(killed.exit_status, kKilled);
    ASSERT_TRUE(dir.exists("LATEST.BVX"));
    const RunResult next = run(kProgram, dir.path(), {.environment = {}, .umask = c.umask});
    EXPECT_EQ(next.exit_status, 0) << next.errors;
    EXPECT_EQ(next.errors, kFinishedLine);
    EXPECT_EQ(mode_of(dir, "LATEST.BVX"), expected) << "killed just after creating it";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CreatedLatestList,
    ::testing::Values(CreatedLatestCase{0664, 022}, CreatedLatestCase{0666, 022},
                      CreatedLatestCase{0640, 022}, CreatedLatestCase{04775, 022},
                      CreatedLatestCase{0600, 022}, CreatedLatestCase{0664, 077},
                      CreatedLatestCase{0644, 0}),
    NameFromPrinting());

// A latest list found where the commit record says there was none: the run that finishes the
// replacement writes it, but keeps its mode, wider or narrower than the reviews', since it did
// not create it.
struct ListThereCase {
  unsigned reviews;
  unsigned latest;
};

void PrintTo(const ListThereCase& c, std::ostream* out) {
  *out << "reviews " << std::oct << c.reviews << ", latest list " << c.latest;
}

class LatestListFoundThere : public ::testing::TestWithParam<ListThereCase> {};

TEST_P(LatestListFoundThere, KeepsItsMode) {
  const ListThereCase& c = GetParam();
  Files database = crash_database();
  database.erase("LATEST.BVX");
  long created = 0;
  {
    ScratchDir dir;
    write_files(dir, database);
    RunResult traced;
    created = traced_run(dir.path(), traced).call_reporting("create LATEST.BVX");
    EXPECT_EQ(traced.exit_status, 0) << traced.errors;
  }
  ASSERT_GT(created, 0);
  ScratchDir dir;
  write_files(dir, database);
  ASSERT_EQ(::chmod(dir.file("REVIEW.BVX").c_str(), c.reviews), 0);
  // Stopped after the commit, just before the list would have been created.
  const RunResult killed =
      run(kKillable, dir.path(), {.environment = {{"ZE_DERO_KILL_AT", std::to_string(created)}}});
  ASSERT_EQ(killed.exit_status, kKilled);
  ASSERT_TRUE(wait_until_unlocked(dir.path()));
  ASSERT_TRUE(dir.exists("ZE-DERO.JNL"));
  ASSERT_FALSE(dir.exists("LATEST.BVX"));
  dir.write("LATEST.BVX", "");
  ASSERT_EQ(::chmod(dir.file("LATEST.BVX").c_str(), c.latest), 0);

  const RunResult next = run(kProgram, dir.path());

  EXPECT_EQ(next.exit_status, 0) << next.errors;
  EXPECT_EQ(next.errors, kFinishedLine);
  EXPECT_EQ(mode_of(dir, "LATEST.BVX"), c.latest);
  EXPECT_EQ(dir.read("LATEST.BVX"), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, LatestListFoundThere,
                         ::testing::Values(ListThereCase{0664, 0600}, ListThereCase{0600, 0644}));

// Standard output that cannot be written: the run goes on as if it could.
class DeadConsole : public ::testing::TestWithParam<Console> {};

TEST_P(DeadConsole, RunEndsAsACleanRun) {
  ScratchDir dir;
  write_files(dir, crash_database());
  Launch launch;
  launch.console = GetParam();
  RunResult result = run(kProgram, dir.path(), launch);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(differences(read_files(dir), clean_result()), "");
}

std::string console_name(const ::testing::TestParamInfo<Console>& console) {
  switch (console.param) {
    case Console::kClosedPipe:
      return "closed_pipe";
    case Console::kClosed:
      return "closed";
    case Console::kFull:
      return "dev_full";
    case Console::kCaptured:
      break;
  }
  return "captured";
}

INSTANTIATE_TEST_SUITE_P(Consoles, DeadConsole,
                         ::testing::Values(Console::kClosedPipe, Console::kClosed, Console::kFull),
                         console_name);

}  // namespace
}  // namespace zedero::testing
