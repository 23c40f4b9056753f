// Another program changes the database while a run is held, or between a crash and the next run:
// the run changes nothing (code 93 before its commit, 94 after it) and nothing is lost.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "tests/crash/crash_support.h"

namespace zedero::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A change another program makes: on disk, and the same on a copy of the files.
struct Change {
  std::string name;
  std::function<void(const ScratchDir&)> make;
  std::function<Files(Files)> on_files;
};

void append(const ScratchDir& dir, const std::string& name, const Bytes& bytes) {
  std::ofstream out(dir.file(name), std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

constexpr char kNewTitle[] = "Title 15 and a half";
// The second latest entry named a dropped review; now it names a kept one.
const Bytes kChangedEntry = latest_entry("changed by another program", "5");

const Change kAppendReview = {
    "append_review",
    [](const ScratchDir& dir) {
      append(dir, "REVIEW.BVX", review_record(31));
      append(dir, "INDEX.BVX", index_record(31));
      append(dir, "TITLE.BVX", title(kNewTitle));
    },
    [](Files files) { return with_appended_review(std::move(files), kNewTitle); }};

const Change kChangeLatest = {
    "change_latest",
    [](const ScratchDir& dir) {
      // In place, as an editor that keeps the file would.
      std::fstream out(dir.file("LATEST.BVX"), std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(static_cast<std::streamoff>(kLatestLength));
      out.write(kChangedEntry.data(), static_cast<std::streamsize>(kChangedEntry.size()));
    },
    [](Files files) {
      files["LATEST.BVX"].replace(kLatestLength, kLatestLength, kChangedEntry);
      return files;
    }};

void PrintTo(const Change& change, std::ostream* out) {
  *out << change.name;
}

Change append_to(const char* name, Bytes bytes) {
  return {std::string("append_to_") + std::string(name).substr(0, std::string(name).find('.')),
          [name, bytes](const ScratchDir& dir) { append(dir, name, bytes); },
          [name, bytes](Files files) {
            files[name] += bytes;
            return files;
          }};
}

// Cut short, as another program may do while the run reads the file in pieces of its own choice:
// what lies past the new end reads as spaces, and the run must refuse, never crash or go on.
Change truncate_to(const char* name, std::size_t length) {
  return {std::string("truncate_") + std::string(name).substr(0, std::string(name).find('.')),
          [name, length](const ScratchDir& dir) {
            if (::truncate(dir.file(name).c_str(), static_cast<off_t>(length)) != 0) {
              ADD_FAILURE() << "truncate " << name << ": " << std::strerror(errno);
            }
          },
          [name, length](Files files) {
            files[name].resize(std::min(files[name].size(), length));
            return files;
          }};
}

// The database an hour old, so that a change made now shows in the modification time even when
// the clock of the file system is coarse.
void write_old_database(const ScratchDir& dir) {
  write_files(dir, crash_database());
  const timespec an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const auto& [name, content] : crash_database()) {
    ::utimensat(AT_FDCWD, dir.file(name).c_str(), an_hour_ago, 0);
  }
}

// The calls of a run on the database write_old_database leaves, for the tests that hold a run on
// it at a call: where a file's times cannot tell a later change, a fresh file on a medium whose
// times are a second apart or coarser, the run reads it at its look, so that a run on a fresh
// database (crash_trace) makes more calls than one on an old database.
const Trace& old_database_trace() {
  static const Trace trace = [] {
    ScratchDir dir;
    write_old_database(dir);
    RunResult result;
    Trace whole = traced_run(dir.path(), result);
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    return whole;
  }();
  return trace;
}

// What a run held at a call ended in, once the change was made.
enum class Outcome {
  kChangeUsed,    // it read the changed file afresh: a clean run on the changed database
  kRefused,       // code 93 before the commit: nothing changed
  kCannotFinish,  // code 94: the change came after its check, the record is kept
};

// " ended normally at calls 30 to 101, code 93 at 102 to 119": each run of equal outcomes, named
// by `names` in the order of the outcome's values.
template <typename Kind>
std::string runs_of(const std::vector<Kind>& outcomes, long first,
                    std::initializer_list<const char*> names) {
  std::string text;
  for (std::size_t i = 0; i < outcomes.size();) {
    std::size_t end = i;
    while (end + 1 < outcomes.size() && outcomes[end + 1] == outcomes[i]) ++end;
    text += std::string(text.empty() ? " " : ", ") +
            names.begin()[static_cast<std::size_t>(outcomes[i])] + " at " +
            std::to_string(first + static_cast<long>(i)) + " to " +
            std::to_string(first + static_cast<long>(end));
    i = end + 1;
  }
  return text;
}

std::string summary(const std::vector<Outcome>& outcomes, long first) {
  return runs_of(outcomes, first, {"ended normally", "code 93", "code 94"});
}

class ChangeWhileHeld : public ::testing::TestWithParam<Change> {};

// The last look at the directory before the first copy: from there on the latest list and
// REVIEW.BVX are looked at for the last time before the copy.
long last_scan_before_the_first_copy() {
  const long copy =
      old_database_trace().call_reporting("command exec cp 'REVIEW.TMP' 'REVIEW.BVX'");
  long last = 0;
  for (const TracedCall& call : old_database_trace().calls) {
    if (call.number < copy && call.call == platform::Call::kScanDirectory) last = call.number;
  }
  return last;
}

// The run's last look at REVIEW.BVX before its copy, the first: the first look at a file's status
// after the copy command's call. The copy command starts right after it.
long last_look_before_the_first_copy() {
  long command = 0;
  for (const TracedCall& call : old_database_trace().calls) {
    if (command == 0 && call.call == platform::Call::kRunCommand) command = call.number;
    if (command != 0 && call.number > command && call.call == platform::Call::kStatus) {
      return call.number;
    }
  }
  ADD_FAILURE() << "no look at a file after the first copy command's call";
  return 0;
}

// Held at every call from the first temporary's creation to the last look at the directory
// before the first copy.
TEST_P(ChangeWhileHeld, RunChangesNothingAndTheChangeIsKept) {
  const Change& change = GetParam();
  const Files changed = change.on_files(crash_database());
  const long first = old_database_trace().call_reporting("create REVIEW.TMP");
  const long last = last_scan_before_the_first_copy();
  std::vector<Outcome> outcomes;
  for (long n = first; n <= last; ++n) {
    ScratchDir dir;
    write_old_database(dir);
    RunResult result;
    {
      HeldRun held(dir.path(), n);
      ASSERT_TRUE(held.held()) << "call " << n;
      change.make(dir);
      result = held.release();
    }
    const Files after = read_files(dir);
    const std::string message = logged_message(after);
    if (result.exit_status == 0) {
      outcomes.push_back(Outcome::kChangeUsed);
      EXPECT_EQ(differences(after, expected_run(changed).files), "")
          << "held at call " << n << ", the run ended normally without the change in its result";
    } else if (message == "Error 93 in line 881") {
      outcomes.push_back(Outcome::kRefused);
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_THAT(result.errors, StartsWith("ze-dero: error 93 at step 881: "));
      EXPECT_EQ(differences(without_log(after), changed), "") << "call " << n;
      // The change is not lost: the next run sorts it in.
      RunResult next = run(kProgram, dir.path());
      EXPECT_EQ(next.exit_status, 0) << next.errors;
      EXPECT_EQ(differences(read_files(dir), expected_run(after).files), "") << "call " << n;
    } else if (message == "Error 94 in line 881") {
      outcomes.push_back(Outcome::kCannotFinish);
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_TRUE(after.count("ZE-DERO.JNL")) << "call " << n;
      for (const auto& [name, content] : changed) {
        EXPECT_EQ(after.at(name), content) << name << ", call " << n;
      }
    } else {
      ADD_FAILURE() << "call " << n << ": exit " << result.exit_status << ", " << result.errors;
    }
  }
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(last - first + 1));
  // Read afresh, then refused: a change made before the first copy is always seen while the
  // run can still undo its commit.
  EXPECT_TRUE(std::is_sorted(outcomes.begin(), outcomes.end()));
  EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), Outcome::kRefused), outcomes.end());
  EXPECT_EQ(std::find(outcomes.begin(), outcomes.end(), Outcome::kCannotFinish), outcomes.end());
  if (change.name == kAppendReview.name) {
    // Every data file was read before the first temporary was made.
    EXPECT_EQ(outcomes.front(), Outcome::kRefused);
  }
  std::cout << "[ " << change.name << " ] held at calls " << first << " to " << last << ":"
            << summary(outcomes, first) << "\n";
}

// A change to a data file already copied, made while another copy still runs, is not lost: the
// run stops there and says so.
TEST(ChangeDuringTheCopies, IsNotCopiedOver) {
  FakeCp cp;
  ScratchDir dir;
  write_old_database(dir);
  Started started =
      start(kProgram, dir.path(), {.environment = cp.environment("REVIEW.BVX", "hold")});
  ASSERT_TRUE(wait_for_file(cp.held()));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (dir.read("TITLE.BVX") != dir.read("TITLE.TMP") &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(dir.read("TITLE.BVX"), dir.read("TITLE.TMP")) << "TITLE.BVX was not copied at once";
  const Change change = append_to("TITLE.BVX", title(kNewTitle));
  change.make(dir);
  const Bytes changed_titles = dir.read("TITLE.BVX");
  std::ofstream(cp.release()).put('\n');
  const RunResult result = finish(started);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.errors,
              StartsWith("ze-dero: error 94 at step 881: TITLE.BVX: changed by another program "
                         "during the copies; stopped"));
  EXPECT_EQ(dir.read("TITLE.BVX"), changed_titles) << "the other program's change was lost";
  EXPECT_THAT(logged_description(read_files(dir)), ::testing::Not(HasSubstr("run ze-dero again")));
}

// An append made at the first copy's call, or just before the last look before it, is seen while
// nothing is changed yet: code 93, the database as the other program left it, no temporary or
// record left, and the next run sorts the append in.
TEST(ChangeBeforeTheFirstCopy, IsCode93AndChangesNothing) {
  const long last_look = last_look_before_the_first_copy();
  ASSERT_GT(last_look, 0);
  const Files changed = kAppendReview.on_files(crash_database());
  for (const long n : {last_look - 1, last_look}) {
    SCOPED_TRACE(
        "held at call " + std::to_string(n) + " of " +
        platform::call_name(old_database_trace().calls[static_cast<std::size_t>(n - 1)].call));
    ScratchDir dir;
    write_old_database(dir);
    RunResult result;
    {
      HeldRun held(dir.path(), n);
      ASSERT_TRUE(held.held());
      kAppendReview.make(dir);
      result = held.release();
    }
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.errors, StartsWith("ze-dero: error 93 at step 881: check REVIEW.BVX: "));
    const Files after = read_files(dir);
    EXPECT_EQ(logged_message(after), "Error 93 in line 881");
    EXPECT_EQ(differences(without_log(after), changed), "");
    RunResult next = run(kProgram, dir.path());
    EXPECT_EQ(next.exit_status, 0) << next.errors;
    EXPECT_EQ(differences(read_files(dir), expected_run(after).files), "");
  }
}

// A temporary another program rewrites once the run has written it, just before the commit, is
// not copied over its data file: the run knows its own temporaries by their identity, and
// undoes the commit (code 93), leaving the database as it was.
TEST(TemporaryChangedBeforeTheCommit, IsNotCopiedOver) {
  const long commit = old_database_trace().call_reporting("create ZE-DERO.JNL");
  ScratchDir dir;
  write_old_database(dir);
  RunResult result;
  {
    HeldRun held(dir.path(), commit);
    ASSERT_TRUE(held.held());
    // In place and of the same length, as an editor that keeps the file would.
    Bytes index = dir.read("INDEX.TMP");
    ASSERT_FALSE(index.empty());
    index[0] = static_cast<char>(index[0] ^ 1);
    std::fstream out(dir.file("INDEX.TMP"), std::ios::binary | std::ios::in | std::ios::out);
    out.write(index.data(), static_cast<std::streamsize>(index.size()));
    out.close();
    result = held.release();
  }
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.errors, StartsWith("ze-dero: error 93 at step 881: "));
  EXPECT_THAT(result.errors, HasSubstr("INDEX.TMP"));
  EXPECT_EQ(differences(without_log(read_files(dir)), crash_database()), "");
}

// A file put under a temporary's name after the run's look at the directory, just before it
// creates the temporary, is never written through: the temporary is created new or not at all,
// and the run fails changing nothing, the file left as it was put there.
TEST(TemporaryPutInPlaceFirst, IsNotWrittenThrough) {
  const long create = old_database_trace().call_reporting("create REVIEW.TMP");
  ScratchDir dir;
  write_old_database(dir);
  const Bytes planted = "planted by another program";
  RunResult result;
  {
    HeldRun held(dir.path(), create);
    ASSERT_TRUE(held.held());
    dir.write("REVIEW.TMP", planted);
    result = held.release();
  }
  EXPECT_EQ(result.exit_status, 1) << result.errors;
  EXPECT_THAT(result.errors, HasSubstr("REVIEW.TMP"));
  EXPECT_EQ(dir.read("REVIEW.TMP"), planted);
  Files after = without_log(read_files(dir));
  after.erase("REVIEW.TMP");
  EXPECT_EQ(differences(after, crash_database()), "");
}

// Once copied and checked, a data file must still be the file its name shows at the end. Another
// program puts the old reviews under REVIEW.BVX once its copy is checked, while TITLE.BVX is
// copied: the run stops (code 94) before the latest list is written, and that file is kept.
class ReplacedUnderItsName : public ::testing::TestWithParam<const char*> {};

// A file mounted over the name leaves the copied file itself untouched, so that only a look at
// the name tells; renamed over it, the copied file loses its name, which its own status shows.
TEST_P(ReplacedUnderItsName, AfterItsCopyStopsTheRun) {
  const std::string how = GetParam();
  if (how == "mounted_over" && ::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file";
  FakeCp cp;
  ScratchDir dir;
  ScratchDir elsewhere;
  write_old_database(dir);
  Started started =
      start(kProgram, dir.path(), {.environment = cp.environment("TITLE.BVX", "hold")});
  ASSERT_TRUE(wait_for_file(cp.held()));
  ASSERT_EQ(dir.read("REVIEW.BVX"), clean_result().at("REVIEW.BVX"));
  const Bytes& old_reviews = crash_database().at("REVIEW.BVX");
  bool mounted = false;
  if (how == "mounted_over") {
    elsewhere.write("REVIEW.BVX", old_reviews);
    mounted = ::mount(elsewhere.file("REVIEW.BVX").c_str(), dir.file("REVIEW.BVX").c_str(), nullptr,
                      MS_BIND, nullptr) == 0;
    EXPECT_TRUE(mounted) << std::strerror(errno);
  } else {
    dir.write("REVIEW.NEW", old_reviews);
    EXPECT_EQ(::rename(dir.file("REVIEW.NEW").c_str(), dir.file("REVIEW.BVX").c_str()), 0);
  }
  std::ofstream(cp.release()).put('\n');
  const RunResult result = finish(started);
  const Bytes shown = dir.read("REVIEW.BVX");
  if (mounted) ::umount2(dir.file("REVIEW.BVX").c_str(), MNT_DETACH);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.errors,
              StartsWith("ze-dero: error 94 at step 881: REVIEW.BVX: changed by another program "
                         "during the copies; stopped"));
  EXPECT_EQ(shown, old_reviews);
  EXPECT_EQ(dir.read("LATEST.BVX"), crash_database().at("LATEST.BVX"));
  EXPECT_TRUE(dir.exists("ZE-DERO.JNL"));
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplacedUnderItsName,
                         ::testing::Values("mounted_over", "renamed_over"),
                         [](const ::testing::TestParamInfo<const char*>& way) {
                           return std::string(way.param);
                         });

INSTANTIATE_TEST_SUITE_P(Changes, ChangeWhileHeld,
                         ::testing::Values(kAppendReview, kChangeLatest,
                                           truncate_to("REVIEW.BVX", 2 * 691 + 100),
                                           truncate_to("TITLE.BVX", 3 * 64 + 10)),
                         [](const ::testing::TestParamInfo<Change>& change) {
                           return change.param.name;
                         });

// What a run held at a call ended in when another program appended to the database meanwhile,
// in the order a run's moments come in.
enum class AppendOutcome {
  kRefused,       // code 93: seen while the commit could be undone; nothing changed
  kCannotFinish,  // code 94: seen during the copies; the record kept, the append too
  kKept,          // exit 0: the append landed after the run's last look at the files, and stays
  kWrong,         // anything else
};

std::string append_summary(const std::vector<AppendOutcome>& outcomes, long first) {
  return runs_of(outcomes, first, {"code 93", "code 94", "exit 0", "WRONG"});
}

class AppendAtEveryMoment : public ::testing::TestWithParam<Change> {};

// Another program appends (one review to all three files, or one record to the reviews alone)
// while the run is held at each call from the first temporary's creation to the run's last call.
// What is asserted, with `appended` the bytes the other program added to each file:
// - exit 0 only with every data file the clean run's contents followed by what was appended to
//   it, and only for an append made after the last copy's flush: the run looks at every data
//   file once more after its last copy, so an earlier append cannot pass unseen;
// - code 93 only with the database as the other program left it (the old one plus the append),
//   no temporary or record, the failure naming a data file, and the next run sorting it all in;
// - code 94 only with the commit record kept, the latest list as it was, and each data file its
//   old or its new contents followed by what was appended to it, the failure naming a data file;
//   the next run then changes nothing either (code 94 at step 845);
// - nothing else, and the outcomes come in that order (93, 94, exit 0), each at least once;
// - and by the moment: code 93 for an append made up to the last look before the first copy,
//   code 94 from there to the last copy's flush and just after it (the look again after the
//   copies), and exit 0 at the run's last call.
TEST_P(AppendAtEveryMoment, IsNeverLostNorLeftOutOfStep) {
  const Change& change = GetParam();
  const Files old_files = crash_database();
  const Files changed = change.on_files(old_files);
  const Files& clean = clean_result();
  const char* data_names[] = {"REVIEW.BVX", "INDEX.BVX", "TITLE.BVX"};
  std::map<std::string, Bytes> appended;
  for (const char* name : data_names) {
    appended[name] = changed.at(name).substr(old_files.at(name).size());
  }
  const long first = old_database_trace().call_reporting("create REVIEW.TMP");
  const long last_copy_flushed = old_database_trace().call_reporting("sync TITLE.BVX");
  const long last = old_database_trace().calls.back().number;
  const long last_look = last_look_before_the_first_copy();
  ASSERT_GT(last_look, first);
  ASSERT_GT(last_copy_flushed, last_look);
  // The outcome each moment must have, where the moment decides it alone.
  auto expected_at = [&](long n) -> std::optional<AppendOutcome> {
    if (n <= last_look) return AppendOutcome::kRefused;
    if (n <= last_copy_flushed + 1) return AppendOutcome::kCannotFinish;
    if (n == last) return AppendOutcome::kKept;
    return std::nullopt;
  };
  const auto names_a_data_file = ::testing::ContainsRegex("(REVIEW|INDEX|TITLE)\\.BVX: ");
  std::vector<AppendOutcome> outcomes;
  for (long n = first; n <= last; ++n) {
    SCOPED_TRACE("held at call " + std::to_string(n));
    ScratchDir dir;
    write_old_database(dir);
    RunResult result;
    {
      HeldRun held(dir.path(), n);
      ASSERT_TRUE(held.held());
      // The copies the run has started go on meanwhile; an append that lands while one of them
      // writes is what it copies over, inside the window OutsideWrite takes in.
      ASSERT_TRUE(wait_until_copies_ended(held.pid()));
      change.make(dir);
      result = held.release();
    }
    const Files after = read_files(dir);
    const std::string message = logged_message(after);
    if (result.exit_status == 0) {
      outcomes.push_back(AppendOutcome::kKept);
      Files expected = clean;
      for (const char* name : data_names) expected[name] += appended[name];
      EXPECT_EQ(differences(after, expected), "") << "exit 0 without what was appended";
      EXPECT_GT(n, last_copy_flushed) << "exit 0 with a change made before the last look";
    } else if (result.exit_status == 1 && message == "Error 93 in line 881") {
      outcomes.push_back(AppendOutcome::kRefused);
      EXPECT_THAT(result.errors, StartsWith("ze-dero: error 93 at step 881: "));
      EXPECT_THAT(result.errors, names_a_data_file);
      EXPECT_EQ(differences(without_log(after), changed), "");
      RunResult next = run(kProgram, dir.path());
      EXPECT_EQ(next.exit_status, 0) << next.errors;
      EXPECT_EQ(differences(read_files(dir), expected_run(after).files), "");
    } else if (result.exit_status == 1 && message == "Error 94 in line 881") {
      outcomes.push_back(AppendOutcome::kCannotFinish);
      EXPECT_THAT(result.errors, StartsWith("ze-dero: error 94 at step 881: "));
      EXPECT_THAT(result.errors, names_a_data_file);
      EXPECT_TRUE(after.count("ZE-DERO.JNL"));
      EXPECT_EQ(after.at("LATEST.BVX"), old_files.at("LATEST.BVX"));
      for (const char* name : data_names) {
        const Bytes& now = after.at(name);
        EXPECT_TRUE(now == old_files.at(name) + appended[name] ||
                    now == clean.at(name) + appended[name])
            << name << " is neither its old nor its new contents followed by the append";
      }
      RunResult next = run(kProgram, dir.path());
      EXPECT_EQ(next.exit_status, 1);
      EXPECT_THAT(next.errors, StartsWith("ze-dero: error 94 at step 845: "));
      EXPECT_EQ(differences(without_log(read_files(dir)), without_log(after)), "");
    } else {
      outcomes.push_back(AppendOutcome::kWrong);
      ADD_FAILURE() << "exit " << result.exit_status << ", " << result.errors
                    << differences(without_log(after), changed);
    }
    if (const auto expected = expected_at(n)) {
      EXPECT_EQ(outcomes.back(), *expected) << "expected " << append_summary({*expected}, n)
                                            << ", got " << append_summary({outcomes.back()}, n);
    }
  }
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(last - first + 1));
  EXPECT_TRUE(std::is_sorted(outcomes.begin(), outcomes.end())) << append_summary(outcomes, first);
  for (AppendOutcome outcome :
       {AppendOutcome::kRefused, AppendOutcome::kCannotFinish, AppendOutcome::kKept}) {
    EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), outcome), outcomes.end())
        << append_summary(outcomes, first);
  }
  std::cout << "[ " << change.name << " ] held at calls " << first << " to " << last << ":"
            << append_summary(outcomes, first) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Appends, AppendAtEveryMoment,
                         ::testing::Values(kAppendReview,
                                           append_to("REVIEW.BVX", review_record(31))),
                         [](const ::testing::TestParamInfo<Change>& change) {
                           return change.param.name;
                         });

// A call past the commit, named by what it does.
struct KillPoint {
  const char* name;
  const char* effect;
};

void PrintTo(const KillPoint& point, std::ostream* out) {
  *out << point.name;
}

// Killed past the commit at a chosen call; then another program changes a file.
class ChangeAfterCrash : public ::testing::TestWithParam<std::tuple<KillPoint, Change>> {};

TEST_P(ChangeAfterCrash, NextRunFailsWithCode94AndChangesNothing) {
  const auto& [kill_point, change] = GetParam();
  ScratchDir dir;
  write_files(dir, crash_database());
  const long kill_at = crash_trace().call_reporting(kill_point.effect);
  RunResult killed =
      run(kKillable, dir.path(), {.environment = {{"ZE_DERO_KILL_AT", std::to_string(kill_at)}}});
  ASSERT_EQ(killed.exit_status, kKilled);
  ASSERT_TRUE(dir.exists("ZE-DERO.JNL"));
  change.make(dir);
  const Files before = read_files(dir);

  RunResult next = run(kProgram, dir.path());
  EXPECT_EQ(next.exit_status, 1);
  EXPECT_THAT(next.errors, StartsWith("ze-dero: error 94 at step 845: "));
  EXPECT_THAT(next.errors, HasSubstr("nothing changed"));
  const Files after = read_files(dir);
  EXPECT_EQ(logged_message(after), "Error 94 in line 845");
  EXPECT_EQ(differences(without_log(after), before), "");
}

std::string crash_case_name(const ::testing::TestParamInfo<std::tuple<KillPoint, Change>>& crash) {
  return std::string(std::get<0>(crash.param).name) + "_then_" + std::get<1>(crash.param).name;
}

INSTANTIATE_TEST_SUITE_P(
    KillsAndChanges, ChangeAfterCrash,
    ::testing::Combine(
        ::testing::Values(KillPoint{"before_copies", "command exec cp 'REVIEW.TMP' 'REVIEW.BVX'"},
                          KillPoint{"after_two_copies", "command exec cp 'TITLE.TMP' 'TITLE.BVX'"},
                          KillPoint{"after_copies", "write LATEST.BVX"}),
        ::testing::Values(append_to("REVIEW.BVX", review_record(31)),
                          append_to("INDEX.BVX", index_record(31)),
                          append_to("TITLE.BVX", title(kNewTitle)), kChangeLatest)),
    crash_case_name);

}  // namespace
}  // namespace zedero::testing
