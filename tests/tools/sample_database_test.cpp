// make-sample-database, the real binary: asked for help it prints its usage and writes nothing;
// wrong usage says what is wrong on standard error, with the usage, exit status 2, and writes
// nothing; a right one writes the database, into a directory it makes if need be; one it cannot
// write says why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

// Runs the maker with `arguments` in `directory`, no input, both outputs captured in files
// outside it, so that whatever appears in the directory is the maker's doing.
RunResult run_maker(const std::vector<std::string>& arguments, const std::string& directory) {
  return run_program_in(MAKE_SAMPLE_DATABASE, arguments, directory);
}

constexpr const char* kUsageStart = "usage: make-sample-database DIR ";

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;  // run in a directory holding only an empty "out"
  int status;
  bool usage_on_output;        // the usage on standard output (help) rather than standard error
  const char* complaint = "";  // for wrong usage, the line before the usage
};

void PrintTo(const UsageCase& usage_case, std::ostream* out) {
  *out << usage_case.name;
}

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, PrintsTheUsageAndWritesNothing) {
  const UsageCase& param = GetParam();
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
  const RunResult output = run_maker(param.arguments, dir.path());
  EXPECT_EQ(output.exit_status, param.status) << output.errors;
  const std::string& usage = param.usage_on_output ? output.output : output.errors;
  const std::string& other = param.usage_on_output ? output.errors : output.output;
  const std::string complaint =
      param.usage_on_output ? "" : std::string("make-sample-database: ") + param.complaint + "\n";
  EXPECT_EQ(usage.substr(0, complaint.size()), complaint) << usage;
  EXPECT_EQ(usage.find(kUsageStart), complaint.size()) << "usage went elsewhere: [" << usage << "]";
  EXPECT_EQ(other, "");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out"});
  std::vector<std::string> inside;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("out"))) {
    inside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(inside, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, Usage,
    ::testing::Values(
        UsageCase{"LongHelp", {"--help"}, 0, true}, UsageCase{"ShortHelp", {"-h"}, 0, true},
        UsageCase{"HelpAfterTheDirectory", {"out", "--reviews", "3", "--help"}, 0, true},
        UsageCase{"NoArguments", {}, 2, false, "no directory given"},
        UsageCase{"UnknownOptionFirst", {"--bogus"}, 2, false, "unknown option --bogus"},
        UsageCase{"UnknownOptionAfterTheDirectory",
                  {"out", "--bogus"},
                  2,
                  false,
                  "unknown option --bogus"},
        UsageCase{
            "OptionWithoutItsValue", {"out", "--reviews"}, 2, false, "--reviews needs a value"},
        UsageCase{"UnknownOrder",
                  {"out", "--order", "upside-down"},
                  2,
                  false,
                  "--order is reverse, sorted or random, not 'upside-down'"},
        // It would write into the root directory.
        UsageCase{"EmptyDirectory", {""}, 2, false, "the directory name is empty"},
        // Bad numbers, with a directory that would have to be made: it is not.
        UsageCase{"ReviewsNotANumber",
                  {"out/new", "--reviews", "abc"},
                  2,
                  false,
                  "--reviews is a whole number from 0 to 32767, not 'abc'"},
        UsageCase{"ReviewsWithATail",
                  {"out/new", "--reviews", "12x"},
                  2,
                  false,
                  "--reviews is a whole number from 0 to 32767, not '12x'"},
        UsageCase{"ReviewsNegative",
                  {"out/new", "--reviews", "-3"},
                  2,
                  false,
                  "--reviews is a whole number from 0 to 32767, not '-3'"},
        UsageCase{"ReviewsTooLarge",
                  {"out/new", "--reviews", "32768"},
                  2,
                  false,
                  "--reviews is a whole number from 0 to 32767, not '32768'"},
        UsageCase{"ReviewsFarTooLarge",
                  {"out/new", "--reviews", "99999999999999999999"},
                  2,
                  false,
                  "--reviews is a whole number from 0 to 32767, not "
                  "'99999999999999999999'"},
        UsageCase{"DeletedEveryEmpty",
                  {"out/new", "--deleted-every", ""},
                  2,
                  false,
                  "--deleted-every is a whole number from 0 to 32767, not ''"}),
    [](const ::testing::TestParamInfo<UsageCase>& case_info) { return case_info.param.name; });

// The other side: a right usage writes the four files, sized by the review count.
TEST(SampleDatabase, WritesTheFourFilesIntoTheDirectory) {
  ScratchDir dir;
  const RunResult output = run_maker({dir.path(), "--reviews", "3"}, "/");
  ASSERT_EQ(output.exit_status, 0) << output.errors;
  EXPECT_EQ(output.output, "");
  EXPECT_EQ(output.errors, "");
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"INDEX.BVX", "LATEST.BVX", "REVIEW.BVX", "TITLE.BVX"}));
  EXPECT_EQ(dir.read("REVIEW.BVX").size(), 3u * 691);
  EXPECT_EQ(dir.read("INDEX.BVX").size(), 3u * 10);
  EXPECT_EQ(dir.read("TITLE.BVX").size(), 3u * 64);
  EXPECT_EQ(dir.read("LATEST.BVX").size(), 3u * 63);
}

// --order sorted is the order a run sorts by, the deletion marks included (a comma sorts before
// every letter and digit): the titles are in byte order, and a run writes nothing.
TEST(SampleDatabase, SortedIsInTitleOrderMarksIncluded) {
  ScratchDir dir;
  const RunResult output =
      run_maker({dir.path(), "--reviews", "40", "--order", "sorted", "--deleted-every", "3"}, "/");
  ASSERT_EQ(output.exit_status, 0) << output.errors;
  const std::string titles = dir.read("TITLE.BVX");
  ASSERT_EQ(titles.size(), 40u * 64);
  std::size_t marked = 0;
  for (std::size_t i = 0; i < 40; ++i) {
    const std::string title = titles.substr(i * 64, 64);
    if (title.front() == ',') ++marked;
    if (i > 0) {
      EXPECT_LE(titles.substr((i - 1) * 64, 64), title) << "record " << i + 1;
    }
  }
  EXPECT_EQ(marked, 13u);
  const std::vector<std::string> names = dir.names();
  std::vector<std::string> before;
  for (const std::string& name : names) before.push_back(dir.read(name));
  const RunResult run = run_binary(dir.path());
  EXPECT_EQ(run.exit_status, 0) << run.errors;
  ASSERT_EQ(dir.names(), names);
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(dir.read(names[i]), before[i]) << names[i];
}

// The largest count there is, into a directory that is not there yet, parents and all.
TEST(SampleDatabase, MakesItsDirectoryWhenMissing) {
  ScratchDir dir;
  const RunResult output =
      run_maker({"new/deeper", "--reviews", "32767", "--no-latest"}, dir.path());
  ASSERT_EQ(output.exit_status, 0) << output.errors;
  EXPECT_EQ(output.errors, "");
  EXPECT_EQ(dir.read("new/deeper/TITLE.BVX").size(), 32767u * 64);
  EXPECT_FALSE(dir.exists("new/deeper/LATEST.BVX"));
}

struct UnwritableCase {
  const char* name;
  const char* directory;               // named on the command line
  void (*prepare)(const ScratchDir&);  // run in a directory holding only an empty "out"
  const char* message;                 // after "make-sample-database: "
};

void PrintTo(const UnwritableCase& c, std::ostream* out) {
  *out << c.name;
}

class Unwritable : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(Unwritable, SaysWhichFileAndWhy) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
  GetParam().prepare(dir);
  const RunResult output = run_maker({GetParam().directory, "--reviews", "3"}, dir.path());
  EXPECT_EQ(output.exit_status, 1);
  EXPECT_EQ(output.output, "");
  EXPECT_EQ(output.errors, std::string("make-sample-database: ") + GetParam().message + "\n");
}

void reviews_are_a_directory(const ScratchDir& dir) {
  ASSERT_EQ(::mkdir(dir.file("out/REVIEW.BVX").c_str(), 0755), 0);
}

// The open succeeds; the write itself fails.
void titles_on_a_full_disk(const ScratchDir& dir) {
  ASSERT_EQ(::symlink("/dev/full", dir.file("out/TITLE.BVX").c_str()), 0);
}

void a_file_in_the_way(const ScratchDir& dir) {
  dir.write("file", "a file");
}

INSTANTIATE_TEST_SUITE_P(
    Files, Unwritable,
    ::testing::Values(UnwritableCase{"ReviewsAreADirectory", "out", reviews_are_a_directory,
                                     "cannot write out/REVIEW.BVX: Is a directory"},
                      UnwritableCase{"TitlesOnAFullDisk", "out", titles_on_a_full_disk,
                                     "cannot write out/TITLE.BVX: No space left on device"},
                      UnwritableCase{"DirectoryUnderAFile", "file/out", a_file_in_the_way,
                                     "cannot create file/out: Not a directory"}),
    [](const ::testing::TestParamInfo<UnwritableCase>& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace zedero::testing
