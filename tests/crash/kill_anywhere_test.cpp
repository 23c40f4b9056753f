// kill -9 at every call a run makes, and inside every copy command: one more plain run must
// leave exactly what one clean run leaves, and nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <string>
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

// A copy command killed with its run: before it wrote, half way, or after it wrote everything.
class KillInsideCopy : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(KillInsideCopy, OnePlainRunLeavesTheCleanResult) {
  const auto& [data, mode] = GetParam();
  const std::string temporary = data.substr(0, data.size() - 3) + "TMP";
  FakeCp cp;
  ScratchDir dir;
  write_files(dir, crash_database());
  RunResult killed = run(kProgram, dir.path(), {.environment = cp.environment(data, mode)});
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

std::string copy_case_name(
    const ::testing::TestParamInfo<std::tuple<std::string, std::string>>& info) {
  const std::string& target = std::get<0>(info.param);
  std::string name = target.substr(0, target.find('.')) + "_" + std::get<1>(info.param);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    EachCopy, KillInsideCopy,
    ::testing::Combine(::testing::Values<std::string>("REVIEW.BVX", "INDEX.BVX", "TITLE.BVX"),
                       ::testing::Values<std::string>("kill-before", "kill-half", "kill-after")),
    copy_case_name);

}  // namespace
}  // namespace zedero::testing
