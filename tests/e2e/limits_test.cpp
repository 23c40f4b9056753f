// The largest database ze-dero accepts is set by the files themselves: 32767 records of each
// file's own length. A longer data file, or a commit record longer than any run writes, is
// refused before anything is read or written, and neither the run nor the lister does more work
// than a database of that size asks, however long the files are (sparse files cost nothing).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Reverse title order: a run that gets that far rewrites every file.
Files forty_reviews() {
  std::vector<Bytes> titles;
  for (int i = 40; i >= 1; --i) titles.push_back("Title " + std::to_string(100 + i));
  Files files = file_set(titles);
  files["LATEST.BVX"] = latest_list({"1", "2", "40"});
  return files;
}

// Makes `name` `length` bytes long, its first bytes kept; false where the file system will not
// hold a file that long.
bool lengthen(const ScratchDir& dir, const std::string& name, std::uint64_t length) {
  const int fd = ::open(dir.file(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool done = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
  ::close(fd);
  return done;
}

struct Timed {
  RunResult result;
  double seconds = 0;
};

template <typename Run>
Timed timed(Run run) {
  const auto start = std::chrono::steady_clock::now();
  Timed timed{run(), 0};
  timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return timed;
}

// Every file of the directory but the long one, which is never read whole.
Files read_files_but(const ScratchDir& dir, const std::string& skipped) {
  Files files;
  for (const std::string& name : dir.names()) {
    if (name != skipped) files[name] = dir.read(name);
  }
  return files;
}

RunResult list(const ScratchDir& dir) {
  return run_program_in(ZE_DERO_LIST_BINARY, {dir.path()}, "/");
}

struct LongCase {
  const char* name;
  const char* file;
  std::uint64_t length;
  int step;
};

void PrintTo(const LongCase& c, std::ostream* out) {
  *out << c.name;
}

class TooLong : public ::testing::TestWithParam<LongCase> {};

// Refused, naming the file and its length, at the step of the file, with nothing else changed;
// the run and the lister each end within a second, and the lister foretells the refusal.
TEST_P(TooLong, IsRefusedAtOnceByTheRunAndTheLister) {
  const LongCase& c = GetParam();
  ScratchDir dir;
  write_files(dir, forty_reviews());
  if (!lengthen(dir, c.file, c.length)) {
    GTEST_SKIP() << "the file system here holds no file of " << c.length << " bytes";
  }
  const Files before = read_files_but(dir, c.file);
  const std::string named = std::string(c.file) + ": " + std::to_string(c.length) + " bytes, over ";

  const Timed listed = timed([&] { return list(dir); });
  const Timed ran = timed([&] { return run_binary(dir.path()); });
  std::cout << c.name << ": the lister took " << listed.seconds << " s, the run " << ran.seconds
            << " s\n";

  EXPECT_EQ(listed.result.exit_status, 0) << listed.result.errors;
  const std::string foretold = "it fails with code 6 at step " + std::to_string(c.step) +
                               " and changes no data file: " + named;
  EXPECT_NE(listed.result.output.find(foretold), std::string::npos) << listed.result.output;
  EXPECT_LT(listed.seconds, 1.0);

  EXPECT_EQ(ran.result.exit_status, 1) << ran.result.errors;
  EXPECT_EQ(ran.result.errors.rfind(
                "ze-dero: error 6 at step " + std::to_string(c.step) + ": " + named, 0),
            0u)
      << ran.result.errors;
  EXPECT_LT(ran.seconds, 1.0);
  Files after = read_files_but(dir, c.file);
  ASSERT_TRUE(after.count("ZE-DERO.ERR"));
  EXPECT_EQ(after["ZE-DERO.ERR"].substr(0, kLogMessageWidth), message_field(6, c.step));
  after.erase("ZE-DERO.ERR");
  EXPECT_EQ(differences(after, before), "");
  struct stat s {};
  ASSERT_EQ(::stat(dir.file(c.file).c_str(), &s), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(s.st_size), c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TooLong,
    ::testing::Values(
        // Beside 40 reviews, as another user can make one with truncate at no cost.
        LongCase{"SparseIndexOf16GiB", "INDEX.BVX", 16 * kGiB, 851},
        LongCase{"SparseTitlesOf9GiB", "TITLE.BVX", 9 * kGiB, 852},
        LongCase{"SparseReviewsOf9GiB", "REVIEW.BVX", 9 * kGiB, 850},
        // One byte more than 32767 records and the part of one that the count rounds away.
        LongCase{"IndexOneByteTooLong", "INDEX.BVX", 32767ull * 10 + 5, 851},
        LongCase{"TitlesOneByteTooLong", "TITLE.BVX", 32767ull * 64 + 32, 852},
        // Longer than the record for data files of the longest length each.
        LongCase{"SparseCommitRecordOf17MiB", "ZE-DERO.JNL", 17ull * 1024 * 1024, 845}),
    [](const ::testing::TestParamInfo<LongCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A file of the longest length a run accepts is a database like any other.
TEST(Limits, TheLongestIndexAndTitlesAreSorted) {
  ScratchDir dir;
  Files database = forty_reviews();
  database["INDEX.BVX"] += Bytes(32767ull * 10 + 4 - database["INDEX.BVX"].size(), 'i');
  database["TITLE.BVX"] += Bytes(32767ull * 64 + 31 - database["TITLE.BVX"].size(), ' ');
  write_files(dir, database);
  const ExpectedRun expected = expected_run(database);
  ASSERT_TRUE(expected.rewritten);
  const RunResult run = run_binary(dir.path());
  EXPECT_EQ(run.exit_status, 0) << run.errors;
  EXPECT_EQ(differences(read_files(dir), expected.files), "");
}

}  // namespace
}  // namespace zedero::testing
