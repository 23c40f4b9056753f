// make-sample-database, the real binary: asked for help it prints its usage and writes nothing;
// wrong usage goes to standard error with exit status 2; a right one writes the database.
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
  bool usage_on_output;  // the usage on standard output (help) rather than standard error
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
  EXPECT_EQ(usage.rfind(kUsageStart, 0), 0u) << "usage went elsewhere: [" << usage << "]";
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
    ::testing::Values(UsageCase{"LongHelp", {"--help"}, 0, true},
                      UsageCase{"ShortHelp", {"-h"}, 0, true},
                      UsageCase{
                          "HelpAfterTheDirectory", {"out", "--reviews", "3", "--help"}, 0, true},
                      UsageCase{"NoArguments", {}, 2, false},
                      UsageCase{"UnknownOptionFirst", {"--bogus"}, 2, false},
                      UsageCase{"UnknownOptionAfterTheDirectory", {"out", "--bogus"}, 2, false},
                      UsageCase{"OptionWithoutItsValue", {"out", "--reviews"}, 2, false},
                      UsageCase{"UnknownOrder", {"out", "--order", "upside-down"}, 2, false}),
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

}  // namespace
}  // namespace zedero::testing
