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

namespace zedero::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two entries that match one name ignoring case.
struct NamePair {
  const char* test_name;
  const char* first;
  const char* second;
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
  EXPECT_THAT(result.errors, StartsWith("ze-dero: error 95 at step 0: "));
  EXPECT_THAT(result.errors, HasSubstr(both));
  const Files after = read_files(dir);
  EXPECT_THAT(logged_message(after), StartsWith("Error 95 in line"));
  EXPECT_THAT(logged_description(after), HasSubstr(both));
  EXPECT_EQ(differences(without_log(after), before), "");
  // Nothing was opened or read before the log.
  for (const TracedCall& call : trace.calls) {
    if (std::find(call.effects.begin(), call.effects.end(), "create ZE-DERO.ERR") !=
        call.effects.end()) {
      break;
    }
    EXPECT_NE(call.kind, "read") << "call " << call.number;
    EXPECT_NE(call.kind, "open") << "call " << call.number;
  }
}

INSTANTIATE_TEST_SUITE_P(Names, TwoNamesForOneFile,
                         ::testing::Values(NamePair{"reviews", "REVIEW.BVX", "review.bvx"},
                                           NamePair{"index", "INDEX.BVX", "index.BVX"},
                                           NamePair{"titles", "TITLE.BVX", "Title.Bvx"},
                                           NamePair{"latest", "LATEST.BVX", "latest.bvx"},
                                           NamePair{"temporary", "REVIEW.TMP", "review.tmp"},
                                           NamePair{"record", "ZE-DERO.JNL", "ze-dero.jnl"}),
                         [](const ::testing::TestParamInfo<NamePair>& pair) {
                           return pair.param.test_name;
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
      run(kProgram, dir.path(), {.environment = cp.environment("INDEX.BVX", "fail")});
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
    for (const std::string& effect : call.effects) {
      if (effect.rfind("create ", 0) == 0) creations.emplace_back(effect.substr(7), call.number);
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
