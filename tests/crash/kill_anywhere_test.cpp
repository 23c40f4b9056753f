// kill -9 at every call a run makes, and inside every copy command: one more plain run must
// leave exactly what one clean run leaves, and nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "tests/crash/crash_support.h"

namespace zedero::testing {
namespace {

constexpr char kFinished[] = "ze-dero: finished the replacement an interrupted run began\n";

// How many calls a whole run of ze-dero-killable makes on `database`.
long calls_of_whole_run(const Files& database) {
  ScratchDir dir;
  ScratchDir work;
  write_files(dir, database);
  RunResult result =
      run(kKillable, dir.path(), {.environment = {{"ZE_DERO_COUNT_CALLS", work.file("count")}}});
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(differences(read_files(dir), clean_result()), "");
  return std::stol(work.read("count"));
}

TEST(KillAnywhere, EveryCallThenOnePlainRunLeavesTheCleanResult) {
  const long count = calls_of_whole_run(crash_database());
  ASSERT_GT(count, 100);
  long finished_by_next_run = 0;
  for (long n = 1; n <= count; ++n) {
    ScratchDir dir;
    write_files(dir, crash_database());
    RunResult killed =
        run(kKillable, dir.path(), {.environment = {{"ZE_DERO_KILL_AT", std::to_string(n)}}});
    ASSERT_EQ(killed.exit_status, kKilled) << "call " << n << ": " << killed.errors;
    const bool committed = dir.exists("ZE-DERO.JNL");

    RunResult next = run(kProgram, dir.path());
    EXPECT_EQ(next.exit_status, 0) << "killed at call " << n << ": " << next.errors;
    EXPECT_EQ(differences(read_files(dir), clean_result()), "") << "killed at call " << n;
    // Only a run that found a record says it finished one; a record cut short is no commit.
    if (next.errors == kFinished) {
      ++finished_by_next_run;
      EXPECT_TRUE(committed) << "killed at call " << n;
    } else {
      EXPECT_EQ(next.errors, "") << "killed at call " << n;
    }
  }
  // Kills past the commit must have been among them, or the replacement went untested.
  EXPECT_GT(finished_by_next_run, 10);
  std::cout << "[ kill points ] " << count << " calls, " << finished_by_next_run
            << " of them left a whole commit record\n";
}

// A copy command killed with its run: before it wrote, half way, or after it wrote everything;
// the other two copies made at once beside it, or as if one after another (those before it done,
// those after it never made).
using CopyKill = std::tuple<std::string, std::string, FakeCp::Others>;
class KillInsideCopy : public ::testing::TestWithParam<CopyKill> {};

TEST_P(KillInsideCopy, OnePlainRunLeavesTheCleanResult) {
  const auto& [data, mode, others] = GetParam();
  const std::string temporary = data.substr(0, data.size() - 3) + "TMP";
  FakeCp cp;
  ScratchDir dir;
  write_files(dir, crash_database());
  RunResult killed = run(kProgram, dir.path(), {.environment = cp.environment(data, mode, others)});
  ASSERT_EQ(killed.exit_status, kKilled) << killed.errors;
  ASSERT_TRUE(wait_until_unlocked(dir.path()));

  // The state is the one the case means.
  ASSERT_TRUE(dir.exists("ZE-DERO.JNL"));
  const Bytes copied = dir.read(temporary);
  ASSERT_EQ(copied, clean_result().at(data));
  const std::map<std::string, Bytes> left_by_mode = {
      {"kill-before", crash_database().at(data)},
      {"kill-half", copied.substr(0, copied.size() / 2)},
      {"kill-after", copied}};
  EXPECT_EQ(dir.read(data), left_by_mode.at(mode));

  RunResult next = run(kProgram, dir.path());
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  EXPECT_EQ(next.errors, kFinished);
  EXPECT_EQ(differences(read_files(dir), clean_result()), "");
}

std::string copy_case_name(const ::testing::TestParamInfo<CopyKill>& info) {
  const std::string& target = std::get<0>(info.param);
  std::string name =
      target.substr(0, target.find('.')) + "_" + std::get<1>(info.param) +
      (std::get<2>(info.param) == FakeCp::Others::kAtOnce ? "_others_at_once" : "_others_in_turn");
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    EachCopy, KillInsideCopy,
    ::testing::Combine(::testing::Values<std::string>("REVIEW.BVX", "INDEX.BVX", "TITLE.BVX"),
                       ::testing::Values<std::string>("kill-before", "kill-half", "kill-after"),
                       ::testing::Values(FakeCp::Others::kInTurn, FakeCp::Others::kAtOnce)),
    copy_case_name);

// The three copies overlap: while one copy command is held, the other two have started and
// copied. The run killed then, and the held command then copying or giving up: one more plain
// run leaves the clean result.
using OverlapKill = std::tuple<std::string, bool>;
class KillWhileTheCopiesOverlap : public ::testing::TestWithParam<OverlapKill> {};

TEST_P(KillWhileTheCopiesOverlap, OnePlainRunLeavesTheCleanResult) {
  const auto& [held, held_copies] = GetParam();
  FakeCp cp;
  ScratchDir dir;
  write_files(dir, crash_database());
  Started started = start(kProgram, dir.path(), {.environment = cp.environment(held, "hold")});
  ASSERT_TRUE(wait_for_file(cp.held()));
  for (const std::string name : {"REVIEW", "INDEX", "TITLE"}) {
    if (name + ".BVX" == held) continue;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (dir.read(name + ".BVX") != clean_result().at(name + ".BVX") &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(dir.read(name + ".BVX"), clean_result().at(name + ".BVX"))
        << name << ".BVX was not copied while " << held << "'s copy was held";
  }
  EXPECT_EQ(dir.read(held), crash_database().at(held));
  ASSERT_EQ(::kill(started.pid, SIGKILL), 0);
  const RunResult killed = finish(started);
  ASSERT_EQ(killed.exit_status, kKilled) << killed.errors;
  // The held command outlives the run and holds the lock until it ends.
  if (held_copies) {
    std::ofstream(cp.release()).put('\n');
  } else {
    std::filesystem::remove(cp.held());
  }
  ASSERT_TRUE(wait_until_unlocked(dir.path()));
  EXPECT_EQ(dir.read(held), held_copies ? clean_result().at(held) : crash_database().at(held));

  RunResult next = run(kProgram, dir.path());
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  EXPECT_EQ(next.errors, kFinished);
  EXPECT_EQ(differences(read_files(dir), clean_result()), "");
}

INSTANTIATE_TEST_SUITE_P(
    EachCopy, KillWhileTheCopiesOverlap,
    ::testing::Combine(::testing::Values<std::string>("REVIEW.BVX", "INDEX.BVX", "TITLE.BVX"),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<OverlapKill>& overlap) {
      const std::string& held = std::get<0>(overlap.param);
      return held.substr(0, held.find('.')) + "_held" +
             (std::get<1>(overlap.param) ? "_then_copies" : "_then_gives_up");
    });

}  // namespace
}  // namespace zedero::testing
