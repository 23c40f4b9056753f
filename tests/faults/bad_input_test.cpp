// Bad things in the directory: each ends with a clear log line and nothing lost.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/failure.h"
#include "tests/faults/fault_support.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

Files sample_database() {
  return testing::sample_database(12);
}

// A copy of the binary in a directory of its own under /tmp, both open to everyone: the build
// tree may lie where only root may enter (under a home of mode 700). Removed with the object.
class ReachableBinary {
 public:
  ReachableBinary() {
    char pattern[] = "/tmp/ze-dero-binary-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
    std::string path = directory_ + "/ze-dero";
    std::error_code error;
    fs::copy_file(ZE_DERO_BINARY, path, error);
    if (!error && ::chmod(directory_.c_str(), 0755) == 0 && ::chmod(path.c_str(), 0755) == 0) {
      path_ = path;
    }
  }
  ~ReachableBinary() {
    std::error_code ignored;
    if (!directory_.empty()) fs::remove_all(directory_, ignored);
  }
  ReachableBinary(const ReachableBinary&) = delete;
  ReachableBinary& operator=(const ReachableBinary&) = delete;
  // Empty when the copy could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};

// `binary` run as `uid`/`gid` in `directory` (the test runs as root for this). Exit status 125:
// could not become the user; 126: could not enter the directory; 127: could not run the binary.
RunResult run_binary_as(const std::string& binary, const std::string& directory, uid_t uid,
                        gid_t gid) {
  return run_binary(directory, [&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    ::execl(binary.c_str(), "ze-dero", static_cast<char*>(nullptr));
    ::_exit(127);
  });
}

// The run must fail before the replacement, log `code` in `step` with a description naming
// `names_file`, and leave everything else as it was.
void expect_failure_before_replacement(const ScratchDir& dir, const RunResult& run,
                                       const Files& before, int code, int step,
                                       const std::string& names_file) {
  Judgement judgement = judge(before, before, dir, run.exit_status);
  EXPECT_EQ(judgement.state, EndState::kBefore) << judgement.why << run.errors;
  ASSERT_TRUE(judgement.log);
  EXPECT_EQ(judgement.log->code, code) << judgement.log->description;
  EXPECT_EQ(judgement.log->step, step) << judgement.log->description;
  EXPECT_NE(judgement.log->description.find(names_file), std::string::npos)
      << judgement.log->description;
  EXPECT_EQ(unlike_failure_line(run.errors, *judgement.log), "");
}

struct PathCase {
  const char* name;
  const char* path;  // what is made a directory, a dangling link or a looping link
  char kind;         // 'd' directory, 'n' link to nowhere, 'l' link to itself
  int code;
  int step;
};

void PrintTo(const PathCase& path_case, std::ostream* out) {
  *out << path_case.name;
}

class InTheWay : public ::testing::TestWithParam<PathCase> {};

TEST_P(InTheWay, FailsBeforeTheReplacementAndChangesNothing) {
  const PathCase& param = GetParam();
  ScratchDir dir;
  Files original = sample_database();
  original.erase(param.path);
  write_files(dir, original);
  const std::string path = dir.file(param.path);
  if (param.kind == 'd') {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    dir.write(std::string(param.path) + "/inside", "must survive");
  } else {
    ASSERT_EQ(::symlink(param.kind == 'l' ? param.path : "nowhere", path.c_str()), 0);
  }
  const Files before = read_files(dir);
  RunResult run = run_binary(dir.path());
  expect_failure_before_replacement(dir, run, before, param.code, param.step, param.path);
  if (param.kind == 'd') {
    EXPECT_EQ(dir.read(std::string(param.path) + "/inside"), "must survive");
  }
  EXPECT_FALSE(dir.exists("nowhere"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, InTheWay,
    ::testing::Values(PathCase{"ReviewDirectory", "REVIEW.BVX", 'd', code::kPathAccess, 850},
                      PathCase{"IndexDirectory", "INDEX.BVX", 'd', code::kPathAccess, 851},
                      PathCase{"TitleDirectory", "TITLE.BVX", 'd', code::kPathAccess, 852},
                      PathCase{"LatestDirectory", "LATEST.BVX", 'd', code::kPathAccess, 880},
                      PathCase{"ReviewTemporaryDirectory", "REVIEW.TMP", 'd', code::kInTheWay, 880},
                      PathCase{"IndexTemporaryDirectory", "INDEX.TMP", 'd', code::kInTheWay, 880},
                      PathCase{"IndexDanglingLink", "INDEX.BVX", 'n', code::kPathAccess, 851},
                      PathCase{"TitleLoopingLink", "TITLE.BVX", 'l', code::kPathAccess, 852},
                      PathCase{"LatestLoopingLink", "LATEST.BVX", 'l', code::kPathAccess, 880},
                      PathCase{"LatestDanglingLink", "LATEST.BVX", 'n', code::kPathAccess, 880}),
    [](const ::testing::TestParamInfo<PathCase>& case_info) { return case_info.param.name; });

// A link where a temporary goes is refused before anything is read: nothing is written through
// it, and nothing changes.
TEST(BadInput, LinksWhereTemporariesGoAreNotFollowed) {
  const Files original = sample_database();
  ScratchDir dir;
  write_files(dir, original);
  dir.write("victim", "not to be written");
  ASSERT_EQ(::symlink("victim", dir.file("REVIEW.TMP").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.file("INDEX.TMP").c_str()), 0);
  ASSERT_EQ(::symlink("TITLE.TMP", dir.file("TITLE.TMP").c_str()), 0);
  const Files before = read_files(dir);
  RunResult run = run_binary(dir.path());
  // Whatever stands where a temporary goes is left alone, and no link is written through.
  expect_failure_before_replacement(dir, run, before, code::kPathAccess, 880, "TMP");
  EXPECT_EQ(dir.read("victim"), "not to be written");
}

// The log cannot be written where a directory stands in its place: the trap reports on standard
// error, exits 2, and the database is as it was.
TEST(BadInput, ADirectoryWhereTheLogGoesEndsWithExitTwo) {
  ScratchDir dir;
  Files original = sample_database();
  write_files(dir, original);
  ASSERT_EQ(::mkdir(dir.file("INDEX.TMP").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("ZE-DERO.ERR").c_str(), 0755), 0);
  const Files before = read_files(dir);
  RunResult run = run_binary(dir.path());
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.errors,
            failure_line(code::kInTheWay, 880,
                         "create INDEX.TMP: INDEX.TMP is in the way (a directory)", false) +
                "ze-dero: the failure could not be recorded in ZE-DERO.ERR: not a regular file "
                "(a directory)\n");
  // REVIEW.TMP was made before INDEX.TMP failed; the trap removed it all the same.
  EXPECT_EQ(differences(read_files(dir), before), "");
}

// Record counts beyond what the program handles, in sparse files that take no space.
struct CountCase {
  const char* name;
  std::uint64_t length;
  int code;
  int step;
};

void PrintTo(const CountCase& count_case, std::ostream* out) {
  *out << count_case.name;
}

class TooLarge : public ::testing::TestWithParam<CountCase> {};

TEST_P(TooLarge, FailsAndChangesNothing) {
  const CountCase& param = GetParam();
  ScratchDir dir;
  write_files(dir, file_set({"Beta", "Alpha"}));
  std::filesystem::resize_file(dir.file("REVIEW.BVX"), param.length);
  const Files before = read_files(dir);
  RunResult run = run_binary(dir.path());
  expect_failure_before_replacement(dir, run, before, param.code, param.step, "");
}

INSTANTIATE_TEST_SUITE_P(
    Counts, TooLarge,
    ::testing::Values(CountCase{"Records32768", 691ull * 32768, code::kOutOfRange, 850},
                      CountCase{"HalfRecordRoundsUp", 691ull * 32767 + 346, code::kOutOfRange, 850},
                      CountCase{"Records32767", 691ull * 32767 + 345, code::kTooManyReviews, 860},
                      CountCase{"Records5001", 691ull * 5001, code::kTooManyReviews, 860}),
    [](const ::testing::TestParamInfo<CountCase>& case_info) { return case_info.param.name; });

Bytes random_bytes(std::mt19937& random, std::size_t length, bool with_commas) {
  Bytes bytes(length, '\0');
  for (char& c : bytes) {
    unsigned value = random() % 8 == 0 ? 0u : static_cast<unsigned>(random() % 256);
    c = static_cast<char>(value);
  }
  if (with_commas && random() % 3 == 0) bytes[0] = ',';
  return bytes;
}

// Garbage and NUL bytes in every field of every file, latest lists of odd lengths and junk: the
// run must leave exactly what the expected-result builder works out.
TEST(BadInput, GarbageInEveryFieldIsMovedUntouched) {
  std::mt19937 random(20240611);
  const std::size_t latest_lengths[] = {0, 1, 62, 63 * 3 + 17, 630, 700};
  for (int round = 0; round < 12; ++round) {
    const std::size_t count = 2 + random() % 9;
    Files before;
    Bytes reviews, index, titles;
    for (std::size_t n = 0; n < count; ++n) {
      reviews += random_bytes(random, 691, false);
      index += random_bytes(random, 10, false);
      titles += random_bytes(random, 64, true);
    }
    // Latest entries: junk text, then number fields of every kind, some naming real reviews.
    Bytes latest = random_bytes(random, latest_lengths[round % 6], false);
    const char* numbers[] = {"    1", "\0\0\0 2", "abc12", "  -3 ", "+0004", "   5x", " 99999"};
    for (std::size_t e = 0; e * 63 + 63 <= latest.size() && e < 11; ++e) {
      if (random() % 3 != 0) {
        std::string number = numbers[random() % 7];
        number.resize(5, ' ');
        latest.replace(e * 63 + 58, 5, number);
      }
    }
    before["REVIEW.BVX"] = reviews;
    before["INDEX.BVX"] = index;
    before["TITLE.BVX"] = titles;
    if (round % 6 != 0) before["LATEST.BVX"] = latest;
    ScratchDir dir;
    write_files(dir, before);
    RunResult run = run_binary(dir.path());
    ExpectedRun expected = expected_run(before);
    EXPECT_EQ(run.exit_status, expected.exit_status) << "round " << round << run.errors;
    EXPECT_EQ(differences(read_files(dir), expected.files), "") << "round " << round;
  }
}

// Unprivileged runs: permissions really apply (root would override them).
class AsNobody : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as nobody";
    if (binary_.path().empty()) GTEST_SKIP() << "cannot copy the binary to /tmp for nobody";
    // A run on an empty directory of nobody's changes nothing and tells whether nobody can get
    // at the binary and the scratch directory at all.
    ScratchDir probe;
    ASSERT_EQ(::chown(probe.path().c_str(), kNobody, kNogroup), 0);
    RunResult run = run_as_nobody(probe);
    if (run.exit_status == 126) {
      GTEST_SKIP() << "nobody cannot enter the scratch directory " << probe.path();
    }
    if (run.exit_status == 127) GTEST_SKIP() << "nobody cannot run " << binary_.path();
    ASSERT_EQ(run.exit_status, 0) << "could not run as nobody: " << run.errors;
  }
  RunResult run_as_nobody(const ScratchDir& dir) const {
    return run_binary_as(binary_.path(), dir.path(), kNobody, kNogroup);
  }
  // Hands the directory and every file in it to nobody.
  static void give_to_nobody(const ScratchDir& dir) {
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNogroup), 0);
    for (const std::string& name : dir.names()) {
      ASSERT_EQ(::lchown(dir.file(name).c_str(), kNobody, kNogroup), 0);
    }
  }

 private:
  ReachableBinary binary_;
};

// A file that may be read but not written: the run fails when it has something to write, before
// it makes anything, naming the file; with nothing to write, it reads and ends normally.
TEST_F(AsNobody, AFileItMayNotWriteFailsBeforeTheReplacement) {
  ScratchDir dir;
  write_files(dir, sample_database());
  give_to_nobody(dir);
  ASSERT_EQ(::chown(dir.file("TITLE.BVX").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir.file("TITLE.BVX").c_str(), 0644), 0);
  const Files before = read_files(dir);
  RunResult run = run_as_nobody(dir);
  ASSERT_NE(run.exit_status, 125) << "could not become nobody";
  expect_failure_before_replacement(dir, run, before, code::kPermission, 880, "TITLE.BVX");
}

TEST_F(AsNobody, FilesItMayNotWriteAreNoFailureWhenNothingIsToBeWritten) {
  ScratchDir dir;
  write_files(dir, file_set({",Charlie", "Alpha", "Bravo"}));
  give_to_nobody(dir);
  for (const char* name : {"REVIEW.BVX", "INDEX.BVX", "TITLE.BVX"}) {
    ASSERT_EQ(::chown(dir.file(name).c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.file(name).c_str(), 0644), 0);
  }
  const Files before = read_files(dir);
  RunResult run = run_as_nobody(dir);
  ASSERT_NE(run.exit_status, 125) << "could not become nobody";
  EXPECT_EQ(run.exit_status, 0) << run.errors;
  EXPECT_EQ(differences(read_files(dir), before), "");
}

TEST_F(AsNobody, AReadOnlyDirectoryFailsAtTheFirstTemporary) {
  for (bool log_exists : {true, false}) {
    ScratchDir dir;
    Files original = sample_database();
    if (log_exists) original["ZE-DERO.ERR"] = Bytes(128, ' ');
    write_files(dir, original);
    give_to_nobody(dir);
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    const Files before = read_files(dir);
    RunResult run = run_as_nobody(dir);
    ASSERT_NE(run.exit_status, 125) << "could not become nobody";
    if (log_exists) {
      expect_failure_before_replacement(dir, run, before, code::kPermission, 880, "REVIEW.TMP");
    } else {
      // Nowhere to log: the report goes to standard error, and nothing has changed.
      EXPECT_EQ(run.exit_status, 2);
      EXPECT_EQ(
          run.errors,
          failure_line(code::kPermission, 880, "create REVIEW.TMP: Permission denied", false) +
              "ze-dero: the failure could not be recorded in ZE-DERO.ERR: Permission denied\n");
      EXPECT_EQ(differences(read_files(dir), before), "");
    }
  }
}

}  // namespace
}  // namespace zedero::testing
