// PATH entries judged by their shape rather than by who owns them: a directory that is not there
// yet, one its group may write on the way, a link that leads back to itself, a cp that cannot be
// run, and no PATH at all. Every directory here is the test's own: none of it needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/e2e/copy_path_support.h"
#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kLeftOut[] =
    "Warning: PATH was cut for the copy command; left out, as others may write them or they are "
    "not absolute:";

// What the listing's warning names after its colon, empty when it warns of nothing.
std::string left_out(const std::string& listing) {
  const std::size_t at = listing.find(kLeftOut);
  if (at == std::string::npos) return "";
  const std::size_t from = at + sizeof kLeftOut - 1;
  return listing.substr(from, listing.find('\n', from) - from);
}

struct EntryCase {
  const char* name;
  // Makes what the entry names under `base` (the test's own, 0700) and returns the entry.
  std::function<std::string(const std::string& base)> make;
  bool left_out;
};

void PrintTo(const EntryCase& c, std::ostream* out) {
  *out << c.name;
}

class PathEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(PathEntry, IsLeftOutWhereAnotherUserCouldPutACpOrTheWayHasNoEnd) {
  ScratchDir base;
  const std::string entry = GetParam().make(base.path());
  const ListedAndRun ran = list_and_run(entry + ":/usr/bin:/bin");
  ASSERT_EQ(ran.listing.exit_status, 0) << ran.listing.errors;
  EXPECT_EQ(left_out(ran.listing.output), GetParam().left_out ? " " + entry : "")
      << ran.listing.output;
  EXPECT_EQ(ran.run.exit_status, 0) << ran.run.errors;
  EXPECT_EQ(ran.differences, "");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PathEntry,
    ::testing::Values(
        // Anyone may make it in a sticky directory, and put a cp in it.
        EntryCase{"AbsentFromAStickyDirectory",
                  [](const std::string& base) { return made(base + "/sticky", 01777) + "/absent"; },
                  true},
        // Only the user could make it there.
        EntryCase{"AbsentFromTheUsersOwnDirectory",
                  [](const std::string& base) { return base + "/absent"; }, false},
        EntryCase{"BelowADirectoryItsGroupMayWrite",
                  [](const std::string& base) {
                    made(base + "/shared", 0775);
                    return made(base + "/shared/bin", 0755);
                  },
                  true},
        EntryCase{"ALinkThatLeadsBackToItself",
                  [](const std::string& base) {
                    fs::create_symlink("there", base + "/here");
                    fs::create_symlink("here", base + "/there");
                    return base + "/here";
                  },
                  true},
        EntryCase{"HoldingACpLinkThatLeadsBackToItself",
                  [](const std::string& base) {
                    const std::string bin = made(base + "/bin", 0755);
                    fs::create_symlink("cp-again", bin + "/cp");
                    fs::create_symlink("cp", bin + "/cp-again");
                    return bin;
                  },
                  true}),
    [](const ::testing::TestParamInfo<EntryCase>& param_info) {
      return std::string(param_info.param.name);
    });

// The shell passes over a cp it cannot run and takes the next one on PATH; the listing names
// that one too.
TEST(CopyCommandFound, IsTheFirstCpOnPathThatCanBeRun) {
  ScratchDir base;
  const std::string marker = base.file("stand-in-ran");
  const std::string unrunnable = made(base.file("unrunnable"), 0755);
  const std::string runnable = made(base.file("runnable"), 0755);
  write_stand_in_cp(unrunnable + "/cp", marker, 0644);
  write_stand_in_cp(runnable + "/cp", marker, 0755);

  const ListedAndRun ran = list_and_run(unrunnable + ":" + runnable + ":/usr/bin:/bin");
  const RunResult& listing = ran.listing;
  ASSERT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_NE(listing.output.find("\nThe copies use " + runnable + "/cp.\n"), std::string::npos)
      << listing.output;
  EXPECT_EQ(left_out(listing.output), "") << listing.output;
  EXPECT_EQ(ran.run.exit_status, 0) << ran.run.errors;
  EXPECT_EQ(ran.differences, "");
  EXPECT_TRUE(fs::exists(marker)) << "the cp the listing named did not run";
}

// With no PATH the copies search /usr/bin and then /bin, and nothing else: not the database
// directory, where an empty PATH would have the shell look.
TEST(CopyCommandFound, WithoutPathIsTakenFromUsrBinOrBin) {
  std::string expected;
  for (const char* cp : {"/usr/bin/cp", "/bin/cp"}) {
    if (expected.empty() && ::access(cp, X_OK) == 0) expected = cp;
  }
  if (expected.empty()) GTEST_SKIP() << "no cp in /usr/bin or /bin";
  ScratchDir elsewhere;
  const std::string marker = elsewhere.file("planted-cp-ran");
  ScratchDir dir;
  const Files original = sample_database(12);
  write_files(dir, original);
  write_stand_in_cp(dir.file("cp"), marker);
  Files clean = expected_run(original).files;
  clean["cp"] = dir.read("cp");
  const auto without_path = [] {
    if (::unsetenv("PATH") != 0) ::_exit(125);
  };

  const RunResult listing = run_program_in(ZE_DERO_LIST_BINARY, {}, dir.path(), without_path);
  ASSERT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_NE(listing.output.find("\nThe copies use " + expected + ".\n"), std::string::npos)
      << listing.output;

  const RunResult run = run_binary(dir.path(), without_path);
  EXPECT_EQ(run.exit_status, 0) << run.errors;
  EXPECT_EQ(differences(read_files(dir), clean), "");
  EXPECT_FALSE(fs::exists(marker)) << "the cp in the database directory was run";
}

}  // namespace
}  // namespace zedero::testing
