// ze-dero-list, the real binary on real directories: what it shows, that what it foresees is what
// ze-dero then does, that it changes nothing, and how it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/tools/listing_support.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

TEST(Listing, ShowsEveryPartOfTheDatabase) {
  ScratchDir dir;
  dir.write("REVIEW.BVX", std::string(5 * 691, 'r'));
  dir.write("INDEX.BVX", std::string(5 * 10, 'i'));
  // A lower-case name, as copied from a DOS disk, is found and shown as it is on disk.
  dir.write("title.bvx", padded("Pear\\tree", 64) + padded(",Old news", 64) +
                             padded("Caf\xe9 au lait", 64) + padded("  Apple", 64) +
                             padded(std::string("Zero\0byte", 9), 64));
  std::string latest = latest_entry("    2") + latest_entry("    1") + latest_entry("     ") +
                       latest_entry("   99") + latest_entry("  abc") + latest_entry("    5");
  for (int e = 7; e <= 11; ++e) latest += latest_entry("    4");
  dir.write("LATEST.BVX", latest);
  dir.write("ZE-DERO.ERR", padded("Error 57 in line 880", 25) +
                               padded("write TITLE.TMP: Input/output error", 103));
  dir.write("INDEX.TMP", "");
  // The log is shown with its time; it was written after the data files, so it is no older.
  for (const char* name : {"REVIEW.BVX", "INDEX.BVX", "title.bvx", "LATEST.BVX"}) {
    set_modified(dir, name, 999999000);
  }
  set_modified(dir, "ZE-DERO.ERR", 1000000000);
  ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);

  // The copies' cp, named last, from a PATH of the test's choosing.
  RunResult output = run(ZE_DERO_LIST_BINARY, {dir.path()}, "/", nullptr,
                         [] { ::setenv("PATH", "/usr/bin:/bin", 1); });
  EXPECT_EQ(output.exit_status, 0);
  EXPECT_EQ(output.errors, "");
  EXPECT_EQ(output.output, "Database in " + dir.path() + R"(

  REVIEW.BVX        3455 bytes  5 reviews
  INDEX.BVX           50 bytes
  title.bvx          320 bytes
  LATEST.BVX         693 bytes  11 entries; only the first 10 count

Record count: 5

  record  after run  title
       1          3  Pear\\tree
       2    dropped  ,Old news   [marked for deletion]
       3          2  Caf\xe9 au lait
       4          1    Apple
       5          4  Zero\x00byte

In title order: no
Dropped by the next run: 1 (marked for deletion); 4 reviews remain, numbered in title order

Latest list:
  entry  review  after run  title
      1       2          0  ,Old news   [marked for deletion]
      2       1          3  Pear\\tree
      3       0          0  (names no review)
      4      99         99  (names no review)
      5       0          0  (names no review)
      6       5          4  Zero\x00byte
      7       4          1    Apple
      8       4          1    Apple
      9       4          1    Apple
     10       4          1    Apple

Error log ZE-DERO.ERR, written 2001-09-09 01:46:40:
  Error 57 in line 880; write TITLE.TMP: Input/output error

Left by an earlier run:
  INDEX.TMP            0 bytes
Left by a run that stopped before its commit point; the next run removes INDEX.TMP.
)" + "\nThe copies use " + (fs::exists("/usr/bin/cp") ? "/usr/bin/cp" : "/bin/cp") +
                               ".\n");
}

struct ForecastCase {
  const char* name;
  Database database;
  bool in_order;
  int dropped;
};

void PrintTo(const ForecastCase& c, std::ostream* os) {
  *os << c.name;
}

class Forecast : public ::testing::TestWithParam<ForecastCase> {};

// What the listing says the next run will do is what ze-dero then does.
TEST_P(Forecast, MatchesWhatTheRunDoes) {
  const ForecastCase& c = GetParam();
  ScratchDir dir;
  write_database(dir, c.database);
  const auto before = dir.snapshot();
  const std::string titles_before = dir.read("TITLE.BVX");
  RunResult output = list(dir);
  ASSERT_EQ(output.exit_status, 0) << output.errors;
  EXPECT_EQ(line_after(output.output, "In title order: "), c.in_order ? "yes" : "no");
  const std::string dropped = line_after(output.output, "Dropped by the next run: ");
  EXPECT_EQ(std::strtol(dropped.c_str(), nullptr, 10), c.dropped) << dropped;
  const std::vector<long> foreseen = foreseen_latest(output.output);

  RunResult result = run_binary(dir.path());
  ASSERT_EQ(result.exit_status, 0) << result.errors;
  const std::size_t reviews_after = dir.read("REVIEW.BVX").size() / 691;
  EXPECT_EQ(reviews_after, c.database.titles.size() - static_cast<std::size_t>(c.dropped));
  if (c.in_order) {
    EXPECT_EQ(dir.snapshot(), before) << "the run wrote although the titles were in order";
    EXPECT_TRUE(foreseen.empty()) << "no renumbering can be foreseen for a run that writes nothing";
  } else {
    EXPECT_NE(dir.read("TITLE.BVX"), titles_before);
    if (!c.database.latest.empty()) {
      EXPECT_EQ(foreseen, latest_numbers(dir));
    }
  }
}

const std::string kLastByteA = padded("Same", 63) + "a";
const std::string kLastByteB = padded("Same", 63) + "b";

INSTANTIATE_TEST_SUITE_P(
    Titles, Forecast,
    ::testing::Values(
        // Bytes compare as unsigned: 0xe9 sorts after 'z'.
        ForecastCase{"UnsignedBytesInOrder", {{"z", "\xe9"}, {}}, true, 0},
        ForecastCase{"UnsignedBytesOutOfOrder", {{"\xe9", "z"}, {"    1", "    2"}}, false, 0},
        // All 64 bytes count, the last one too.
        ForecastCase{"LastByteInOrder", {{kLastByteA, kLastByteB}, {}}, true, 0},
        ForecastCase{"LastByteOutOfOrder", {{kLastByteB, kLastByteA}, {"    1"}}, false, 0},
        ForecastCase{"EqualTitles", {{"Same", "Same", "Same"}, {}}, true, 0},
        // In order: nothing is written, so the marked reviews stay.
        ForecastCase{"MarkedButInOrder", {{",a", ",c", "b"}, {"    1"}}, true, 0},
        ForecastCase{"MarkedAndOutOfOrder",
                     {{"b", ",a", "c", ",z", "a"}, {"    1", "    2", "    4", "    5", "    7"}},
                     false,
                     2},
        // A comma later in the title is no mark.
        ForecastCase{"CommaNotFirst", {{"b", " ,a"}, {"    2"}}, false, 0},
        ForecastCase{"OneReview", {{",only"}, {"    1"}}, true, 0}),
    [](const ::testing::TestParamInfo<ForecastCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(Listing, ForeseesTheSampleDatabaseRun) {
  ScratchDir dir;
  ASSERT_EQ(run(MAKE_SAMPLE_DATABASE, {dir.path(), "--reviews", "40"}, "/").exit_status, 0);
  RunResult output = list(dir);
  ASSERT_EQ(output.exit_status, 0) << output.errors;
  EXPECT_EQ(line_after(output.output, "In title order: "), "no");
  // Every fourth of the 40 reviews is marked.
  EXPECT_EQ(line_after(output.output, "Dropped by the next run: ").substr(0, 2), "10");
  const std::vector<long> foreseen = foreseen_latest(output.output);
  ASSERT_EQ(run_binary(dir.path()).exit_status, 0);
  EXPECT_EQ(foreseen, latest_numbers(dir));
  EXPECT_EQ(dir.read("REVIEW.BVX").size(), 30u * 691);

  // After the run: in order, nothing more to drop, every entry names a review or none.
  output = list(dir);
  EXPECT_EQ(line_after(output.output, "In title order: "), "yes");
  EXPECT_EQ(line_after(output.output, "Dropped by the next run: "),
            "0 (in title order, so the run writes nothing)");
  EXPECT_EQ(line_after(output.output, "Record count: "), "30");
}

TEST(Listing, CountsRecordsAsTheRunDoes) {
  struct Case {
    std::size_t length;
    std::string count;
  };
  for (const Case& c : {Case{345, "0"}, Case{346, "1"}, Case{691, "1"}, Case{691 + 345, "1"},
                        Case{691 + 346, "2"}, Case{3 * 691, "3"}}) {
    ScratchDir dir;
    dir.write("REVIEW.BVX", std::string(c.length, 'r'));
    RunResult output = list(dir);
    EXPECT_EQ(output.exit_status, 0);
    EXPECT_EQ(line_after(output.output, "Record count: "), c.count) << c.length << " bytes";
  }
}

// Past 5000 reviews the run fails in step 860, past 32767 records in step 850; the listing says
// so, and that nothing is dropped. Past 32767 the run opens no other data file, so the listing
// says nothing of the records INDEX.BVX would hold.
TEST(Listing, ForeseesTheFailuresOfOversizedDatabases) {
  struct Case {
    std::size_t records;
    const char* listing_says;
    const char* log_message;
    const char* index_line;
  };
  for (const Case& c :
       {Case{5001,
             "Dropped by the next run: 0 (it fails with code 9 at step 860 and changes no data "
             "file: load TITLE.BVX: 5001 reviews are more than 5000)",
             "Error 9 in line 860",
             "\n  INDEX.BVX            0 bytes  holds 0 whole records of 5001; the rest read as "
             "blank\n"},
        Case{32768,
             "\nRecord count: 32768\n\nDropped by the next run: 0 (it fails with code 6 at step "
             "850 and changes no data file: REVIEW.BVX: 22642688 bytes, over 22642342: more than "
             "32767 records of 691 bytes)",
             "Error 6 in line 850", "\n  INDEX.BVX            0 bytes\n"}}) {
    ScratchDir dir;
    // Sparse: the run looks at the length first.
    {
      int fd = ::open(dir.file("REVIEW.BVX").c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.records * 691)), 0);
      ::close(fd);
    }
    dir.write("TITLE.BVX", padded("Zebra", 64) + padded("Apple", 64));
    dir.write("INDEX.BVX", "");
    RunResult output = list(dir);
    EXPECT_EQ(output.exit_status, 0) << output.errors;
    EXPECT_NE(output.output.find(c.listing_says), std::string::npos)
        << output.output.substr(0, 600);
    EXPECT_NE(output.output.find(c.index_line), std::string::npos) << output.output.substr(0, 600);
    ASSERT_EQ(run_binary(dir.path()).exit_status, 1);
    EXPECT_EQ(dir.read("ZE-DERO.ERR").substr(0, 25), padded(c.log_message, 25));
  }
}

// The directory snapshot (names and contents) before and after is the same, and no file is
// opened for writing, however many files are missing.
struct ReadOnlyCase {
  const char* name;
  std::vector<const char*> missing;
  const char* remark;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadsOnly : public ::testing::TestWithParam<ReadOnlyCase> {};

bool strace_works() {
  return run("/usr/bin/env", {"strace", "-qq", "-o", "/dev/null", "true"}, "/").exit_status == 0;
}

TEST_P(ReadsOnly, ChangesNothing) {
  ScratchDir dir;
  ASSERT_EQ(run(MAKE_SAMPLE_DATABASE, {dir.path()}, "/").exit_status, 0);
  for (const char* name : GetParam().missing) fs::remove(dir.file(name));
  const auto before = dir.snapshot();
  // Read-only as well, files and directory: a reader that asked for more would fail here
  // (though not for root, whom the strace check below catches).
  for (const auto& [name, content] : before) fs::permissions(dir.file(name), fs::perms(0444));
  fs::permissions(dir.path(), fs::perms(0555));

  RunResult output = list(dir);
  EXPECT_EQ(output.exit_status, 0) << output.errors;
  EXPECT_EQ(output.errors, "");
  EXPECT_NE(output.output.find(GetParam().remark), std::string::npos) << output.output;
  // A second time from inside the directory, without an argument.
  RunResult here = run(ZE_DERO_LIST_BINARY, {}, dir.path());
  EXPECT_EQ(here.exit_status, 0);
  EXPECT_EQ(here.output.substr(0, 14), "Database in .\n");
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(dir.snapshot(), before);
  for (const auto& [name, content] : before) {
    EXPECT_EQ(fs::status(dir.file(name)).permissions() & fs::perms::all, fs::perms(0444)) << name;
  }

  if (!strace_works()) GTEST_SKIP() << "strace missing or not permitted: open flags not checked";
  const std::string trace = dir.path() + ".trace";
  // Leak checking cannot work under ptrace; a sanitized build would fail without this.
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  RunResult traced =
      run("/usr/bin/env",
          {"ASAN_OPTIONS=" + std::string(sanitizer_options ? sanitizer_options : "") +
               ":detect_leaks=0",
           "strace", "-f", "-qq", "-o", trace, "-e",
           "trace=open,openat,creat,truncate,ftruncate,unlink,unlinkat,rename,"
           "renameat,renameat2,mkdir,mkdirat,chmod,fchmod,fchmodat,write,pwrite64",
           ZE_DERO_LIST_BINARY, dir.path()},
          "/", "/dev/null");
  EXPECT_EQ(traced.exit_status, 0) << traced.errors;
  std::ifstream trace_file(trace);
  const std::string calls((std::istreambuf_iterator<char>(trace_file)),
                          std::istreambuf_iterator<char>());
  fs::remove(trace);
  std::istringstream lines(calls);
  std::string line;
  int opens_in_directory = 0;
  while (std::getline(lines, line)) {
    if (line.find("O_RDONLY") != std::string::npos) {
      if (line.find(dir.path()) != std::string::npos ||
          line.find("AT_FDCWD, \"") != std::string::npos) {
        ++opens_in_directory;
      }
      continue;
    }
    // Writing the listing to standard output is the one write allowed.
    if (line.find("write(1,") != std::string::npos) continue;
    if (line.find("= -1 ENOENT") != std::string::npos && line.find("open") != std::string::npos &&
        line.find("O_CREAT") == std::string::npos) {
      continue;
    }
    ADD_FAILURE() << "not a read: " << line;
  }
  EXPECT_GT(opens_in_directory, 0) << calls;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadsOnly,
    ::testing::Values(
        ReadOnlyCase{"Complete", {}, "Record count: 12"},
        ReadOnlyCase{"NoReviewFile", {"REVIEW.BVX"}, "REVIEW.BVX  missing: no reviews"},
        ReadOnlyCase{"NoIndexFile", {"INDEX.BVX"}, "INDEX.BVX   missing: the next run creates it"},
        ReadOnlyCase{"NoTitleFile", {"TITLE.BVX"}, "TITLE.BVX   missing: the next run creates it"},
        ReadOnlyCase{"NoLatestList", {"LATEST.BVX"}, "LATEST.BVX  missing: no latest list"},
        ReadOnlyCase{
            "Nothing", {"REVIEW.BVX", "INDEX.BVX", "TITLE.BVX", "LATEST.BVX"}, "No reviews."}),
    [](const ::testing::TestParamInfo<ReadOnlyCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(Listing, MissingTitlesReadAsBlankAsTheRunReadsThem) {
  ScratchDir dir;
  write_database(dir, {{"b", "a", "c"}, {}});
  dir.write("TITLE.BVX", padded("b", 64) + padded("a", 64));
  RunResult output = list(dir);
  EXPECT_NE(output.output.find("TITLE.BVX          128 bytes  holds 2 whole records of 3; the rest "
                               "read as blank"),
            std::string::npos)
      << output.output;
  // The blank third title sorts first.
  EXPECT_NE(output.output.find("       3          1\n"), std::string::npos) << output.output;
}

// With no TITLE.BVX every title reads as blank, as the run reads them: in order, so the run
// creates the file empty and writes nothing else, and the lister foretells just that.
TEST(Listing, AMissingTitleFileIsForetoldAsBlankTitlesInOrder) {
  ScratchDir dir;
  write_database(dir, {{"b", "a", "c"}, {}});
  fs::remove(dir.file("TITLE.BVX"));
  const std::string reviews = dir.read("REVIEW.BVX");
  RunResult output = list(dir);
  ASSERT_EQ(output.exit_status, 0) << output.errors;
  EXPECT_EQ(output.output.find("Titles unknown"), std::string::npos) << output.output;
  EXPECT_EQ(line_after(output.output, "In title order: "), "yes") << output.output;

  RunResult result = run_binary(dir.path());
  ASSERT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(dir.read("REVIEW.BVX"), reviews);
  EXPECT_EQ(dir.read("TITLE.BVX"), "");
}

struct FailureCase {
  const char* name;
  std::vector<std::string> arguments;  // "@D" stands for the scratch directory
  int status;
  std::string message;  // standard error, "@D" replaced likewise
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class Fails : public ::testing::TestWithParam<FailureCase> {};

std::string with_directory(std::string text, const std::string& directory) {
  for (std::size_t at; (at = text.find("@D")) != std::string::npos;) {
    text.replace(at, 2, directory);
  }
  return text;
}

// A careful tool's failures: a message naming what and why on stderr, nothing on stdout.
TEST_P(Fails, WithAMessageAndNoListing) {
  ScratchDir dir;
  write_database(dir, {{"b", "a"}, {"    1"}});
  const auto before = dir.snapshot();
  std::vector<std::string> arguments;
  for (const std::string& argument : GetParam().arguments) {
    arguments.push_back(with_directory(argument, dir.path()));
  }
  const auto started = std::chrono::steady_clock::now();
  RunResult output = run(ZE_DERO_LIST_BINARY, arguments, "/");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(output.exit_status, GetParam().status);
  EXPECT_EQ(output.output, "");
  EXPECT_EQ(output.errors, with_directory(GetParam().message, dir.path()));
  EXPECT_EQ(dir.snapshot(), before);
}

const char kUsage[] = "usage: ze-dero-list [DIRECTORY]\n";
const char kTryHelp[] = "Try 'ze-dero-list --help' for more information.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Fails,
    ::testing::Values(
        FailureCase{"NoSuchDirectory",
                    {"@D/none"},
                    1,
                    "ze-dero-list: @D/none: No such file or directory\n"},
        FailureCase{"NotADirectory",
                    {"@D/REVIEW.BVX"},
                    1,
                    "ze-dero-list: @D/REVIEW.BVX: Not a directory\n"},
        FailureCase{"TwoDirectories",
                    {"@D", "@D"},
                    2,
                    std::string("ze-dero-list: more than one directory given\n") + kTryHelp},
        FailureCase{"UnknownOption",
                    {"-v", "@D"},
                    2,
                    std::string("ze-dero-list: unknown option -v\n") + kTryHelp},
        // Not the current directory: a wrong usage, as for ze-dero.
        FailureCase{"EmptyDirectory",
                    {""},
                    2,
                    std::string("ze-dero-list: the directory name is empty\n") + kTryHelp},
        FailureCase{"EmptyDirectoryAfterTwoDashes",
                    {"--", ""},
                    2,
                    std::string("ze-dero-list: the directory name is empty\n") + kTryHelp}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(Listing, ReportsAWriteError) {
  ScratchDir dir;
  write_database(dir, {{"a"}, {}});
  RunResult output = run(ZE_DERO_LIST_BINARY, {dir.path()}, "/", "/dev/full");
  EXPECT_EQ(output.exit_status, 1);
  EXPECT_EQ(output.errors, "ze-dero-list: write error: No space left on device\n");
}

// Help and version are the output asked for: one that cannot be written is a failure.
TEST(Listing, HelpOrVersionThatCannotBeWrittenFails) {
  for (const char* option : {"--help", "--version"}) {
    RunResult output = run(ZE_DERO_LIST_BINARY, {option}, "/", "/dev/full");
    EXPECT_EQ(output.exit_status, 1) << option;
    EXPECT_EQ(output.errors, "ze-dero-list: write standard output: No space left on device\n")
        << option;
  }
}

TEST(Listing, HelpAndTheEndOfOptions) {
  RunResult help = run(ZE_DERO_LIST_BINARY, {"--help"}, "/");
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.output.substr(0, sizeof kUsage - 1), kUsage);
  EXPECT_EQ(help.errors, "");

  RunResult version = run(ZE_DERO_LIST_BINARY, {"--version"}, "/");
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.output, "ze-dero-list 1.0.0\n");
  EXPECT_EQ(version.errors, "");

  ScratchDir dir;
  fs::create_directory(dir.file("-odd"));
  RunResult odd = run(ZE_DERO_LIST_BINARY, {"--", "-odd"}, dir.path());
  EXPECT_EQ(odd.exit_status, 0) << odd.errors;
  EXPECT_EQ(odd.output.substr(0, 17), "Database in -odd\n");
}

}  // namespace
}  // namespace zedero::testing
