// The benchmark's yardstick is a fair measure only while it does ze-dero's whole job: on copies of
// the same database both must leave exactly the same files, byte for byte, and nothing else.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "data/commit_record.h"
#include "run/survey/file_set.h"
#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

Files sample(const std::string& options) {
  ScratchDir dir;
  std::string command =
      std::string(MAKE_SAMPLE_DATABASE) + " " + dir.path() + " " + options + " >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-sample-database failed");
  return read_files(dir);
}

int run_yardstick(const ScratchDir& dir, const std::string& options = "") {
  std::string command = "cd " + dir.path() + " && " YARDSTICK_BINARY " " + options + " </dev/null";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct YardstickCase {
  const char* name;
  std::function<Files()> build;
  bool rewritten;  // whether ze-dero is meant to reorder this database at all
};

void PrintTo(const YardstickCase& yardstick_case, std::ostream* out) {
  *out << yardstick_case.name;
}

class YardstickTest : public ::testing::TestWithParam<YardstickCase> {};

// The yardstick does ze-dero's I/O only while its commit record is as long as ze-dero's.
TEST(Yardstick, WritesACommitRecordAsLongAsZeDeros) {
  const std::uint64_t empty[zedero::kFileCount] = {};
  EXPECT_EQ(static_cast<std::size_t>(YARDSTICK_RECORD_LENGTH),
            zedero::data::commit_record_length(empty));
  const std::uint64_t one_page_each[zedero::kFileCount] = {1, 4096, 100};
  EXPECT_EQ(static_cast<std::size_t>(YARDSTICK_RECORD_LENGTH) + 3 * 8,
            zedero::data::commit_record_length(one_page_each));
}

TEST_P(YardstickTest, LeavesWhatZeDeroLeaves) {
  const Files before = GetParam().build();
  // Guards the case itself: one meant to rewrite that does not would compare little.
  EXPECT_EQ(expected_run(before).rewritten, GetParam().rewritten);

  ScratchDir program_dir;
  write_files(program_dir, before);
  RunResult program = run_binary(program_dir.path());
  ASSERT_EQ(program.exit_status, 0) << program.errors;

  ScratchDir yardstick_dir;
  write_files(yardstick_dir, before);
  ASSERT_EQ(run_yardstick(yardstick_dir), 0);
  EXPECT_EQ(differences(read_files(yardstick_dir), read_files(program_dir)), "");

  // The floor with the three copies at once leaves the same.
  ScratchDir at_once_dir;
  write_files(at_once_dir, before);
  ASSERT_EQ(run_yardstick(at_once_dir, "--copies-at-once"), 0);
  EXPECT_EQ(differences(read_files(at_once_dir), read_files(program_dir)), "");
}

// A latest list naming every kind of number, full entries only.
Bytes every_kind_of_entry() {
  // With 50 reviews, every fifth deleted: 50 and 5 are dropped, 51 and 0 name no review, the
  // 11th entry is never looked at.
  return latest_list({"50", "3", "0", "", "51", "-3", "+7", "5", "3", "1", "4"});
}

INSTANTIATE_TEST_SUITE_P(
    Databases, YardstickTest,
    ::testing::Values(
        YardstickCase{"InOrder",
                      [] { return sample("--reviews 120 --order sorted --deleted-every 0"); },
                      false},
        // In title order with the marked titles first (the mark sorts before every letter):
        // neither writes anything, the marked reviews included.
        YardstickCase{"InOrderWithDeletionMarks",
                      [] { return sample("--reviews 40 --order sorted --deleted-every 4"); },
                      false},
        YardstickCase{"TwoReversed",
                      [] { return sample("--reviews 2 --order reverse --deleted-every 0"); }, true},
        YardstickCase{"Reversed",
                      [] { return sample("--reviews 300 --order reverse --deleted-every 10"); },
                      true},
        YardstickCase{"RandomWithDeletions",
                      [] { return sample("--reviews 37 --order random --deleted-every 4"); }, true},
        YardstickCase{"RandomWithoutLatest",
                      [] { return sample("--reviews 25 --order random --no-latest"); }, true},
        YardstickCase{"AllDeleted",
                      [] { return sample("--reviews 4 --order reverse --deleted-every 1"); }, true},
        YardstickCase{"EveryKindOfLatestEntry",
                      [] {
                        Files f = sample("--reviews 50 --order reverse --deleted-every 5");
                        f["LATEST.BVX"] = every_kind_of_entry();
                        return f;
                      },
                      true},
        // Entry 3 ends three bytes into its number field: " 12" reads as review 12, and the
        // renumbered entry is written whole.
        YardstickCase{"LatestPartialEntry",
                      [] {
                        Files f = sample("--reviews 30 --order random --deleted-every 3");
                        f["LATEST.BVX"] = latest_list({"2", "9"}) + Bytes(58, 't') + " 12";
                        return f;
                      },
                      true},
        YardstickCase{"EqualTitlesKeepTheirOrder",
                      [] {
                        Files f = file_set({"M", "Z", "K", "A", ",Q", "B", "K", "C", "K", "A"});
                        f["LATEST.BVX"] = latest_list({"3", "7", "9", "4", "10", "5"});
                        return f;
                      },
                      true}),
    [](const ::testing::TestParamInfo<YardstickCase>& tested) { return tested.param.name; });

}  // namespace
}  // namespace zedero::testing
