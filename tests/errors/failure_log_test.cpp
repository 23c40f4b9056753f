// Failures of every kind end in the error log with the step they happened in, one line on
// standard error, and the database either as it was or, once the replacement is committed, with
// everything the next run needs to finish it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/system_calls.h"
#include "tests/faults/fault_support.h"
#include "tests/platform/fault_injector.h"
#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

using platform::Call;
using platform::EffectKind;
using Traced = std::vector<TracedCall>;

// ---- Finding a call in the trace of a clean run -----------------------------------------------

// The number of the last call of `kind` before call number `before`; 0 when there is none.
long last_call(const Traced& trace, Call kind, long before) {
  for (long i = before - 1; i > 0; --i) {
    if (trace[static_cast<std::size_t>(i - 1)].call == kind) return i;
  }
  return 0;
}

long nth_call(const Traced& trace, Call kind, int n) {
  return nth_call_after(trace, kind, n, 0);
}

// The call that did `kind` to `name`.
long effect(const Traced& trace, EffectKind kind, const std::string& name) {
  return call_with_effect(trace, kind, name);
}

// The `n`th write to `name`, counting its writes from 1.
long nth_write(const Traced& trace, const std::string& name, int n) {
  long at = 0;
  for (int i = 0; i < n; ++i) at = call_with_effect(trace, EffectKind::kWrite, name, at);
  return at;
}

// The first directory flush after call `after`.
long directory_flush_after(const Traced& trace, long after) {
  return call_with_effect(trace, EffectKind::kSyncDirectory, ".", after);
}

// ---- The databases the in-process cases run on -----------------------------------------------

// `count` reviews in reverse title order, every seventh marked deleted, and a latest list naming
// some of them. With 100 the temporary review file fills a write buffer inside the writing loop.
Files reversed_database(int count) {
  std::vector<Bytes> titles;
  for (int i = count; i >= 1; --i) {
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal plus a temporary string.
    std::string title = i % 7 == 0 ? ",Title " : "Title ";
    title += std::to_string(10000 + i);
    titles.push_back(title);
  }
  Files files = file_set(titles);
  files["LATEST.BVX"] = latest_list({"1", std::to_string(count), "7", "50", "0"});
  return files;
}

Files rewrite_database() {
  return reversed_database(100);
}

// Enough kept reviews (more than 3300 index records of 10 bytes, 520 titles of 64) that the index
// and title temporaries, too, fill a 32 KiB write buffer inside the writing loop.
Files large_database() {
  return reversed_database(4000);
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

// ---- Running in process with a chosen call failing --------------------------------------------

struct FaultCase {
  const char* name;
  Files (*database)();
  // Picks the failing call from the trace of a clean run.
  std::function<long(const Traced&)> pick;
  int error_number;
  int code;
  int step;
  EndState expected;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

class FaultAtStep : public ::testing::TestWithParam<FaultCase> {
 protected:
  void TearDown() override { clear_fault_plan(); }
};

TEST_P(FaultAtStep, IsLoggedWithItsStep) {
  const FaultCase& param = GetParam();
  const Files before = param.database();
  const Traced trace = traced_clean_run(before);
  const long fail_at = param.pick(trace);
  ASSERT_GT(fail_at, 0) << "no such call in a clean run";
  const ExpectedRun clean = expected_run(before);
  ASSERT_TRUE(clean.rewritten);

  ScratchDir dir;
  write_files(dir, before);
  set_fault_plan({fail_at, param.error_number, false});
  const QuietRun run = run_quietly(dir);
  EXPECT_EQ(injected_failures(), 1) << "the chosen call was never made";
  clear_fault_plan();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.leaked_descriptors, 0);
  expect_logged(read_files(dir), param.code, param.step);

  const Judgement judgement = judge(before, clean.files, dir, run.exit_status);
  EXPECT_EQ(judgement.state, param.expected)
      << state_name(judgement.state) << ": " << judgement.why;
  ASSERT_TRUE(judgement.log);
  EXPECT_EQ(unlike_failure_line(run.errors, *judgement.log), "");
  // Running again is what a committed replacement needs, and never what an undone one needs.
  const bool unfinished = judgement.log->description.rfind(kUnfinishedNote, 0) == 0;
  if (param.expected == EndState::kCommittedUnfinished) {
    EXPECT_TRUE(unfinished) << judgement.log->description;
  } else if (param.expected == EndState::kBefore) {
    EXPECT_FALSE(unfinished) << judgement.log->description;
  }
}

long after_last_command(const Traced& t, Call kind, int n) {
  return nth_call_after(t, kind, n, last_call(t, Call::kRunCommand, static_cast<long>(t.size())));
}

const FaultCase kFaultCases[] = {
    FaultCase{"Lock", rewrite_database, [](const Traced& t) { return nth_call(t, Call::kLock, 1); },
              EIO, 57, 0, EndState::kBefore},
    FaultCase{"ScanForTheRecord", rewrite_database,
              // The names check scans once; then the recovery looks for a record.
              [](const Traced& t) { return nth_call(t, Call::kScanDirectory, 2); }, EIO, 57, 845,
              EndState::kBefore},
    FaultCase{"OpenReview", rewrite_database,
              [](const Traced& t) { return nth_call(t, Call::kOpen, 1); }, EACCES, 70, 850,
              EndState::kBefore},
    FaultCase{"LengthOfReview", rewrite_database,
              [](const Traced& t) {
                return nth_call_after(t, Call::kStatus, 1, nth_call(t, Call::kOpen, 1));
              },
              EIO, 57, 850, EndState::kBefore},
    FaultCase{"OpenIndex", rewrite_database,
              [](const Traced& t) { return nth_call(t, Call::kOpen, 2); }, EMFILE, 67, 851,
              EndState::kBefore},
    FaultCase{"OpenTitle", rewrite_database,
              [](const Traced& t) { return nth_call(t, Call::kOpen, 3); }, ENOENT, 53, 852,
              EndState::kBefore},
    FaultCase{"FirstTitleRead", rewrite_database,
              [](const Traced& t) { return nth_call(t, Call::kRead, 1); }, EIO, 57, 860,
              EndState::kBefore},
    FaultCase{"CreateReviewTemporary", rewrite_database,
              [](const Traced& t) { return effect(t, EffectKind::kCreate, "REVIEW.TMP"); }, ENOSPC,
              61, 880, EndState::kBefore},
    FaultCase{"ModeOfReviewTemporary", rewrite_database,
              [](const Traced& t) {
                return nth_call_after(t, Call::kMode, 1,
                                      effect(t, EffectKind::kCreate, "REVIEW.TMP"));
              },
              EPERM, 70, 880, EndState::kBefore},
    // The first two temporaries exist by then and must go.
    FaultCase{"CreateTitleTemporary", rewrite_database,
              [](const Traced& t) {
                return nth_call_after(t, Call::kOpen, 1,
                                      effect(t, EffectKind::kCreate, "INDEX.TMP"));
              },
              EROFS, 70, 880, EndState::kBefore},
    FaultCase{"ReadInWritingLoop", rewrite_database,
              [](const Traced& t) {
                return nth_call_after(t, Call::kRead, 1,
                                      effect(t, EffectKind::kCreate, "TITLE.TMP"));
              },
              EIO, 57, 880, EndState::kBefore},
    // The temporary review file fills its buffer first (192 records),
    // inside its copy.
    FaultCase{"WriteInReviewCopy", large_database,
              [](const Traced& t) { return nth_write(t, "REVIEW.TMP", 1); }, ENOSPC, 61, 900,
              EndState::kBefore},
    // The index and title temporaries fill theirs inside their copies too,
    // given enough reviews: the write is the copy's, not the writing
    // loop's.
    FaultCase{"WriteInIndexCopy", large_database,
              [](const Traced& t) { return nth_write(t, "INDEX.TMP", 1); }, ENOSPC, 61, 940,
              EndState::kBefore},
    FaultCase{"WriteInTitleCopy", large_database,
              [](const Traced& t) { return nth_write(t, "TITLE.TMP", 1); }, EIO, 57, 980,
              EndState::kBefore},
    // What the temporaries still gather goes out as they are flushed,
    // before the commit.
    FaultCase{"LastTemporaryWrite", rewrite_database,
              [](const Traced& t) {
                return last_call(t, Call::kWrite, effect(t, EffectKind::kSync, "REVIEW.TMP"));
              },
              ENOSPC, 61, 880, EndState::kBefore},
    FaultCase{"FlushTemporary", rewrite_database,
              [](const Traced& t) { return effect(t, EffectKind::kSync, "REVIEW.TMP"); }, EIO, 57,
              880, EndState::kBefore},
    // The record is written whole in one write; the trap removes it, then
    // the temporaries.
    FaultCase{"WriteCommitRecord", rewrite_database,
              [](const Traced& t) { return effect(t, EffectKind::kWrite, "ZE-DERO.JNL"); }, ENOSPC,
              61, 881, EndState::kBefore},
    FaultCase{"FlushCommitRecord", rewrite_database,
              [](const Traced& t) { return effect(t, EffectKind::kSync, "ZE-DERO.JNL"); }, EIO, 57,
              881, EndState::kBefore},
    // From the record's directory flush on, the replacement is committed:
    // everything stays for the next run to finish.
    FaultCase{"FirstCopyCannotRun", rewrite_database,
              [](const Traced& t) { return nth_call(t, Call::kRunCommand, 1); }, EAGAIN, 90, 881,
              EndState::kCommittedUnfinished},
    FaultCase{"SecondCopyCannotRun", rewrite_database,
              [](const Traced& t) { return nth_call(t, Call::kRunCommand, 2); }, ENOMEM, 90, 881,
              EndState::kCommittedUnfinished},
    FaultCase{"ThirdCopyCannotRun", rewrite_database,
              [](const Traced& t) { return nth_call(t, Call::kRunCommand, 3); }, EAGAIN, 90, 881,
              EndState::kCommittedUnfinished},
    FaultCase{"OpenForVerification", rewrite_database,
              [](const Traced& t) { return after_last_command(t, Call::kStatus, 1); }, EIO, 57, 881,
              EndState::kCommittedUnfinished},
    FaultCase{"ReadForVerification", rewrite_database,
              [](const Traced& t) { return after_last_command(t, Call::kRead, 1); }, EIO, 57, 881,
              EndState::kCommittedUnfinished},
    FaultCase{"FlushLastDataFile", rewrite_database,
              [](const Traced& t) { return effect(t, EffectKind::kSync, "TITLE.BVX"); }, EIO, 57,
              881, EndState::kCommittedUnfinished},
    // The renumbered list is written whole after the copies.
    FaultCase{"WriteLatestList", rewrite_database,
              [](const Traced& t) { return effect(t, EffectKind::kWrite, "LATEST.BVX"); }, ENOSPC,
              61, 881, EndState::kCommittedUnfinished},
    // Once every copy is verified, the temporaries are spent; the record
    // still stands.
    FaultCase{"DeleteSpentTemporary", rewrite_database,
              [](const Traced& t) { return effect(t, EffectKind::kRemove, "INDEX.TMP"); }, EIO, 57,
              881, EndState::kCommittedUnfinished},
    FaultCase{"DeleteCommitRecord", rewrite_database,
              [](const Traced& t) { return effect(t, EffectKind::kRemove, "ZE-DERO.JNL"); }, EIO,
              57, 881, EndState::kCommittedUnfinished},
    // Each directory flush: after the temporaries (still before the
    // commit), after the record (the commit itself: undone), after
    // removing the temporaries (the record stays), after removing the
    // record (complete).
    FaultCase{
        "FlushDirectoryAfterTemporaries", rewrite_database,
        [](const Traced&
               t) { return directory_flush_after(t, effect(t, EffectKind::kSync, "TITLE.TMP")); },
        EIO, 57, 880, EndState::kBefore},
    FaultCase{
        "FlushDirectoryAfterRecord", rewrite_database,
        [](const Traced&
               t) { return directory_flush_after(t, effect(t, EffectKind::kSync, "ZE-DERO.JNL")); },
        EIO, 57, 881, EndState::kBefore},
    FaultCase{
        "FlushDirectoryAfterRemovingTemporaries", rewrite_database,
        [](const Traced&
               t) { return directory_flush_after(t, effect(t, EffectKind::kRemove, "TITLE.TMP")); },
        EIO, 57, 881, EndState::kCommittedUnfinished},
    FaultCase{
        "FlushDirectoryAfterRemovingRecord", rewrite_database,
        [](const Traced&
               t) { return directory_flush_after(t, effect(t, EffectKind::kRemove, "ZE-DERO.JNL")); },
        EIO, 57, 881, EndState::kCompleteLogged}};

INSTANTIATE_TEST_SUITE_P(Calls, FaultAtStep, ::testing::ValuesIn(kFaultCases),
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
  const Files after = read_files(dir);
  expect_logged(after, code, step);
  if (auto log = read_log(after)) {
    EXPECT_EQ(unlike_failure_line(result.errors, *log), "");
  }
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

// Temporaries without a valid commit record were never committed: a run removes them, under any
// spelling, and a record cut short with them, and goes on as usual. Something that is not a
// regular file where a temporary goes is left alone; it matters only to a rewrite (above).
TEST(LeftoverTemporaries, WithoutAValidRecordAreRemovedAndTheRunGoesOn) {
  for (bool in_order : {false, true}) {
    SCOPED_TRACE(in_order ? "titles in order" : "titles out of order");
    ScratchDir dir;
    Files before = file_set(in_order ? std::vector<Bytes>{"A", "B"} : std::vector<Bytes>{"B", "A"});
    before["INDEX.TMP"] = Bytes(5000, 'j');
    if (!in_order) before["title.tmp"] = "junk";
    before["Review.Tmp"] = review_record(1);
    before["ZE-DERO.JNL"] = Bytes(700, '\0');
    write_files(dir, before);
    if (in_order) {
      ASSERT_EQ(::mkdir(dir.file("title.tmp").c_str(), 0755), 0);
    }
    const Files on_disk = read_files(dir);
    RunResult result = run_binary(dir.path());
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    Files wanted = file_set(std::vector<Bytes>{"A", "B"});
    if (!in_order) {
      wanted["REVIEW.BVX"] = review_record(2) + review_record(1);
      wanted["INDEX.BVX"] = index_record(2) + index_record(1);
      wanted["LATEST.BVX"] = "";
    } else {
      wanted["title.tmp"] = "(not a file)";
    }
    EXPECT_EQ(differences(read_files(dir), wanted), "");
    EXPECT_EQ(differences(expected_run(on_disk).files, wanted), "") << "the expected run disagrees";
  }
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
    tools_.write("cp", std::string("#!/bin/sh\n") + kCpArgumentsAsNames + script + "\n");
    ASSERT_EQ(::chmod(tools_.file("cp").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (tools_.path() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
  }

  void restore_path() {
    if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
    saved_path_.clear();
  }

  // Runs the binary with the cp `script` on `before`: the copy must be caught (code 90 at step
  // 881) and everything kept for the next run, which, with the real cp, finishes the database.
  void expect_caught(const std::string& script, const Files& before) {
    install_cp(script);
    ScratchDir dir;
    write_files(dir, before);
    RunResult result = run_binary(dir.path());
    restore_path();
    EXPECT_EQ(result.exit_status, 1) << result.errors;
    EXPECT_EQ(result.output, kPlainScreen);
    expect_logged(read_files(dir), 90, 881);
    const Judgement judgement =
        judge(before, expected_run(before).files, dir, result.exit_status, FollowUp::kBinary);
    EXPECT_EQ(judgement.state, EndState::kCommittedUnfinished) << judgement.why;
    ASSERT_TRUE(judgement.log);
    EXPECT_EQ(unlike_failure_line(result.errors, *judgement.log), "");
  }

  // The copy of REVIEW.BVX is the first: with a deletion mark, its new length differs.
  static Files database_with_deletion() {
    Files before = file_set({"Delta", ",gone", "Alpha", "Charlie"});
    before["LATEST.BVX"] = latest_list({"4", "2"});
    return before;
  }
  // No deletion mark: every data file keeps its length, so only its contents can tell.
  static Files database_of_equal_lengths() {
    Files before = file_set({"Delta", "Alpha", "Charlie", "Bravo"});
    before["LATEST.BVX"] = latest_list({"4", "2", "1"});
    return before;
  }

  ScratchDir tools_;
  std::string saved_path_;
};

// The copies name the temporaries and the data files as found on disk, one pair per command,
// and nothing else; a cp that does its job leads to the normal end.
TEST_F(OwnCp, CopiesNameOnlyTheTemporariesAndTheDataFilesOnDisk) {
  const std::string calls = tools_.file("calls");
  // Each line in one write: the three commands append at once.
  install_cp("line=$(printf '%s|' \"$@\"); echo \"$line\" >> '" + calls + "'; exec /bin/cp \"$@\"");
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
  // All three at once: in whatever order they come to write their line.
  std::istringstream lines(tools_.read("calls"));
  std::vector<std::string> calls_made;
  for (std::string line; std::getline(lines, line);) calls_made.push_back(line);
  std::sort(calls_made.begin(), calls_made.end());
  EXPECT_EQ(calls_made, (std::vector<std::string>{"INDEX.TMP|INDEX.BVX|", "REVIEW.TMP|review.bvx|",
                                                  "TITLE.TMP|Title.Bvx|"}));
}

// A cp that fails, or claims success for a data file that is not now the temporary byte for byte:
// the copy is caught and everything is kept for the next run.
enum class Database {
  kWithDeletion,  // the first copy's new length differs from the old one
  kEqualLengths,  // every data file keeps its length: only a comparison of contents can tell
};

struct BadCopyCase {
  const char* name;
  const char* script;
  Database database;
};
void PrintTo(const BadCopyCase& c, std::ostream* out) {
  *out << c.name;
}

class BadCopy : public OwnCp, public ::testing::WithParamInterface<BadCopyCase> {};

TEST_P(BadCopy, IsCaughtAndKeepsWhatTheNextRunNeeds) {
  const bool equal_lengths = GetParam().database == Database::kEqualLengths;
  const Files before = equal_lengths ? database_of_equal_lengths() : database_with_deletion();
  const std::size_t new_length = expected_run(before).new_reviews.size();
  if (equal_lengths) {
    ASSERT_EQ(new_length, before.at("REVIEW.BVX").size());
  } else {
    ASSERT_NE(new_length, before.at("REVIEW.BVX").size());
  }
  // The reviews' copy only: the other two, made at the same time, are made right, so that the
  // one that went wrong is the one the run must catch. (A cp that spoils every file at once
  // spoils the short ones past their end too, which no run can tell from another program's
  // append after the copy.)
  expect_caught(std::string("case \"$2\" in [Rr][Ee][Vv]*) ;; *) exec /bin/cp \"$@\" ;; esac\n") +
                    GetParam().script,
                before);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, BadCopy,
    ::testing::Values(
        BadCopyCase{"FailsKeepingTheTemporaries", "exit 1", Database::kWithDeletion},
        BadCopyCase{"ChangesNothing", "exit 0", Database::kWithDeletion},
        // Everything but the last byte of each file, and success claimed.
        BadCopyCase{"CutsTheTargetShort", "head -c -1 \"$1\" > \"$2\"", Database::kWithDeletion},
        BadCopyCase{"ChangesNothingOfAnEqualLength", "exit 0", Database::kEqualLengths},
        BadCopyCase{"ChangesOneByteOfTheOldFile",
                    "printf X | dd of=\"$2\" bs=1 seek=700 conv=notrunc 2>/dev/null",
                    Database::kEqualLengths},
        BadCopyCase{"GetsOneByteWrong",
                    "/bin/cp \"$1\" \"$2\" && printf X | dd of=\"$2\" bs=1 seek=700 conv=notrunc "
                    "2>/dev/null",
                    Database::kEqualLengths}),
    [](const ::testing::TestParamInfo<BadCopyCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A data file that grew after its copy was written to by another program: what it wrote is
// kept (code 94, the copy not cut), and the run does not say that running again helps.
TEST_F(OwnCp, WhatAnotherProgramAppendsAfterTheCopyIsKept) {
  install_cp("/bin/cp \"$1\" \"$2\" && [ \"$2\" = REVIEW.BVX ] && printf appended >> \"$2\"; :");
  ScratchDir dir;
  const Files before = database_with_deletion();
  write_files(dir, before);
  const RunResult result = run_binary(dir.path());
  restore_path();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.errors.rfind("ze-dero: error 94 at step 881: REVIEW.BVX: changed by another "
                                "program during the copies; stopped",
                                0),
            0u)
      << result.errors;
  const ExpectedRun expected = expected_run(before);
  EXPECT_EQ(dir.read("REVIEW.BVX"), expected.new_reviews + "appended");
  EXPECT_EQ(dir.read("ZE-DERO.ERR").find("run ze-dero again"), std::string::npos);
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

// The log itself cannot be written. One that was there keeps what it held, and is never removed;
// one that this run created is removed again, so that no empty log stands for a failure it does
// not hold. Standard error says so in words, and the exit status is 2. A write that found no room
// is tried again after the clean-up, and a disk that has room by then holds the log.
struct UnwritableLogCase {
  const char* name;
  bool log_exists;
  Call call;  // the log's call of this kind fails
  int error_number;
};

void PrintTo(const UnwritableLogCase& c, std::ostream* out) {
  *out << c.name;
}

class UnwritableLog : public ::testing::TestWithParam<UnwritableLogCase> {
 protected:
  void TearDown() override { clear_fault_plan(); }
};

TEST_P(UnwritableLog, SaysSoAndLeavesNoEmptyLog) {
  const UnwritableLogCase& param = GetParam();
  // Fails at step 851, before anything is written.
  Files before = {{"REVIEW.BVX", review_record(1)}};
  const Bytes old_log = Bytes(128, 'o') + Bytes(128, 'x');
  if (param.log_exists) before["ZE-DERO.ERR"] = old_log;
  auto prepare = [&](const ScratchDir& dir) {
    write_files(dir, before);
    make_directory(dir, "INDEX.BVX");
  };
  ScratchDir plain;
  prepare(plain);
  clear_fault_plan();
  ASSERT_EQ(run_quietly(plain).exit_status, 1);
  const std::vector<Call> calls = recorded_calls();
  // The trap starts with its look-up of the log, the run's last directory scan.
  const auto trap_start = std::find(calls.rbegin(), calls.rend(), Call::kScanDirectory).base();
  const auto found = std::find(trap_start, calls.end(), param.call);
  ASSERT_NE(found, calls.end()) << "the log's call was never made";

  ScratchDir dir;
  prepare(dir);
  const Files on_disk = read_files(dir);
  set_fault_plan({found - calls.begin() + 1, param.error_number, false});
  const QuietRun run = run_quietly(dir);
  clear_fault_plan();
  EXPECT_EQ(run.leaked_descriptors, 0);
  if (param.error_number == ENOSPC) {
    // No room once: the trap writes the log again after its clean-up, and this time it fits.
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.errors,
              failure_line(75, 851, "open INDEX.BVX: not a regular file (a directory)", true));
    const Files after = read_files(dir);
    ASSERT_EQ(after.count("ZE-DERO.ERR"), 1u);
    EXPECT_EQ(after.at("ZE-DERO.ERR").substr(0, 25), message_field(75, 851));
    if (param.log_exists) {
      EXPECT_EQ(after.at("ZE-DERO.ERR").substr(128), old_log.substr(128));
    }
    return;
  }
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.errors,
            failure_line(75, 851, "open INDEX.BVX: not a regular file (a directory)", false) +
                "ze-dero: the failure could not be recorded in ZE-DERO.ERR: " +
                std::strerror(param.error_number) + "\n");
  const Files after = read_files(dir);
  EXPECT_EQ(differences(without_log(after), without_log(on_disk)), "");
  if (!param.log_exists) {
    EXPECT_EQ(after.count("ZE-DERO.ERR"), 0u) << "an empty log was left";
  } else if (param.call == Call::kWrite) {
    EXPECT_EQ(after.at("ZE-DERO.ERR"), old_log);
  } else {
    // Written, then not flushed: record 1 may be either; the rest is as it was.
    ASSERT_EQ(after.count("ZE-DERO.ERR"), 1u) << "the log was removed";
    EXPECT_EQ(after.at("ZE-DERO.ERR").substr(128), old_log.substr(128));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, UnwritableLog,
    ::testing::Values(UnwritableLogCase{"NewLogWriteNoSpace", false, Call::kWrite, ENOSPC},
                      UnwritableLogCase{"NewLogFlush", false, Call::kSync, EIO},
                      // EPERM is what a medium without modes answers: see MediumWithoutModes.
                      UnwritableLogCase{"NewLogMode", false, Call::kMode, EIO},
                      UnwritableLogCase{"NewLogGroup", false, Call::kGroup, EIO},
                      UnwritableLogCase{"NewLogAccessList", false, Call::kAccessList, EACCES},
                      UnwritableLogCase{"NewLogClose", false, Call::kClose, EIO},
                      UnwritableLogCase{"OldLogWriteNoSpace", true, Call::kWrite, ENOSPC},
                      UnwritableLogCase{"OldLogFlush", true, Call::kSync, EIO}),
    [](const ::testing::TestParamInfo<UnwritableLogCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(ErrorLog, MessageFieldIsTheDocumentedText) {
  EXPECT_EQ(message_field(53, 850), "Error 53 in line 850     ");
  EXPECT_EQ(message_field(6, 850), "Error 6 in line 850      ");
}

}  // namespace
}  // namespace zedero::testing
