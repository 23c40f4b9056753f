// Failures of every kind end in the error log with the step they happened in, and leave the
// database either as it was or, once the replacement has begun, with the new file set kept in
// the temporaries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/system_calls.h"
#include "tests/platform/fault_injector.h"
#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

using platform::Call;

// ---- Looking up a call in the trace of a clean run -------------------------------------------

using Trace = std::vector<Call>;

// The 1-based number of the n-th call of `kind` after call number `after`; 0 when there is none.
long nth_call(const Trace& trace, Call kind, int n, long after = 0) {
  for (long i = after; i < static_cast<long>(trace.size()); ++i) {
    if (trace[static_cast<std::size_t>(i)] == kind && --n == 0) return i + 1;
  }
  return 0;
}

// The 1-based number of the last call of `kind` before call number `before` (0: the whole trace).
long last_call(const Trace& trace, Call kind, long before = 0) {
  if (before == 0) before = static_cast<long>(trace.size()) + 1;
  for (long i = before - 1; i > 0; --i) {
    if (trace[static_cast<std::size_t>(i - 1)] == kind) return i;
  }
  return 0;
}

// ---- The database the in-process cases run on ------------------------------------------------

// 100 reviews in reverse title order, every seventh marked deleted: enough that the temporary
// review file fills a write buffer inside the writing loop.
Files rewrite_database() {
  std::vector<Bytes> titles;
  for (int i = 100; i >= 1; --i) {
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal plus a temporary string.
    std::string title = i % 7 == 0 ? ",Title " : "Title ";
    title += std::to_string(1000 + i);
    titles.push_back(title);
  }
  Files files = file_set(titles);
  files["LATEST.BVX"] = latest_list({"1", "100", "7", "50", "0"});
  return files;
}

// Record 1 of the log must be exactly 128 bytes: the message field, then a description.
void expect_logged(const Files& after, int code, int step) {
  auto log = after.find("ZE-DERO.ERR");
  ASSERT_NE(log, after.end()) << "no error log";
  ASSERT_EQ(log->second.size(), kLogRecordLength);
  EXPECT_EQ(log->second.substr(0, kLogMessageWidth), message_field(code, step));
  const Bytes description = log->second.substr(kLogMessageWidth);
  EXPECT_NE(description, Bytes(description.size(), ' ')) << "the description is blank";
}

Bytes description_of(const Files& after) {
  return after.at("ZE-DERO.ERR").substr(kLogMessageWidth);
}

Files without_log(Files files) {
  files.erase("ZE-DERO.ERR");
  return files;
}

// What the directory may hold after the failure, apart from the log.
enum class Outcome {
  kUnchanged,  // everything as before, no temporary
  // The replacement had begun: the temporaries hold the new set, LATEST.BVX is renumbered to
  // match it, and each data file holds its old or its new content.
  kKept,
  // As kKept, but the copy itself may have left the data files in any state.
  kKeptDataFilesUnknown,
  kReplaced,  // the replacement was complete: exactly what a clean run leaves
};

void expect_outcome(Outcome outcome, const Files& before, const Files& after) {
  const ExpectedRun clean = expected_run(before);
  ASSERT_TRUE(clean.rewritten);
  Files wanted = before;
  const bool kept = outcome == Outcome::kKept || outcome == Outcome::kKeptDataFilesUnknown;
  if (kept) {
    EXPECT_EQ(description_of(after).substr(0, std::string(kKeptNote).size()), kKeptNote);
    wanted["REVIEW.TMP"] = clean.new_reviews;
    wanted["INDEX.TMP"] = clean.new_index;
    wanted["TITLE.TMP"] = clean.new_titles;
    wanted["LATEST.BVX"] = clean.latest_after;
    const std::pair<const char*, const Bytes*> data[] = {{"REVIEW.BVX", &clean.new_reviews},
                                                         {"INDEX.BVX", &clean.new_index},
                                                         {"TITLE.BVX", &clean.new_titles}};
    for (auto [name, fresh] : data) {
      if (!after.count(name)) continue;
      if (outcome == Outcome::kKeptDataFilesUnknown || after.at(name) == *fresh) {
        wanted[name] = after.at(name);
      }
    }
  } else {
    EXPECT_NE(description_of(after).substr(0, std::string(kKeptNote).size()), kKeptNote);
    if (outcome == Outcome::kReplaced) wanted = clean.files;
  }
  EXPECT_EQ(differences(without_log(after), wanted), "");
}

// ---- Running in process with a chosen call failing --------------------------------------------

class InProcess : public ::testing::Test {
 protected:
  void TearDown() override { clear_fault_plan(); }

  // The program's console output would only clutter the test output.
  static int run_quietly(const std::string& directory) {
    std::fflush(stdout);
    int saved = ::dup(1);
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::close(null_fd);
    int status = run_in_process(directory);
    ::dup2(saved, 1);
    ::close(saved);
    return status;
  }

  Trace clean_trace(const Files& before) {
    ScratchDir dir;
    write_files(dir, before);
    clear_fault_plan();
    EXPECT_EQ(run_quietly(dir.path()), 0);
    Trace trace = recorded_calls();
    EXPECT_EQ(differences(read_files(dir), expected_run(before).files), "");
    return trace;
  }

  // Runs on `before` with call number `fail_at` failing once with `error_number`.
  Files run_failing(const Files& before, long fail_at, int error_number, int* exit_status) {
    ScratchDir dir;
    write_files(dir, before);
    set_fault_plan({fail_at, error_number, false});
    *exit_status = run_quietly(dir.path());
    EXPECT_EQ(injected_failures(), 1) << "the chosen call was never made";
    clear_fault_plan();
    return read_files(dir);
  }
};

struct FaultCase {
  const char* name;
  // Picks the failing call from the trace of a clean run.
  std::function<long(const Trace&)> pick;
  int error_number;
  int code;
  int step;
  Outcome outcome;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

class FaultAtStep : public InProcess, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultAtStep, IsLoggedWithItsStep) {
  const Files before = rewrite_database();
  const Trace trace = clean_trace(before);
  const long fail_at = GetParam().pick(trace);
  ASSERT_GT(fail_at, 0) << "no such call in a clean run";
  int exit_status = -1;
  const Files after = run_failing(before, fail_at, GetParam().error_number, &exit_status);
  EXPECT_EQ(exit_status, 1);
  expect_logged(after, GetParam().code, GetParam().step);
  expect_outcome(GetParam().outcome, before, after);
}

long after_last_command(const Trace& t, Call kind, int n) {
  return nth_call(t, kind, n, last_call(t, Call::kRunCommand));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FaultAtStep,
    ::testing::Values(
        FaultCase{"OpenReview", [](const Trace& calls) { return nth_call(calls, Call::kOpen, 1); },
                  EACCES, 70, 850, Outcome::kUnchanged},
        FaultCase{"LengthOfReview",
                  [](const Trace& calls) { return nth_call(calls, Call::kStatus, 1); }, EIO, 57,
                  850, Outcome::kUnchanged},
        FaultCase{"OpenIndex", [](const Trace& calls) { return nth_call(calls, Call::kOpen, 2); },
                  EMFILE, 67, 851, Outcome::kUnchanged},
        FaultCase{"OpenTitle", [](const Trace& calls) { return nth_call(calls, Call::kOpen, 3); },
                  ENOENT, 53, 852, Outcome::kUnchanged},
        FaultCase{"FirstTitleRead",
                  [](const Trace& calls) { return nth_call(calls, Call::kRead, 1); }, EIO, 57, 860,
                  Outcome::kUnchanged},
        FaultCase{"CreateReviewTemporary",
                  [](const Trace& calls) { return nth_call(calls, Call::kOpen, 4); }, ENOSPC, 61,
                  880, Outcome::kUnchanged},
        // The first two temporaries exist by then and must go.
        FaultCase{"CreateTitleTemporary",
                  [](const Trace& calls) { return nth_call(calls, Call::kOpen, 6); }, EROFS, 70,
                  880, Outcome::kUnchanged},
        FaultCase{"ReadInWritingLoop",
                  [](const Trace& calls) {
                    return nth_call(calls, Call::kRead, 1, nth_call(calls, Call::kOpen, 6));
                  },
                  EIO, 57, 880, Outcome::kUnchanged},
        // The temporary review file fills its buffer first (48 records), inside its copy.
        FaultCase{"WriteInReviewCopy",
                  [](const Trace& calls) { return nth_call(calls, Call::kWrite, 1); }, ENOSPC, 61,
                  900, Outcome::kUnchanged},
        // What the temporaries still gather goes out as they are closed, before any copy.
        FaultCase{"LastTemporaryWrite",
                  [](const Trace& calls) {
                    return last_call(calls, Call::kWrite, nth_call(calls, Call::kSync, 1));
                  },
                  ENOSPC, 61, 880, Outcome::kUnchanged},
        FaultCase{"FlushTemporary",
                  [](const Trace& calls) { return nth_call(calls, Call::kSync, 1); }, EIO, 57, 880,
                  Outcome::kUnchanged},
        // The renumbered list is written whole just before the copies; the trap puts it back.
        FaultCase{"WriteLatestList",
                  [](const Trace& calls) {
                    return last_call(calls, Call::kWrite, nth_call(calls, Call::kRunCommand, 1));
                  },
                  ENOSPC, 61, 881, Outcome::kUnchanged},
        FaultCase{"FirstCopyCannotRun",
                  [](const Trace& calls) { return nth_call(calls, Call::kRunCommand, 1); }, EAGAIN,
                  90, 881, Outcome::kKept},
        FaultCase{"SecondCopyCannotRun",
                  [](const Trace& calls) { return nth_call(calls, Call::kRunCommand, 2); }, ENOMEM,
                  90, 881, Outcome::kKept},
        FaultCase{"ThirdCopyCannotRun",
                  [](const Trace& calls) { return nth_call(calls, Call::kRunCommand, 3); }, EAGAIN,
                  90, 881, Outcome::kKept},
        FaultCase{"OpenForVerification",
                  [](const Trace& calls) { return after_last_command(calls, Call::kOpen, 1); }, EIO,
                  57, 881, Outcome::kKept},
        FaultCase{"ReadForVerification",
                  [](const Trace& calls) { return after_last_command(calls, Call::kRead, 1); }, EIO,
                  57, 881, Outcome::kKept},
        FaultCase{"FlushLastDataFile",
                  [](const Trace& calls) { return after_last_command(calls, Call::kSync, 3); }, EIO,
                  57, 881, Outcome::kKept},
        // Once every copy is verified, the temporaries are spent.
        FaultCase{"DeleteSpentTemporary",
                  [](const Trace& calls) { return after_last_command(calls, Call::kDelete, 1); },
                  EIO, 57, 881, Outcome::kReplaced}),
    [](const ::testing::TestParamInfo<FaultCase>& param_info) {
      return std::string(param_info.param.name);
    });

// ---- Real conditions, the real binary ---------------------------------------------------------

void make_directory(const ScratchDir& dir, const std::string& name) {
  ASSERT_EQ(::mkdir(dir.file(name).c_str(), 0755), 0);
  dir.write(name + "/inside", "keep");
}

// Runs the binary and checks exit status, screen, log message, and that every other entry of the
// directory equals `wanted`.
void expect_binary_fails(const ScratchDir& dir, int code, int step, const Files& wanted) {
  RunResult result = run_binary(dir.path());
  EXPECT_EQ(result.exit_status, 1) << result.errors;
  EXPECT_EQ(result.output, kPlainScreen);
  EXPECT_EQ(result.errors, "");
  const Files after = read_files(dir);
  expect_logged(after, code, step);
  EXPECT_EQ(differences(without_log(after), wanted), "");
}

struct ConditionCase {
  const char* name;
  const char* directory;  // made where a file is expected
  int code;
  int step;
};

void PrintTo(const ConditionCase& c, std::ostream* out) {
  *out << c.name;
}

class DirectoryInTheWay : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(DirectoryInTheWay, FailsAtItsStep) {
  ScratchDir dir;
  Files before = file_set({"B", "A", ",C"});
  before["LATEST.BVX"] = latest_list({"1", "2"});
  before.erase(GetParam().directory);
  write_files(dir, before);
  make_directory(dir, GetParam().directory);
  const Files wanted = read_files(dir);
  expect_binary_fails(dir, GetParam().code, GetParam().step, wanted);
}

INSTANTIATE_TEST_SUITE_P(Files, DirectoryInTheWay,
                         ::testing::Values(ConditionCase{"Review", "REVIEW.BVX", 75, 850},
                                           ConditionCase{"Index", "INDEX.BVX", 75, 851},
                                           ConditionCase{"Title", "TITLE.BVX", 75, 852},
                                           // Anything where a temporary goes is left alone, and
                                           // the temporaries that were made are removed again.
                                           ConditionCase{"ReviewTemporary", "REVIEW.TMP", 58, 880},
                                           ConditionCase{"IndexTemporary", "INDEX.TMP", 58, 880},
                                           ConditionCase{"TitleTemporary", "title.tmp", 58, 880}),
                         [](const ::testing::TestParamInfo<ConditionCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// Temporaries left by an earlier run may be the only complete copy of its new file set: they are
// never overwritten, and the ones this run made before it found them are removed again.
TEST(LeftoverTemporaries, AreLeftAloneAndTheRewriteRefusesToStart) {
  ScratchDir dir;
  Files before = file_set({"B", "A"});
  before["INDEX.TMP"] = Bytes(5000, 'j');
  before["title.tmp"] = "junk";
  write_files(dir, before);
  expect_binary_fails(dir, 58, 880, before);
  // Titles in order: nothing is rewritten, so whatever lies there does not matter.
  ScratchDir sorted;
  Files in_order = file_set({"A", "B"});
  in_order["REVIEW.TMP"] = "kept";
  write_files(sorted, in_order);
  EXPECT_EQ(run_binary(sorted.path()).exit_status, 0);
  EXPECT_EQ(differences(read_files(sorted), in_order), "");
}

struct CountCase {
  const char* name;
  off_t length;  // of a sparse REVIEW.BVX
  int code;
  int step;
};

void PrintTo(const CountCase& c, std::ostream* out) {
  *out << c.name;
}

class ReviewCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(ReviewCount, BeyondTheLimitsFails) {
  ScratchDir dir;
  Files before = file_set({"B", "A"});
  write_files(dir, before);
  ASSERT_EQ(::truncate(dir.file("REVIEW.BVX").c_str(), GetParam().length), 0);
  before = read_files(dir);
  const ExpectedRun expected = expected_run(before);
  ASSERT_EQ(expected.failure_code, GetParam().code);
  ASSERT_EQ(expected.failure_step, GetParam().step);
  expect_binary_fails(dir, GetParam().code, GetParam().step, expected.files);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ReviewCount,
    ::testing::Values(CountCase{"Reviews5001", 5001 * 691, 9, 860},
                      CountCase{"Records32767AndAShortPart", 32767 * 691 + 345, 9, 860},
                      CountCase{"Records32767AndALongPart", 32767 * 691 + 346, 6, 850},
                      CountCase{"Records32768", 32768 * 691, 6, 850}),
    [](const ::testing::TestParamInfo<CountCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A `cp` of our own, first on the PATH that /bin/sh searches.
class OwnCp : public ::testing::Test {
 protected:
  void install_cp(const std::string& script) {
    tools_.write("cp", "#!/bin/sh\n" + script + "\n");
    ASSERT_EQ(::chmod(tools_.file("cp").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (tools_.path() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
  }

  void expect_kept(const std::string& script, Outcome outcome = Outcome::kKept) {
    install_cp(script);
    ScratchDir dir;
    Files before = file_set({"Delta", ",gone", "Alpha", "Charlie"});
    before["LATEST.BVX"] = latest_list({"4", "2"});
    write_files(dir, before);
    RunResult result = run_binary(dir.path());
    EXPECT_EQ(result.exit_status, 1) << result.errors;
    EXPECT_EQ(result.output, kPlainScreen);
    const Files after = read_files(dir);
    expect_logged(after, 90, 881);
    expect_outcome(outcome, before, after);
  }

  ScratchDir tools_;
  std::string saved_path_;
};

// The copies name the temporaries and the data files as found on disk, one pair per command,
// and nothing else; a cp that does its job leads to the normal end.
TEST_F(OwnCp, CopiesNameOnlyTheTemporariesAndTheDataFilesOnDisk) {
  const std::string calls = tools_.file("calls");
  install_cp("printf '%s|' \"$@\" >> '" + calls + "'; echo >> '" + calls +
             "'; exec /bin/cp \"$@\"");
  ScratchDir dir;
  Files before = file_set({"B", "A"});
  before["review.bvx"] = before["REVIEW.BVX"];
  before.erase("REVIEW.BVX");
  before["Title.Bvx"] = before["TITLE.BVX"];
  before.erase("TITLE.BVX");
  write_files(dir, before);
  RunResult result = run_binary(dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(differences(read_files(dir), expected_run(before).files), "");
  EXPECT_EQ(tools_.read("calls"),
            "REVIEW.TMP|review.bvx|\nINDEX.TMP|INDEX.BVX|\nTITLE.TMP|Title.Bvx|\n");
}

TEST_F(OwnCp, CopyThatFailsKeepsTheTemporaries) {
  expect_kept("exit 1");
}

TEST_F(OwnCp, CopyThatChangesNothingIsCaught) {
  expect_kept("exit 0");
}

TEST_F(OwnCp, CopyThatCutsTheTargetShortIsCaught) {
  // Copies everything but the last byte of each file, and claims success.
  expect_kept("head -c -1 \"$1\" > \"$2\"", Outcome::kKeptDataFilesUnknown);
}

// ---- The log itself ---------------------------------------------------------------------------

TEST(ErrorLog, SecondFailureReplacesRecordOneAndLeavesTheRest) {
  ScratchDir dir;
  Files before = file_set({"B", "A"});
  before.erase("INDEX.BVX");
  const Bytes later_records = Bytes(128, 'x') + Bytes(100, '\xe9');
  before["ZE-DERO.ERR"] = Bytes(128, 'o') + later_records;
  write_files(dir, before);
  make_directory(dir, "INDEX.BVX");

  ASSERT_EQ(run_binary(dir.path()).exit_status, 1);
  Bytes log = dir.read("ZE-DERO.ERR");
  EXPECT_EQ(log.substr(0, 25), message_field(75, 851));
  EXPECT_EQ(log.substr(128), later_records);

  // Now the index is fine and the titles are in the way.
  std::filesystem::remove_all(dir.file("INDEX.BVX"));
  dir.write("INDEX.BVX", index_record(1) + index_record(2));
  std::filesystem::remove(dir.file("TITLE.BVX"));
  make_directory(dir, "TITLE.BVX");
  ASSERT_EQ(run_binary(dir.path()).exit_status, 1);
  log = dir.read("ZE-DERO.ERR");
  ASSERT_EQ(log.size(), 128 + later_records.size());
  EXPECT_EQ(log.substr(0, 25), message_field(75, 852));
  EXPECT_EQ(log.find("851"), std::string::npos) << "nothing of the first failure may remain";
  EXPECT_EQ(log.substr(128), later_records);
}

TEST(ErrorLog, ShortOldLogBecomesOneWholeRecord) {
  ScratchDir dir;
  write_files(dir, {{"REVIEW.BVX", review_record(1)}, {"ZE-DERO.ERR", "old words"}});
  make_directory(dir, "INDEX.BVX");
  ASSERT_EQ(run_binary(dir.path()).exit_status, 1);
  const Bytes log = dir.read("ZE-DERO.ERR");
  ASSERT_EQ(log.size(), 128u);
  EXPECT_EQ(log.substr(0, 25), message_field(75, 851));
  EXPECT_EQ(log.find("old words"), std::string::npos);
}

TEST(ErrorLog, LowerCaseLogIsUsed) {
  ScratchDir dir;
  write_files(dir, {{"review.bvx", review_record(1)}, {"ze-dero.err", Bytes(256, 'o')}});
  make_directory(dir, "index.bvx");
  ASSERT_EQ(run_binary(dir.path()).exit_status, 1);
  EXPECT_FALSE(dir.exists("ZE-DERO.ERR"));
  const Bytes log = dir.read("ze-dero.err");
  ASSERT_EQ(log.size(), 256u);
  EXPECT_EQ(log.substr(0, 25), message_field(75, 851));
  EXPECT_EQ(log.substr(128), Bytes(128, 'o'));
}

TEST(ErrorLog, MessageFieldIsTheDocumentedText) {
  EXPECT_EQ(message_field(53, 850), "Error 53 in line 850     ");
  EXPECT_EQ(message_field(6, 850), "Error 6 in line 850      ");
}

}  // namespace
}  // namespace zedero::testing
