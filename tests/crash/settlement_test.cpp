// ze-dero --finish and --abandon on what a stopped run leaves once another program has changed
// it, so that a plain run can only refuse (code 94). Each state is made twice, the same way: one
// copy is settled by --finish, the other by --abandon, and each gives one exact outcome: the
// database a clean run gives, the data files as they were, or a refusal that changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/crash/crash_support.h"
#include "tests/support/test_names.h"

namespace zedero::testing {
namespace {

using ::testing::StartsWith;

constexpr char kFinishedAsDecided[] = "ze-dero: finished the interrupted replacement as decided\n";
constexpr char kAbandoned[] =
    "ze-dero: abandoned the interrupted replacement; the data files are as they were\n";
constexpr char kNothingToSettle[] =
    "ze-dero: nothing to settle: no commit record (ZE-DERO.JNL); nothing changed\n";
constexpr char kBothOptions[] =
    "ze-dero: --finish and --abandon exclude each other\n"
    "Try 'ze-dero --help' for more information.\n";
// What every refusal adds: a person must not remove what the replacement needs.
constexpr char kKeepTheFiles[] =
    "ze-dero: keep ZE-DERO.JNL and the .TMP files; settle it with ze-dero --finish or --abandon "
    "(ze-dero-list says what each does); see RECOVERY in ze-dero(1)\n";
// A refused settlement offers the other one only.
constexpr char kFinishRefused[] =
    "ze-dero: keep ZE-DERO.JNL and the .TMP files; --finish was refused: settle it with ze-dero "
    "--abandon (ze-dero-list says whether it can) or restore your backup; see RECOVERY in "
    "ze-dero(1)\n";
constexpr char kAbandonRefused[] =
    "ze-dero: keep ZE-DERO.JNL and the .TMP files; --abandon was refused: settle it with ze-dero "
    "--finish (ze-dero-list says whether it can) or restore your backup; see RECOVERY in "
    "ze-dero(1)\n";
const char* const kReplacementFiles[] = {"REVIEW.TMP", "INDEX.TMP", "TITLE.TMP", "ZE-DERO.JNL"};

// What a file's status tells of writes to it: a file written, replaced or given another mode
// differs here even when it holds the same bytes again.
struct Stamp {
  ino_t inode = 0;
  long long modified = 0;  // nanoseconds
  long long changed = 0;
  mode_t mode = 0;
  off_t size = 0;
  bool operator==(const Stamp&) const = default;
};
using Stamps = std::map<std::string, Stamp>;

Stamps stamps_of(const ScratchDir& dir) {
  Stamps stamps;
  for (const std::string& name : dir.names()) {
    struct stat status {};
    if (::lstat(dir.file(name).c_str(), &status) != 0) {
      ADD_FAILURE() << "cannot stat " << name;
      continue;
    }
    stamps[name] = {status.st_ino, status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec,
                    status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec, status.st_mode,
                    status.st_size};
  }
  return stamps;
}

Stamps but_the_log(Stamps stamps) {
  stamps.erase("ZE-DERO.ERR");
  return stamps;
}

// The names whose stamps differ, or that are only in one of the two; empty when none.
std::string stamp_differences(const Stamps& actual, const Stamps& expected) {
  std::ostringstream out;
  for (const auto& [name, stamp] : expected) {
    auto found = actual.find(name);
    if (found == actual.end()) {
      out << name << " is gone; ";
    } else if (!(found->second == stamp)) {
      out << name << " was written or replaced; ";
    }
  }
  for (const auto& [name, stamp] : actual) {
    if (!expected.count(name)) out << name << " is new; ";
  }
  return out.str();
}

// What --finish, --abandon or a plain run refuses: the file it names and why.
struct Refusal {
  const char* file;
  const char* why;
};

// Refused with code 94, logged, and nothing but the log written: every other file as it was,
// byte for byte and in its status. `advice` is the line after the failure's.
void expect_refused(const ScratchDir& dir, const Files& before, const Stamps& stamps,
                    const RunResult& result, const Refusal& refusal,
                    const char* advice = kKeepTheFiles) {
  const std::string description =
      std::string(refusal.file) + ": " + refusal.why + "; nothing changed";
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.errors, failure_line(94, 845, description) + advice);
  const Files after = read_files(dir);
  EXPECT_EQ(logged_message(after), "Error 94 in line 845");
  // The log's description is cut to its field; what it holds is the start of the line's.
  const std::string logged = logged_description(after);
  EXPECT_THAT(logged, StartsWith(std::string(refusal.file) + ": "));
  EXPECT_THAT(description, StartsWith(logged));
  EXPECT_EQ(differences(without_log(after), without_log(before)), "");
  EXPECT_EQ(stamp_differences(but_the_log(stamps_of(dir)), but_the_log(stamps)), "");
}

// What ze-dero (DIR) made of `dir`: the database a clean run of the crash database gives, with
// nothing of the replacement left, and `log` as it was, or none.
void expect_clean_result(const ScratchDir& dir, const RunResult& result, const char* line,
                         const std::optional<Bytes>& log, const Bytes& latest_tail = "") {
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(result.errors, line);
  Files expected = clean_result();
  expected["LATEST.BVX"] += latest_tail;
  if (log) expected["ZE-DERO.ERR"] = *log;
  EXPECT_EQ(differences(read_files(dir), expected), "");
}

std::optional<Bytes> log_of(const Files& files) {
  auto log = files.find("ZE-DERO.ERR");
  if (log == files.end()) return std::nullopt;
  return log->second;
}

RunResult settle(const ScratchDir& dir, const char* option, const Environment& environment = {}) {
  return run(kProgram, dir.path(), {.environment = environment, .arguments = {option}});
}

// ---- What another program does after the stop ---------------------------------------------

// A change another program makes to the stopped run's directory.
struct Change {
  const char* name;
  std::function<void(const ScratchDir&)> make;
};

Bytes flip(Bytes bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 1);
  return bytes;
}

// `name` edited in place.
void edit(const ScratchDir& dir, const std::string& name,
          const std::function<Bytes(const Bytes&)>& change) {
  dir.write(name, change(dir.read(name)));
}

constexpr std::size_t kNumberAt = 58;  // the number field: the last 5 bytes of an entry
constexpr std::size_t kNumberLength = 5;

// The number field of latest entry `entry` (from 1) made to name a review that neither the old
// list nor the renumbered one names there.
Change number_of_entry(const char* name, std::size_t entry) {
  return {name, [entry](const ScratchDir& dir) {
            const std::size_t at = (entry - 1) * kLatestLength + kNumberAt;
            const Bytes old_field = crash_database().at("LATEST.BVX").substr(at, kNumberLength);
            const Bytes new_field = clean_result().at("LATEST.BVX").substr(at, kNumberLength);
            Bytes field;
            for (int n = 11; field.empty() || field == old_field || field == new_field; ++n) {
              field = padded("", kNumberLength - std::to_string(n).size()) + std::to_string(n);
            }
            edit(dir, "LATEST.BVX",
                 [&](Bytes list) { return list.replace(at, kNumberLength, field); });
          }};
}

// An eleventh entry, past the ten the renumbering rewrites.
Bytes appended_entry() {
  return latest_entry("Added by another program", "7");
}

const Change kNoChange{"unchanged", [](const ScratchDir&) {}};
const Change kReviewAppended{"review_appended", [](const ScratchDir& dir) {
                               edit(dir, "REVIEW.BVX",
                                    [](const Bytes& b) { return b + review_record(31); });
                             }};
const Change kReviewEdited{"review_edited", [](const ScratchDir& dir) {
                             edit(dir, "REVIEW.BVX", [](const Bytes& b) { return flip(b, 5); });
                           }};
const Change kIndexEdited{"index_edited", [](const ScratchDir& dir) {
                            edit(dir, "INDEX.BVX", [](const Bytes& b) { return flip(b, 3); });
                          }};
const Change kEntry1Number = number_of_entry("latest_entry_1_number", 1);
const Change kEntry10Number = number_of_entry("latest_entry_10_number", 10);
const Change kLatestDeleted{"latest_deleted", [](const ScratchDir& dir) {
                              ASSERT_EQ(::unlink(dir.file("LATEST.BVX").c_str()), 0);
                            }};
const Change kEntryAppended{"latest_entry_appended", [](const ScratchDir& dir) {
                              edit(dir, "LATEST.BVX",
                                   [](const Bytes& b) { return b + appended_entry(); });
                            }};
const Change kReviewTemporaryEdited{"review_temporary_edited", [](const ScratchDir& dir) {
                                      edit(dir, "REVIEW.TMP",
                                           [](const Bytes& b) { return flip(b, 7); });
                                    }};
const Change kIndexTemporaryEdited{"index_temporary_edited", [](const ScratchDir& dir) {
                                     edit(dir, "INDEX.TMP",
                                          [](const Bytes& b) { return flip(b, 2); });
                                   }};

const Change kIndexTemporaryRemoved{"index_temporary_removed", [](const ScratchDir& dir) {
                                      ASSERT_EQ(::unlink(dir.file("INDEX.TMP").c_str()), 0);
                                    }};
// Owned by a user who neither runs the program nor owns the data files: its bytes may be theirs.
const Change kIndexTemporaryPlanted{
    "index_temporary_planted", [](const ScratchDir& dir) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to give INDEX.TMP to another user";
      ASSERT_EQ(::chown(dir.file("INDEX.TMP").c_str(), 65534, 65534), 0);
    }};
// The record itself such a user's: what it says it renumbers to may be theirs too.
const Change kRecordPlanted{"record_planted", [](const ScratchDir& dir) {
                              if (::geteuid() != 0) {
                                GTEST_SKIP() << "needs root to give ZE-DERO.JNL to another user";
                              }
                              ASSERT_EQ(::chown(dir.file("ZE-DERO.JNL").c_str(), 65534, 65534), 0);
                            }};

// REVIEW.BVX replaced by a file of the same bytes, as from a backup: only its contents tell
// what it holds.
const Change kReviewRestored{"review_restored", [](const ScratchDir& dir) {
                               const Bytes bytes = dir.read("REVIEW.BVX");
                               ASSERT_EQ(::unlink(dir.file("REVIEW.BVX").c_str()), 0);
                               dir.write("REVIEW.BVX", bytes);
                             }};

Change both(const Change& first, const Change& second) {
  static std::deque<std::string> names;  // the table's names last as long as the table
  names.push_back(std::string(first.name) + "_and_" + second.name);
  return {names.back().c_str(), [first, second](const ScratchDir& dir) {
            ASSERT_NO_FATAL_FAILURE(first.make(dir));
            ASSERT_NO_FATAL_FAILURE(second.make(dir));
          }};
}

// ---- Why each one refuses -----------------------------------------------------------------

constexpr char kChanged[] = "neither as it was nor (the start of) its new contents";
constexpr char kLatestChanged[] = "neither as it was nor renumbered";
constexpr char kNoMatch[] = "does not match ZE-DERO.JNL";
constexpr char kIndexNotReplaced[] = "missing, INDEX.BVX not yet replaced";
constexpr char kNotARunsOwn[] =
    "owned by nobody (65534), not this user or root: run ze-dero as nobody, or use --abandon";
constexpr char kNeither[] =
    "holds neither its old contents nor its new ones whole; only --finish or a backup can make "
    "it whole";
constexpr char kNotParallel[] =
    "holds its new contents while another data file holds its old: the files would not be "
    "parallel; use --finish";
constexpr char kNotRenumbered[] = "is not renumbered while the data files are new; use --finish";

// ---- Settling -----------------------------------------------------------------------------

struct SettledState {
  StopPoint stop;
  Change change;
  // What a plain run refuses; nothing when it would finish the replacement (then it is not run).
  std::optional<Refusal> plain{};
  std::optional<Refusal> finish{};   // nothing: --finish gives the clean result
  std::optional<Refusal> abandon{};  // nothing: --abandon keeps the data files as they are
  // --finish leaves the latest list's eleventh entry as another program appended it.
  bool keeps_appended_entry = false;
};

void PrintTo(const SettledState& state, std::ostream* out) {
  *out << state.stop.name << " then " << state.change.name;
}

std::string name_of(const ::testing::TestParamInfo<SettledState>& param) {
  return std::string(param.param.stop.name) + "_" + param.param.change.name;
}

// Leaves `dir` as the run stopped at `state.stop` and the change left it, and has a plain run
// refuse it (when it would), changing nothing.
void make_state(const ScratchDir& dir, const SettledState& state) {
  ASSERT_NO_FATAL_FAILURE(stop_past_the_commit(dir, state.stop));
  ASSERT_NO_FATAL_FAILURE(state.change.make(dir));
  if (!state.plain || ::testing::Test::IsSkipped()) return;
  const Files before = read_files(dir);
  const Stamps stamps = stamps_of(dir);
  ASSERT_NO_FATAL_FAILURE(
      expect_refused(dir, before, stamps, run(kProgram, dir.path()), *state.plain));
}

class Settling : public ::testing::TestWithParam<SettledState> {};

TEST_P(Settling, FinishGivesTheCleanResultOrRefusesChangingNothing) {
  const SettledState& state = GetParam();
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(make_state(dir, state));
  if (IsSkipped()) return;
  const Files before = read_files(dir);
  const Stamps stamps = stamps_of(dir);

  const RunResult result = settle(dir, "--finish");
  if (state.finish) {
    expect_refused(dir, before, stamps, result, *state.finish, kFinishRefused);
    return;
  }
  expect_clean_result(dir, result, kFinishedAsDecided, log_of(before),
                      state.keeps_appended_entry ? appended_entry() : "");
}

TEST_P(Settling, AbandonKeepsTheDataFilesOrRefusesChangingNothing) {
  const SettledState& state = GetParam();
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(make_state(dir, state));
  if (IsSkipped()) return;
  const Files before = read_files(dir);
  const Stamps stamps = stamps_of(dir);

  const RunResult result = settle(dir, "--abandon");
  if (state.abandon) {
    expect_refused(dir, before, stamps, result, *state.abandon, kAbandonRefused);
    return;
  }
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(result.errors, kAbandoned);
  // The data files, the latest list and the log untouched; what the replacement made, gone.
  Files kept = before;
  Stamps kept_stamps = stamps;
  for (const char* name : kReplacementFiles) {
    kept.erase(name);
    kept_stamps.erase(name);
  }
  EXPECT_EQ(differences(read_files(dir), kept), "");
  EXPECT_EQ(stamp_differences(stamps_of(dir), kept_stamps), "");

  // What is left is a database like any other: the next run sorts it as it finds it.
  const ExpectedRun expected = expected_run(without_log(kept));
  const RunResult next = run(kProgram, dir.path());
  EXPECT_EQ(next.exit_status, expected.exit_status) << next.errors;
  EXPECT_EQ(differences(without_log(read_files(dir)), without_log(expected.files)), "");
}

// Every state that a plain run refuses as another program left it.
INSTANTIATE_TEST_SUITE_P(
    RefusedByAPlainRun, Settling,
    ::testing::Values(
        // A data file appended to or edited, before its copy and after it.
        SettledState{kBeforeTheCopies, kReviewAppended, Refusal{"REVIEW.BVX", kChanged},
                     std::nullopt, Refusal{"REVIEW.BVX", kNeither}},
        SettledState{kBeforeTheCopies, kReviewEdited, Refusal{"REVIEW.BVX", kChanged}, std::nullopt,
                     Refusal{"REVIEW.BVX", kNeither}},
        SettledState{kReviewsCopied, kReviewAppended, Refusal{"REVIEW.BVX", kChanged}, std::nullopt,
                     Refusal{"REVIEW.BVX", kNeither}},
        SettledState{kReviewsCopied, kReviewEdited, Refusal{"REVIEW.BVX", kChanged}, std::nullopt,
                     Refusal{"REVIEW.BVX", kNeither}},
        SettledState{kAllCopied, kReviewEdited, Refusal{"REVIEW.BVX", kChanged}, std::nullopt,
                     Refusal{"REVIEW.BVX", kNeither}},
        SettledState{kLatestWritten, kReviewAppended, Refusal{"REVIEW.BVX", kChanged}, std::nullopt,
                     Refusal{"REVIEW.BVX", kNeither}},
        // A copy cut off half way, then edited.
        SettledState{kIndexHalfCopied, kIndexEdited, Refusal{"INDEX.BVX", kChanged}, std::nullopt,
                     Refusal{"INDEX.BVX", kNeither}},
        // The latest list edited, deleted, made longer: while all data files are old, they can
        // be kept; once any is new, the old database is gone.
        SettledState{kBeforeTheCopies, kEntry1Number, Refusal{"LATEST.BVX", kLatestChanged},
                     std::nullopt, std::nullopt},
        SettledState{kReviewsCopied, kEntry1Number, Refusal{"LATEST.BVX", kLatestChanged},
                     std::nullopt, Refusal{"REVIEW.BVX", kNotParallel}},
        SettledState{kIndexHalfCopied, kEntry10Number, Refusal{"LATEST.BVX", kLatestChanged},
                     std::nullopt, Refusal{"INDEX.BVX", kNeither}},
        SettledState{kAllCopied, kEntry1Number, Refusal{"LATEST.BVX", kLatestChanged}, std::nullopt,
                     Refusal{"LATEST.BVX", kNotRenumbered}},
        SettledState{kLatestWritten, kEntry10Number, Refusal{"LATEST.BVX", kLatestChanged},
                     std::nullopt, Refusal{"LATEST.BVX", kNotRenumbered}},
        // Data files judged by their contents alone, old and new.
        SettledState{kBeforeTheCopies, both(kReviewRestored, kEntry1Number),
                     Refusal{"LATEST.BVX", kLatestChanged}, std::nullopt, std::nullopt},
        SettledState{kLatestWritten, both(kReviewRestored, kEntry1Number),
                     Refusal{"LATEST.BVX", kLatestChanged}, std::nullopt,
                     Refusal{"LATEST.BVX", kNotRenumbered}},
        SettledState{kBeforeTheCopies, kLatestDeleted, Refusal{"LATEST.BVX", "missing"},
                     std::nullopt, std::nullopt},
        SettledState{kLatestWritten, kLatestDeleted, Refusal{"LATEST.BVX", "missing"}, std::nullopt,
                     Refusal{"LATEST.BVX", kNotRenumbered}},
        SettledState{kBeforeTheCopies, kEntryAppended, Refusal{"LATEST.BVX", kLatestChanged},
                     std::nullopt, std::nullopt, true},
        // A temporary that no longer matches the record: what the new contents are is not
        // known, so --finish cannot make them.
        SettledState{kBeforeTheCopies, kReviewTemporaryEdited, Refusal{"REVIEW.TMP", kNoMatch},
                     Refusal{"REVIEW.TMP", kNoMatch}, std::nullopt},
        SettledState{kReviewHalfCopied, kReviewTemporaryEdited, Refusal{"REVIEW.TMP", kNoMatch},
                     Refusal{"REVIEW.TMP", kNoMatch}, Refusal{"REVIEW.BVX", kNeither}},
        SettledState{kReviewsCopied, kIndexTemporaryEdited, Refusal{"INDEX.TMP", kNoMatch},
                     Refusal{"INDEX.TMP", kNoMatch}, Refusal{"REVIEW.BVX", kNotParallel}},
        // A temporary gone, or one another user may have written.
        SettledState{kBeforeTheCopies, kIndexTemporaryRemoved,
                     Refusal{"INDEX.TMP", kIndexNotReplaced},
                     Refusal{"INDEX.TMP", kIndexNotReplaced}, std::nullopt},
        SettledState{kReviewsCopied, kIndexTemporaryRemoved,
                     Refusal{"INDEX.TMP", kIndexNotReplaced},
                     Refusal{"INDEX.TMP", kIndexNotReplaced}, Refusal{"REVIEW.BVX", kNotParallel}},
        SettledState{kBeforeTheCopies, kIndexTemporaryPlanted, Refusal{"INDEX.TMP", kNotARunsOwn},
                     Refusal{"INDEX.TMP", kNotARunsOwn}, std::nullopt},
        SettledState{kBeforeTheCopies, kRecordPlanted, Refusal{"ZE-DERO.JNL", kNotARunsOwn},
                     Refusal{"ZE-DERO.JNL", kNotARunsOwn}, std::nullopt}),
    name_of);

// States a plain run would finish, settled by a person all the same.
INSTANTIATE_TEST_SUITE_P(
    FinishedByAPlainRun, Settling,
    ::testing::Values(
        SettledState{kBeforeTheCopies, kNoChange, std::nullopt, std::nullopt, std::nullopt},
        SettledState{kReviewsCopied, kNoChange, std::nullopt, std::nullopt,
                     Refusal{"REVIEW.BVX", kNotParallel}},
        SettledState{kAllCopied, kNoChange, std::nullopt, std::nullopt,
                     Refusal{"LATEST.BVX", kNotRenumbered}},
        // The data files new and the list renumbered: kept, they are the clean result.
        SettledState{kLatestWritten, kNoChange, std::nullopt, std::nullopt, std::nullopt},
        SettledState{kReviewTemporaryRemoved, kNoChange, std::nullopt, std::nullopt, std::nullopt}),
    name_of);

class DataFileDeleted : public ::testing::TestWithParam<StopPoint> {};

// Another program deleted INDEX.BVX: its old contents are gone, so the data files cannot be kept
// as they were, and its temporary is the only copy of its new ones.
TEST_P(DataFileDeleted, AbandonRefusesKeepingTheTemporaries) {
  const SettledState state{
      GetParam(),
      {"index_deleted",
       [](const ScratchDir& dir) { ASSERT_EQ(::unlink(dir.file("INDEX.BVX").c_str()), 0); }},
      Refusal{"INDEX.BVX", "missing"}};
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(make_state(dir, state));
  const Files before = read_files(dir);
  const Stamps stamps = stamps_of(dir);

  expect_refused(dir, before, stamps, settle(dir, "--abandon"), Refusal{"INDEX.BVX", "missing"},
                 kAbandonRefused);
}

INSTANTIATE_TEST_SUITE_P(Stops, DataFileDeleted,
                         ::testing::Values(kBeforeTheCopies, kReviewsCopied, kLatestWritten),
                         [](const ::testing::TestParamInfo<StopPoint>& param) {
                           return std::string(param.param.name);
                         });

// --abandon removes the record, then the temporaries, each followed by a flush of the directory,
// the last one included: until then a crash could bring the temporaries back.
TEST(Abandon, FlushesTheDirectoryAfterTheLastRemoval) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(stop_past_the_commit(dir, kBeforeTheCopies));
  RunResult result;
  const Trace trace = traced_run(dir.path(), result, {"--abandon"});
  ASSERT_EQ(result.exit_status, 0) << result.errors;
  long last_removal = 0;
  long last_flush = 0;
  for (const TracedCall& call : trace.calls) {
    for (const RecordedEffect& effect : call.effects) {
      if (effect.kind == platform::EffectKind::kRemove) last_removal = call.number;
      if (effect_text(effect) == "sync-directory .") last_flush = call.number;
    }
  }
  ASSERT_GT(last_removal, 0);
  EXPECT_GT(last_flush, last_removal);
}

// A signal while --abandon removes what the replacement made waits until it is all gone: a
// record without its temporaries, or the other way round, is never what it leaves.
TEST(Abandon, ASignalDuringTheRemovalsWaitsForTheirEnd) {
  ScratchDir traced;
  ASSERT_NO_FATAL_FAILURE(stop_past_the_commit(traced, kBeforeTheCopies));
  RunResult traced_result;
  const Trace trace = traced_run(traced.path(), traced_result, {"--abandon"});
  ASSERT_EQ(traced_result.exit_status, 0) << traced_result.errors;
  const long record_removed = trace.call_reporting("remove ZE-DERO.JNL");

  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(stop_past_the_commit(dir, kBeforeTheCopies));
  Files kept = read_files(dir);
  for (const char* name : kReplacementFiles) kept.erase(name);
  RunResult result;
  {
    HeldRun held(dir.path(), record_removed + 1, {.arguments = {"--abandon"}});
    ASSERT_TRUE(held.held());
    ASSERT_EQ(::kill(held.pid(), SIGTERM), 0);
    result = held.release();
  }
  const Files after = read_files(dir);
  for (const char* name : kReplacementFiles) EXPECT_FALSE(after.count(name)) << name;
  EXPECT_EQ(differences(without_log(after), without_log(kept)), "") << result.errors;
}

// The call at which the acting of a settling or finishing run given `arguments` begins, on the
// state `stop` leaves: its own scan of the directory, the last before its first change. The plan
// is made from the look before it.
long acting_call(const StopPoint& stop, const std::vector<std::string>& arguments) {
  ScratchDir traced;
  stop_past_the_commit(traced, stop);
  RunResult whole;
  const Trace trace = traced_run(traced.path(), whole, arguments);
  EXPECT_EQ(whole.exit_status, 0) << whole.errors;
  long acting = 0;
  for (const TracedCall& call : trace.calls) {
    if (!call.effects.empty()) break;
    if (call.call == platform::Call::kScanDirectory) acting = call.number;
  }
  return acting;
}

// --finish carries out what its plan decided for each data file from its look at the directory,
// the lister's very decision: a data file another program changes after that look, so that it
// now needs another action (REVIEW.BVX, copied already, is kept as it is; edited, it would be
// copied over), stops it with 93 before anything is changed, and --finish again settles it.
TEST(Finish, ADataFileChangedSinceItsPlanStopsItBeforeAnythingIsChanged) {
  const long acting = acting_call(kReviewsCopied, {"--finish"});
  ASSERT_GT(acting, 0);
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(stop_past_the_commit(dir, kReviewsCopied));
  Files changed;
  RunResult result;
  {
    HeldRun held(dir.path(), acting, {.arguments = {"--finish"}});
    ASSERT_TRUE(held.held());
    kReviewEdited.make(dir);
    changed = read_files(dir);
    result = held.release();
  }
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.errors, StartsWith("ze-dero: error 93 at step 845: check REVIEW.BVX: "));
  EXPECT_EQ(differences(without_log(read_files(dir)), without_log(changed)), "");
  expect_clean_result(dir, settle(dir, "--finish"), kFinishedAsDecided, log_of(read_files(dir)));
}

// A plain run finishing an interrupted replacement does what its plan, the lister's, decided for
// each data file: REVIEW.BVX, copied already, is kept; cut back to a start of its new contents
// after that look, as a copy cut short leaves it, it would now be copied again. The run stops
// with 93 before anything is changed, and the next run finishes from what it then finds.
TEST(Finish, ADataFileChangedSinceThePlainRunsPlanStopsItBeforeAnythingIsChanged) {
  const long acting = acting_call(kReviewsCopied, {});
  ASSERT_GT(acting, 0);
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(stop_past_the_commit(dir, kReviewsCopied));
  Files changed;
  RunResult result;
  {
    HeldRun held(dir.path(), acting);
    ASSERT_TRUE(held.held());
    edit(dir, "REVIEW.BVX", [](const Bytes& b) { return b.substr(0, b.size() / 2); });
    changed = read_files(dir);
    result = held.release();
  }
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.errors, StartsWith("ze-dero: error 93 at step 845: check REVIEW.BVX: "));
  EXPECT_EQ(differences(without_log(read_files(dir)), without_log(changed)), "");
  expect_clean_result(dir, run(kProgram, dir.path()), kFinishedLine, log_of(read_files(dir)));
}

// --abandon judges the data files once more while it acts: one another program changes after the
// plan's look, so that keeping the files as they are no longer keeps the old database whole,
// refuses before anything is removed, as the plan would have refused it. Removing the record then
// would leave a set of files that are not parallel, with nothing left to finish it from.
struct AbandonChange {
  const char* name;
  std::function<void(const ScratchDir&)> make;
  Refusal refusal;
};

class AbandonChangedSinceItsPlan : public ::testing::TestWithParam<AbandonChange> {};

TEST_P(AbandonChangedSinceItsPlan, RefusesRemovingNothing) {
  const long acting = acting_call(kBeforeTheCopies, {"--abandon"});
  ASSERT_GT(acting, 0);
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(stop_past_the_commit(dir, kBeforeTheCopies));
  Files changed;
  Stamps stamps;
  RunResult result;
  {
    HeldRun held(dir.path(), acting, {.arguments = {"--abandon"}});
    ASSERT_TRUE(held.held());
    ASSERT_NO_FATAL_FAILURE(GetParam().make(dir));
    changed = read_files(dir);
    stamps = stamps_of(dir);
    result = held.release();
  }
  expect_refused(dir, changed, stamps, result, GetParam().refusal, kAbandonRefused);
}

INSTANTIATE_TEST_SUITE_P(
    AfterTheLook, AbandonChangedSinceItsPlan,
    ::testing::Values(
        // Its new contents whole, as a copy left them, beside the old INDEX.BVX and TITLE.BVX.
        AbandonChange{
            "review_copied",
            [](const ScratchDir& dir) { dir.write("REVIEW.BVX", dir.read("REVIEW.TMP")); },
            Refusal{"REVIEW.BVX", kNotParallel}},
        AbandonChange{"review_edited", kReviewEdited.make, Refusal{"REVIEW.BVX", kNeither}}),
    [](const ::testing::TestParamInfo<AbandonChange>& param) {
      return std::string(param.param.name);
    });

// A data file that the rewrite leaves byte for byte as it was holds its old contents and its new
// ones at once: untouched, it is old, like the others beside it.
TEST(Settlement, ADataFileTheRewriteLeavesAsItWasCountsAsOld) {
  Files database = file_set({"Title 3", "Title 2", "Title 1"});
  database["INDEX.BVX"] = join({index_record(1), index_record(1), index_record(1)});
  database["LATEST.BVX"] = latest_list({"1", "3"});
  ScratchDir dir;
  write_files(dir, database);
  FakeCp cp;
  const RunResult killed =
      run(kProgram, dir.path(),
          {.environment = cp.environment("REVIEW.BVX", "kill-before", FakeCp::Others::kInTurn)});
  ASSERT_EQ(killed.exit_status, kKilled) << killed.errors;
  ASSERT_TRUE(wait_until_unlocked(dir.path()));
  ASSERT_EQ(dir.read("INDEX.TMP"), database.at("INDEX.BVX"));
  ASSERT_NE(dir.read("REVIEW.TMP"), database.at("REVIEW.BVX"));
  ASSERT_NO_FATAL_FAILURE(kReviewTemporaryEdited.make(dir));
  const Files stopped = read_files(dir);
  expect_refused(dir, stopped, stamps_of(dir), run(kProgram, dir.path()),
                 Refusal{"REVIEW.TMP", kNoMatch});
  Files kept = read_files(dir);
  for (const char* name : kReplacementFiles) kept.erase(name);

  const RunResult result = settle(dir, "--abandon");
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(result.errors, kAbandoned);
  EXPECT_EQ(differences(read_files(dir), kept), "");
}

// ---- --finish killed part way ----------------------------------------------------------------

struct KilledFinish {
  SettledState state;
  // The copy during which the stand-in cp kills the --finish, and how.
  const char* target;
  const char* mode;
  // What a plain run then refuses; nothing when it finishes the replacement.
  std::optional<Refusal> plain_after;
};

void PrintTo(const KilledFinish& killed, std::ostream* out) {
  *out << killed.state.stop.name << " then " << killed.state.change.name << ", --finish "
       << killed.mode << " " << killed.target;
}

// Makes the state, then has --finish killed at its copy to `killed.target`.
void kill_finish(const ScratchDir& dir, const KilledFinish& killed) {
  ASSERT_NO_FATAL_FAILURE(make_state(dir, killed.state));
  const std::string target = killed.target;
  const Bytes temporary = dir.read(target.substr(0, target.size() - 3) + "TMP");
  const Bytes before = dir.read(target);
  FakeCp cp;
  const RunResult result =
      settle(dir, "--finish", cp.environment(killed.target, killed.mode, FakeCp::Others::kInTurn));
  ASSERT_EQ(result.exit_status, kKilled) << result.errors;
  ASSERT_TRUE(wait_until_unlocked(dir.path()));
  ASSERT_TRUE(dir.exists("ZE-DERO.JNL"));
  const std::string mode = killed.mode;
  const Bytes expected = mode == "kill-half"    ? temporary.substr(0, temporary.size() / 2)
                         : mode == "kill-after" ? temporary
                                                : before;
  ASSERT_EQ(dir.read(target), expected) << "not killed at the copy to " << target;
}

class FinishKilled : public ::testing::TestWithParam<KilledFinish> {};

// The killed --finish is an interrupted replacement like any other: a plain run finishes it, or
// refuses for what the other program left that --finish had not yet made good; --finish again
// finishes it either way.
TEST_P(FinishKilled, APlainRunOrFinishAgainGivesTheCleanResult) {
  const KilledFinish& killed = GetParam();
  ScratchDir plain_dir;
  ASSERT_NO_FATAL_FAILURE(kill_finish(plain_dir, killed));
  const Files before = read_files(plain_dir);
  const Stamps stamps = stamps_of(plain_dir);
  const RunResult plain = run(kProgram, plain_dir.path());
  if (killed.plain_after) {
    expect_refused(plain_dir, before, stamps, plain, *killed.plain_after);
    expect_clean_result(plain_dir, settle(plain_dir, "--finish"), kFinishedAsDecided,
                        log_of(read_files(plain_dir)));
  } else {
    expect_clean_result(plain_dir, plain, kFinishedLine, log_of(before));
  }

  ScratchDir again_dir;
  ASSERT_NO_FATAL_FAILURE(kill_finish(again_dir, killed));
  const std::optional<Bytes> log = log_of(read_files(again_dir));
  expect_clean_result(again_dir, settle(again_dir, "--finish"), kFinishedAsDecided, log);
}

INSTANTIATE_TEST_SUITE_P(
    Kills, FinishKilled,
    ::testing::Values(
        KilledFinish{{kBeforeTheCopies, kReviewAppended, Refusal{"REVIEW.BVX", kChanged}},
                     "REVIEW.BVX",
                     "kill-half",
                     std::nullopt},
        KilledFinish{{kBeforeTheCopies, kReviewAppended, Refusal{"REVIEW.BVX", kChanged}},
                     "TITLE.BVX",
                     "kill-half",
                     std::nullopt},
        KilledFinish{{kReviewsCopied, kReviewEdited, Refusal{"REVIEW.BVX", kChanged}},
                     "INDEX.BVX",
                     "kill-half",
                     std::nullopt},
        KilledFinish{{kIndexHalfCopied, kIndexEdited, Refusal{"INDEX.BVX", kChanged}},
                     "INDEX.BVX",
                     "kill-half",
                     std::nullopt},
        // Killed before the changed file is copied: it is still as the other program left it.
        KilledFinish{{kBeforeTheCopies, kReviewAppended, Refusal{"REVIEW.BVX", kChanged}},
                     "REVIEW.BVX",
                     "kill-before",
                     Refusal{"REVIEW.BVX", kChanged}},
        // The latest list is written last: until then it is as the other program left it.
        KilledFinish{{kBeforeTheCopies, kEntry1Number, Refusal{"LATEST.BVX", kLatestChanged}},
                     "INDEX.BVX",
                     "kill-half",
                     Refusal{"LATEST.BVX", kLatestChanged}},
        KilledFinish{{kBeforeTheCopies, kLatestDeleted, Refusal{"LATEST.BVX", "missing"}},
                     "TITLE.BVX",
                     "kill-after",
                     Refusal{"LATEST.BVX", "missing"}}),
    [](const ::testing::TestParamInfo<KilledFinish>& param) {
      std::string mode = param.param.mode;
      for (char& c : mode) {
        if (c == '-') c = '_';
      }
      const std::string target = param.param.target;
      return name_of({param.param.state, param.index}) + "_" + mode + "_" +
             target.substr(0, target.find('.'));
    });

// ---- --abandon killed part way ---------------------------------------------------------------

class AbandonKilled : public ::testing::TestWithParam<SettledState> {};

// --abandon killed dead at each of its calls. While the record is there nothing is removed yet:
// the directory is as the person found it, and --abandon again settles it. Once the record is
// gone, what is left is temporaries without a record, which a plain run removes by itself: it
// ends normally with the database the abandoned files sort to, and no person is needed.
TEST_P(AbandonKilled, LeavesWhatAPlainRunOrAbandonAgainSettles) {
  const SettledState& state = GetParam();
  ScratchDir counted;
  ASSERT_NO_FATAL_FAILURE(make_state(counted, state));
  ScratchDir work;
  const RunResult whole = run(
      kKillable, counted.path(),
      {.environment = {{"ZE_DERO_COUNT_CALLS", work.file("count")}}, .arguments = {"--abandon"}});
  ASSERT_EQ(whole.exit_status, 0) << whole.errors;
  const long count = std::stol(work.read("count"));
  ASSERT_GT(count, 5);

  long between = 0;  // kills that left the temporaries without their record
  for (long n = 1; n <= count; ++n) {
    SCOPED_TRACE("--abandon killed at call " + std::to_string(n));
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(make_state(dir, state));
    const Files before = read_files(dir);
    const Stamps stamps = stamps_of(dir);
    Files kept = before;
    for (const char* name : kReplacementFiles) kept.erase(name);

    const RunResult killed =
        run(kKillable, dir.path(),
            {.environment = {{"ZE_DERO_KILL_AT", std::to_string(n)}}, .arguments = {"--abandon"}});
    ASSERT_EQ(killed.exit_status, kKilled) << killed.errors;
    if (dir.exists("ZE-DERO.JNL")) {
      EXPECT_EQ(differences(read_files(dir), before), "");
      EXPECT_EQ(stamp_differences(stamps_of(dir), stamps), "");
      const RunResult again = settle(dir, "--abandon");
      EXPECT_EQ(again.exit_status, 0) << again.errors;
      EXPECT_EQ(again.errors, kAbandoned);
      EXPECT_EQ(differences(read_files(dir), kept), "");
      continue;
    }
    bool temporaries_left = false;
    for (const char* name : {"REVIEW.TMP", "INDEX.TMP", "TITLE.TMP"}) {
      temporaries_left = temporaries_left || dir.exists(name);
    }
    between += temporaries_left ? 1 : 0;
    const ExpectedRun expected = expected_run(without_log(kept));
    const RunResult next = run(kProgram, dir.path());
    EXPECT_EQ(next.exit_status, 0) << next.errors;
    EXPECT_EQ(next.errors, "");
    EXPECT_EQ(differences(without_log(read_files(dir)), without_log(expected.files)), "");
  }
  // The kill between the record's removal and the temporaries' must have been among them.
  EXPECT_GT(between, 0);
}

// A crash of the machine during --abandon, at each of its changes: each removal made since the
// directory's last flush may have reached the disk or not, in any combination. Wherever the
// record is left, nothing is gone: the person finds what they found and runs --abandon again.
// Wherever it is gone, a plain run ends normally, as after a whole --abandon.
TEST_P(AbandonKilled, ACrashOfTheMachineLeavesTheRecordWholeOrOnlyTemporaries) {
  const SettledState& state = GetParam();
  ScratchDir traced;
  ASSERT_NO_FATAL_FAILURE(make_state(traced, state));
  const Files before = read_files(traced);
  Files kept = before;
  for (const char* name : kReplacementFiles) kept.erase(name);
  RunResult whole;
  const Trace trace = traced_run(traced.path(), whole, {"--abandon"});
  ASSERT_EQ(whole.exit_status, 0) << whole.errors;

  std::set<std::set<std::string>> states;  // each by the names it lost
  std::set<std::string> durable;           // removals a flush of the directory made durable
  std::vector<std::string> pending;        // removals since
  auto add_states = [&] {
    for (unsigned subset = 0; subset < (1U << pending.size()); ++subset) {
      std::set<std::string> gone = durable;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (subset & (1U << i)) gone.insert(pending[i]);
      }
      states.insert(gone);
    }
  };
  add_states();
  bool record_removed = false;
  for (const TracedCall& call : trace.calls) {
    for (const RecordedEffect& effect : call.effects) {
      if (effect.kind == platform::EffectKind::kRemove) {
        pending.push_back(effect.name);
        record_removed = record_removed || pending.back() == "ZE-DERO.JNL";
      } else if (effect_text(effect) == "sync-directory .") {
        durable.insert(pending.begin(), pending.end());
        pending.clear();
      } else {
        ADD_FAILURE() << "--abandon did more than remove files and flush the directory: "
                      << effect_text(effect);
      }
      add_states();
    }
  }
  ASSERT_TRUE(record_removed);

  const ExpectedRun expected = expected_run(without_log(kept));
  for (const std::set<std::string>& gone : states) {
    std::string names;
    for (const std::string& name : gone) names += " " + name;
    SCOPED_TRACE("crashed with these gone:" + names);
    if (!gone.contains("ZE-DERO.JNL")) {
      EXPECT_TRUE(gone.empty()) << "the record is left without what it names";
      continue;
    }
    ScratchDir dir;
    Files image = before;
    for (const std::string& name : gone) image.erase(name);
    write_files(dir, image);
    const RunResult next = run(kProgram, dir.path());
    EXPECT_EQ(next.exit_status, 0) << next.errors;
    EXPECT_EQ(differences(without_log(read_files(dir)), without_log(expected.files)), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kills, AbandonKilled,
    ::testing::Values(
        // The data files old, a temporary changed: the plain run sorts the old files again.
        SettledState{kBeforeTheCopies, kReviewTemporaryEdited, Refusal{"REVIEW.TMP", kNoMatch}},
        // The data files old, the latest list changed: kept as the other program left it.
        SettledState{kBeforeTheCopies, kEntry1Number, Refusal{"LATEST.BVX", kLatestChanged}},
        // The data files new and the list renumbered: kept, they are the clean result.
        SettledState{kLatestWritten, kNoChange}),
    name_of);

// ---- Nothing to settle, and both at once ----------------------------------------------------

// A directory without a commit record.
struct WithoutRecord {
  const char* name;
  std::function<void(const ScratchDir&)> make;
};

void PrintTo(const WithoutRecord& state, std::ostream* out) {
  *out << state.name;
}

const WithoutRecord kWithoutRecord[] = {
    {"empty_directory", [](const ScratchDir&) {}},
    {"unsorted_database", [](const ScratchDir& dir) { write_files(dir, crash_database()); }},
    {"database_and_a_log",
     [](const ScratchDir& dir) {
       write_files(dir, crash_database());
       dir.write("ZE-DERO.ERR", padded(message_field(94, 845) + "REVIEW.BVX: an earlier refusal",
                                       kLogRecordLength));
     }},
    // Cut short, a record was never committed: what it names is left for a plain run to remove.
    {"record_cut_short",
     [](const ScratchDir& dir) {
       ASSERT_NO_FATAL_FAILURE(stop_past_the_commit(dir, kBeforeTheCopies));
       edit(dir, "ZE-DERO.JNL", [](const Bytes& b) { return b.substr(0, b.size() / 2); });
     }},
};

class NothingToSettle : public ::testing::TestWithParam<std::tuple<WithoutRecord, const char*>> {};

// Nothing is written, the log included: the failure it holds is what the person came to settle.
TEST_P(NothingToSettle, ExitsOneAndWritesNothing) {
  const auto& [state, option] = GetParam();
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(state.make(dir));
  const Files before = read_files(dir);
  const Stamps stamps = stamps_of(dir);

  const RunResult result = settle(dir, option);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.errors, kNothingToSettle);
  EXPECT_EQ(differences(read_files(dir), before), "");
  EXPECT_EQ(stamp_differences(stamps_of(dir), stamps), "");
}

INSTANTIATE_TEST_SUITE_P(
    States, NothingToSettle,
    ::testing::Combine(::testing::ValuesIn(kWithoutRecord),
                       ::testing::Values("--finish", "--abandon")),
    [](const ::testing::TestParamInfo<std::tuple<WithoutRecord, const char*>>& param) {
      return std::string(std::get<0>(param.param).name) + "_" +
             (std::string(std::get<1>(param.param)) == "--finish" ? "finish" : "abandon");
    });

class BothOptions : public ::testing::TestWithParam<std::vector<std::string>> {};

// Either is a decision; both at once are none, and the directory is not looked at.
TEST_P(BothOptions, AreAUsageErrorThatChangesNothing) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(stop_past_the_commit(dir, kBeforeTheCopies));
  ASSERT_NO_FATAL_FAILURE(kReviewAppended.make(dir));
  const Files before = read_files(dir);
  const Stamps stamps = stamps_of(dir);
  std::vector<std::string> arguments = GetParam();
  for (std::string& argument : arguments) {
    if (argument == "DIR") argument = dir.path();
  }

  const RunResult result = run(kProgram, dir.path(), {.arguments = arguments});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.errors, kBothOptions);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(differences(read_files(dir), before), "");
  EXPECT_EQ(stamp_differences(stamps_of(dir), stamps), "");
}

INSTANTIATE_TEST_SUITE_P(Spellings, BothOptions,
                         ::testing::Values(std::vector<std::string>{"--finish", "--abandon"},
                                           std::vector<std::string>{"--abandon", "--finish"},
                                           std::vector<std::string>{"--finish", "DIR", "--abandon"},
                                           std::vector<std::string>{"--abandon", "--abandon",
                                                                    "--finish", "DIR"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& case_info) {
                           std::string words;
                           for (const std::string& word : case_info.param) {
                             words += (words.empty() ? "" : " ") +
                                      word.substr(word.find_first_not_of('-'));
                           }
                           return parameter_name(case_info.index, words);
                         });

// The directory named settles, not the one the command is given in.
TEST(Settlement, SettlesTheDirectoryNamed) {
  ScratchDir elsewhere;
  write_files(elsewhere, crash_database());
  const Files elsewhere_before = read_files(elsewhere);

  ScratchDir finished;
  ASSERT_NO_FATAL_FAILURE(
      make_state(finished, {kBeforeTheCopies, kReviewAppended, Refusal{"REVIEW.BVX", kChanged}}));
  const std::optional<Bytes> log = log_of(read_files(finished));
  expect_clean_result(finished,
                      run(kProgram, elsewhere.path(), {.arguments = {"--finish", finished.path()}}),
                      kFinishedAsDecided, log);

  ScratchDir abandoned;
  ASSERT_NO_FATAL_FAILURE(make_state(
      abandoned, {kBeforeTheCopies, kEntry1Number, Refusal{"LATEST.BVX", kLatestChanged}}));
  Files kept = read_files(abandoned);
  for (const char* name : kReplacementFiles) kept.erase(name);
  const RunResult result =
      run(kProgram, elsewhere.path(), {.arguments = {"--abandon", abandoned.path()}});
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(result.errors, kAbandoned);
  EXPECT_EQ(differences(read_files(abandoned), kept), "");

  EXPECT_EQ(differences(read_files(elsewhere), elsewhere_before), "");
}

}  // namespace
}  // namespace zedero::testing
