// What the command line asks of the real binary: help and version that touch nothing, usage
// errors that read and write nothing, a directory named on the command line, and the one line a
// failure leaves on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

RunResult run_with(const std::string& directory, const std::vector<std::string>& arguments) {
  return run_program_in(ZE_DERO_BINARY, arguments, directory);
}

// A database whose run would rewrite everything: any change shows.
Files rewriting_database() {
  // The titles are out of order on purpose: Alpha comes third and has to move to the front, so a
  // run that gets as far as sorting cannot leave the files as they were.
  Files files = file_set({"Delta", ",Gone", "Alpha", "Charlie"});
  files["LATEST.BVX"] = latest_list({"    1", "    2", "    3"});
  return files;
}

struct OptionCase {
  const char* name;
  std::vector<std::string> arguments;
  int exit_status;
  // Compared as a prefix, so the help text after its usage line may change freely; with "" nothing
  // of standard output is compared.
  const char* output_starts;  // on standard output
  const char* errors;         // the whole of standard error
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OptionCase; failures then print the case's name instead of its raw bytes.
void PrintTo(const OptionCase& c, std::ostream* out) {
  *out << c.name;
}

// Instantiated below under the name Arguments/Options, which keeps it apart from the plain
// TEST(Options, ...) that uses no fixture.
class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, AnswerAndChangeNoFile) {
  const OptionCase& c = GetParam();
  ScratchDir dir;
  const Files before = rewriting_database();
  write_files(dir, before);
  const RunResult result = run_with(dir.path(), c.arguments);
  EXPECT_EQ(result.exit_status, c.exit_status) << result.errors;
  // For --help the first 27 bytes are compared, the usage line with its newline. Output shorter
  // than that gives a shorter substr and a plain mismatch, not an exception.
  EXPECT_EQ(result.output.substr(0, std::string(c.output_starts).size()), c.output_starts)
      << result.output;
  EXPECT_EQ(result.errors, c.errors);
  EXPECT_EQ(differences(read_files(dir), before), "");
}

// Bad usage and a directory that cannot be opened end with 2, while the failures tested further
// down end with 1. The lambda makes each name part of the test's name, so names must be unique and
// free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Options,
    ::testing::Values(
        OptionCase{"Help", {"--help"}, 0, "usage: ze-dero [DIRECTORY]\n", ""},
        OptionCase{"ShortHelp", {"-h"}, 0, "usage: ze-dero [DIRECTORY]\n", ""},
        OptionCase{"Version", {"--version"}, 0, "ze-dero 1.0.0\n", ""},
        OptionCase{"UnknownOption",
                   {"--sort"},
                   2,
                   "",
                   "ze-dero: unknown option --sort\nTry 'ze-dero --help' for more information.\n"},
        OptionCase{"TwoDirectories",
                   {".", "."},
                   2,
                   "",
                   "ze-dero: more than one directory given\nTry 'ze-dero --help' for more "
                   "information.\n"},
        // An empty name is not the current directory: the run there would change it unasked.
        OptionCase{"EmptyDirectory",
                   {""},
                   2,
                   "",
                   "ze-dero: the directory name is empty\nTry 'ze-dero --help' for more "
                   "information.\n"},
        OptionCase{"EmptyDirectoryAfterTwoDashes",
                   {"--", ""},
                   2,
                   "",
                   "ze-dero: the directory name is empty\nTry 'ze-dero --help' for more "
                   "information.\n"},
        OptionCase{"MissingDirectory",
                   {"no-such-directory"},
                   2,
                   "",
                   "ze-dero: open directory no-such-directory: No such file or directory\n"}),
    [](const ::testing::TestParamInfo<OptionCase>& param) { return param.param.name; });

// Help and version are the output asked for: one that cannot be written is a failure, not a
// silent success.
TEST(Options, HelpOrVersionThatCannotBeWrittenFails) {
  for (const char* option : {"--help", "-h", "--version"}) {
    ScratchDir dir;
    const Files before = rewriting_database();
    write_files(dir, before);
    // The hook replaces descriptor 1 with /dev/full, where Linux fails every write with ENOSPC;
    // that is the "No space left on device" expected below.
    const RunResult result = run_program_in(ZE_DERO_BINARY, {option}, dir.path(), [] {
      const int full = ::open("/dev/full", O_WRONLY);
      // Status 125 differs from the 1 expected below, so a hook that could not set up the
      // descriptor fails the test instead of passing for the program's own failure.
      if (full < 0 || ::dup2(full, 1) != 1) ::_exit(125);
    });
    EXPECT_EQ(result.exit_status, 1) << option;
    EXPECT_EQ(result.errors, "ze-dero: write standard output: No space left on device\n") << option;
    EXPECT_EQ(differences(read_files(dir), before), "") << option;
  }
}

TEST(Directory, NamedOnTheCommandLineIsSortedFromElsewhere) {
  ScratchDir database;
  ScratchDir elsewhere;
  const Files before = rewriting_database();
  write_files(database, before);
  const ExpectedRun expected = expected_run(before);
  // Without a rewrite the expected files would equal the starting ones, and a run that did nothing
  // would pass.
  ASSERT_TRUE(expected.rewritten);
  const RunResult result = run_with(elsewhere.path(), {database.path()});
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(differences(read_files(database), expected.files), "");
  EXPECT_TRUE(elsewhere.names().empty()) << "the run wrote where it was started";
}

TEST(Directory, AfterTwoDashesANameThatLooksLikeAnOptionIsTheDirectory) {
  ScratchDir parent;
  // The leading dash matters: without the "--" before it, this name would have the form of an
  // option.
  const std::string name = "-db";
  ASSERT_EQ(::mkdir(parent.file(name).c_str(), 0755), 0);
  const Files before = rewriting_database();
  for (const auto& [file, content] : before) parent.write(name + "/" + file, content);
  // The name is relative, so it is found only because the run starts in the parent directory.
  const RunResult result = run_with(parent.path(), {"--", name});
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  // Delta was the first title given and Alpha the third, so Alpha at the start shows that this
  // directory was the one sorted.
  EXPECT_EQ(parent.read(name + "/TITLE.BVX").substr(0, 5), "Alpha");
}

struct OddFileCase {
  const char* name;
  // The data file whose place the directory or FIFO takes.
  const char* file;
  char kind;  // 'd' a directory, 'p' a FIFO
  const char* line;
};

class FailureLine : public ::testing::TestWithParam<OddFileCase> {};

// The line names the code, the step and what was found, and points to the log that holds it.
TEST_P(FailureLine, GoesToStandardErrorAfterTheScreen) {
  const OddFileCase& c = GetParam();
  ScratchDir dir;
  Files before = rewriting_database();
  // The name has to be free, as mkdir and mkfifo both fail with EEXIST on an existing file.
  before.erase(c.file);
  write_files(dir, before);
  const std::string path = dir.file(c.file);
  ASSERT_EQ(c.kind == 'd' ? ::mkdir(path.c_str(), 0755) : ::mkfifo(path.c_str(), 0644), 0);
  // A plain open of a FIFO for reading waits for a writer, and none ever comes here, so the run
  // has to refuse it without such a wait.
  const RunResult result = run_with(dir.path(), {});
  EXPECT_EQ(result.exit_status, 1);
  // The failure adds nothing to standard output: the screen is compared whole, and the error line
  // must be on standard error alone.
  EXPECT_EQ(result.output, kPlainScreen);
  EXPECT_EQ(result.errors, c.line);
  EXPECT_TRUE(dir.exists("ZE-DERO.ERR"));
}

// The code is 75 in all four cases, while the step tells which file was being opened: 850 for
// REVIEW.BVX, 851 for INDEX.BVX, 852 for TITLE.BVX and 880 for LATEST.BVX.
INSTANTIATE_TEST_SUITE_P(
    OddFiles, FailureLine,
    ::testing::Values(
        OddFileCase{"IndexDirectory", "INDEX.BVX", 'd',
                    "ze-dero: error 75 at step 851: open INDEX.BVX: not a regular file (a "
                    "directory) (see ZE-DERO.ERR)\n"},
        OddFileCase{"TitleFifo", "TITLE.BVX", 'p',
                    "ze-dero: error 75 at step 852: open TITLE.BVX: not a regular file (a FIFO) "
                    "(see ZE-DERO.ERR)\n"},
        OddFileCase{"ReviewFifo", "REVIEW.BVX", 'p',
                    "ze-dero: error 75 at step 850: open REVIEW.BVX: not a regular file (a FIFO) "
                    "(see ZE-DERO.ERR)\n"},
        OddFileCase{"LatestFifo", "LATEST.BVX", 'p',
                    "ze-dero: error 75 at step 880: open LATEST.BVX: not a regular file (a FIFO) "
                    "(see ZE-DERO.ERR)\n"}),
    [](const ::testing::TestParamInfo<OddFileCase>& param) { return param.param.name; });

}  // namespace
}  // namespace zedero::testing
