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

struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_back(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Runs the maker with `arguments` in `directory`, no input, both outputs captured in files
// outside it, so that whatever appears in the directory is the maker's doing.
Output run_maker(const std::vector<std::string>& arguments, const std::string& directory) {
  char out_name[] = "/tmp/ze-dero-maker-out-XXXXXX";
  char err_name[] = "/tmp/ze-dero-maker-err-XXXXXX";
  int out_fd = ::mkstemp(out_name);
  int err_fd = ::mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) return {};
  ::unlink(out_name);
  ::unlink(err_name);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(::open("/dev/null", O_RDONLY), 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(MAKE_SAMPLE_DATABASE)};
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(MAKE_SAMPLE_DATABASE, argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  Output output;
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  output.out = read_back(out_fd);
  output.err = read_back(err_fd);
  return output;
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
  Output output = run_maker(param.arguments, dir.path());
  EXPECT_EQ(output.status, param.status) << output.err;
  const std::string& usage = param.usage_on_output ? output.out : output.err;
  const std::string& other = param.usage_on_output ? output.err : output.out;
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
  Output output = run_maker({dir.path(), "--reviews", "3"}, "/");
  ASSERT_EQ(output.status, 0) << output.err;
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"INDEX.BVX", "LATEST.BVX", "REVIEW.BVX", "TITLE.BVX"}));
  EXPECT_EQ(dir.read("REVIEW.BVX").size(), 3u * 691);
  EXPECT_EQ(dir.read("INDEX.BVX").size(), 3u * 10);
  EXPECT_EQ(dir.read("TITLE.BVX").size(), 3u * 64);
  EXPECT_EQ(dir.read("LATEST.BVX").size(), 3u * 63);
}

}  // namespace
}  // namespace zedero::testing
