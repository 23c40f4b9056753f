// ze-dero-list on the states a person has to read most carefully: what an earlier run left (a
// committed replacement, temporaries from before a commit point), files that are not what they
// should be, and an error log from an earlier run. Each time, what the listing foretells is held
// against what the real ze-dero then does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/tools/listing_support.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

// Builds small databases in scratch directories, spoils them in a known way and checks the
// listing's words. For odd, interrupted and stale states a real run then has to bear the listing
// out. Tables of cases feed the parameterised tests: a row says what happens to the directory and
// what must be shown. The order matters: build, spoil, snapshot, list, and only then run, because
// a run may rewrite or remove what the listing described. Snapshots leave out the error log, which
// a failing run writes. Count phrases and hand-set file times are checked against the listing
// alone.
constexpr char kFinishedNote[] = "ze-dero: finished the replacement an interrupted run began\n";

// ---- The error log's time, and whether it is older than the data files ------------------------

struct LogTimeCase {
  const char* name;
  std::time_t log;
  // Modification times of the three data files, given separately because a single one later than
  // the log is enough to make the log old.
  std::time_t reviews, index, titles;
  // Whether the listing must call the log older: true as soon as one of the three times is
  // strictly later than `log`, false when they are equal.
  bool older;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// the struct. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const LogTimeCase& c, std::ostream* os) {
  *os << c.name;
}

class LogTime : public ::testing::TestWithParam<LogTimeCase> {};

TEST_P(LogTime, IsShownAndComparedWithTheDataFiles) {
  const LogTimeCase& c = GetParam();
  ScratchDir dir;
  write_database(dir, {{"a", "b"}, {}});
  // The log is one record of two fixed-width fields, 25 bytes for the message and 103 for the
  // description, 128 in all. The listing is expected to drop the padding and join the two with a
  // semicolon.
  dir.write("ZE-DERO.ERR",
            padded("Error 70 in line 851", 25) + padded("open INDEX.BVX: Permission denied", 103));
  // The times are set after all the files are written, since a later write would stamp its file
  // with the present time again.
  set_modified(dir, "REVIEW.BVX", c.reviews);
  set_modified(dir, "INDEX.BVX", c.index);
  set_modified(dir, "TITLE.BVX", c.titles);
  set_modified(dir, "ZE-DERO.ERR", c.log);
  // The expected text gives the log's time in UTC, so the zone is fixed before the lister starts;
  // otherwise the result would depend on the machine's own zone.
  ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);
  RunResult output = list(dir);
  ASSERT_EQ(output.exit_status, 0) << output.errors;
  // The note sits between the time and the colon. When it is empty the colon must follow the time
  // directly, so the cases that are not older also prove that no note is shown.
  const std::string note = c.older ? " (older than the data files: it is from an earlier run)" : "";
  EXPECT_TRUE(contains(output.output, "\nError log ZE-DERO.ERR, written 2001-09-09 01:46:40" +
                                          note +
                                          ":\n  Error 70 in line 851; open INDEX.BVX: Permission "
                                          "denied\n"))
      << output.output;
}

// The test above spells this moment out in its expected line, so the two have to change together.
constexpr std::time_t kLogTime = 1000000000;  // 2001-09-09 01:46:40 UTC

// The rows fix the edge of the comparison: equal times are not older, one second on the reviews
// alone is, and so is an hour on the titles alone while the other two files are a minute before
// the log.
INSTANTIATE_TEST_SUITE_P(
    Times, LogTime,
    ::testing::Values(LogTimeCase{"NewerThanAll", kLogTime, kLogTime - 60, kLogTime - 60,
                                  kLogTime - 60, false},
                      LogTimeCase{"SameSecond", kLogTime, kLogTime, kLogTime, kLogTime, false},
                      LogTimeCase{"OlderThanTheReviews", kLogTime, kLogTime + 1, kLogTime - 60,
                                  kLogTime - 60, true},
                      LogTimeCase{"OlderThanTheTitlesOnly", kLogTime, kLogTime - 60, kLogTime - 60,
                                  kLogTime + 3600, true}),
    [](const ::testing::TestParamInfo<LogTimeCase>& param_info) {
      // GoogleTest makes this part of the test's name, so each `name` in a table must be unique
      // and hold only letters, digits and underscores.
      return std::string(param_info.param.name);
    });

// The case the note is for: a run fails, the cause is mended, and the next run rewrites the
// database; the log still holds the first run's failure.
// Waits until the medium under the scratch directories stamps a file later than `name` in `dir`
// was last written: file times move in ticks of its clock, whole seconds on some (ext2 with small
// inodes), and a write just after another may show the very same time.
void wait_for_a_later_file_time(const ScratchDir& dir, const std::string& name) {
  struct stat written {};
  ASSERT_EQ(::stat(dir.file(name).c_str(), &written), 0);
  // The probing writes go to a directory of their own, so the database under test keeps its files
  // and their times.
  const ScratchDir probe;
  // The limit runs on the steady clock, so a change of the system's time can neither shorten nor
  // stretch the five seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int tick = 0;; ++tick) {
    probe.write("tick", std::to_string(tick));
    struct stat now {};
    ASSERT_EQ(::stat(probe.file("tick").c_str(), &now), 0);
    // Seconds decide first and nanoseconds only break a tie: 11.0 is later than 10.9 although its
    // nanosecond part is smaller. Equal times do not count as later, just as the listing does not
    // count them.
    if (now.st_mtim.tv_sec > written.st_mtim.tv_sec ||
        (now.st_mtim.tv_sec == written.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec > written.st_mtim.tv_nsec)) {
      return;
    }
    // A failed ASSERT only returns from this function, which is why the caller wraps the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the file times do not move";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A plain test may share the name LogTime with the parameterised class, because the instantiated
// cases run under the suite name Times/LogTime.
TEST(LogTime, ALogFromAnEarlierRunIsMarked) {
  ScratchDir dir;
  make_sample(dir);
  // The real index is set aside and a directory takes its name, which makes the run fail at step
  // 851 and write the log. The index comes back unharmed later.
  fs::rename(dir.file("INDEX.BVX"), dir.file("INDEX.KEEP"));
  fs::create_directory(dir.file("INDEX.BVX"));
  ASSERT_EQ(run_binary(dir.path()).exit_status, 1);
  RunResult listing = list(dir);
  EXPECT_TRUE(
      contains(listing.output, "\n  Error 75 in line 851; open INDEX.BVX: not a regular file"))
      << listing.output;
  // The failed run changed no data file, so none of them can be later than the log it has just
  // written.
  EXPECT_FALSE(contains(listing.output, "older than the data files")) << listing.output;

  // The directory has to go first, since a file cannot be renamed over a directory. Renaming keeps
  // the index's modification time, so it is the rewrite below, and not this repair, that makes the
  // data files later than the log.
  fs::remove(dir.file("INDEX.BVX"));
  fs::rename(dir.file("INDEX.KEEP"), dir.file("INDEX.BVX"));
  // The rewrite must come at a later tick of the file times than the log.
  ASSERT_NO_FATAL_FAILURE(wait_for_a_later_file_time(dir, "ZE-DERO.ERR"));
  ASSERT_EQ(run_binary(dir.path()).exit_status, 0);
  listing = list(dir);
  EXPECT_TRUE(
      contains(listing.output, " (older than the data files: it is from an earlier run):\n"))
      << listing.output;
}

// ---- One file that is not what it should be
// ------------------------------------------------------

struct OddCase {
  const char* name;
  Database database;
  // Applied after the database is written and before the snapshot, so the oddity counts as part of
  // the starting state.
  std::function<void(const ScratchDir&)> make_odd;
  std::vector<std::string> shown;  // parts of the listing
  int code;                        // the failure foretold, 0 for none
  // The step the failure is reported at; 0 goes with code 0.
  int step;
  // 0 when the run succeeds, 1 when it fails and records that in the log, 2 when it fails and the
  // log cannot be written either.
  int exit_status;  // of the run that follows
  // For rows that rest on permission bits, which do not hold root back. Those rows have to run as
  // an ordinary user.
  bool as_nobody = false;
};

void PrintTo(const OddCase& c, std::ostream* os) {
  *os << c.name;
}

class OddFile : public ::testing::TestWithParam<OddCase> {};

// The listing goes on past the odd file, and the failure it foretells is the one the run has.
TEST_P(OddFile, IsShownAndTheRestIsListed) {
  const OddCase& c = GetParam();
  // Only root can switch to another user, so without it the rows that need nobody are skipped and
  // the others still run.
  if (c.as_nobody && ::geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
  // Copies of the two programs in a place nobody can reach; the directory they were built in may
  // be closed to that user. An empty lister path means the copying did not work.
  const ReachableBinaries binaries;
  if (c.as_nobody && binaries.lister().empty()) GTEST_SKIP() << "cannot copy the binaries to /tmp";
  const std::string lister = c.as_nobody ? binaries.lister() : ZE_DERO_LIST_BINARY;
  const std::string ze_dero = c.as_nobody ? binaries.ze_dero() : ZE_DERO_BINARY;
  ScratchDir dir;
  write_database(dir, c.database);
  c.make_odd(dir);
  // Handing over comes after `make_odd`, so the odd file belongs to nobody too. A refusal then
  // comes from the file's own mode, such as 0200, and not from a foreign owner.
  if (c.as_nobody) give_to_nobody(dir);
  // An empty function means no change of user. It is spelled out as a std::function because the
  // two sides of the conditional need a common type.
  const std::function<void()> who = c.as_nobody ? become_nobody : std::function<void()>();
  // Taken once and used twice: the listing must leave the directory like this, and so must a run
  // that fails.
  const auto before = without_log(dir);

  // The lister is started in / and gets the directory as its argument, while ze-dero below gets no
  // argument and works in its current directory.
  RunResult listing = run(lister, {dir.path()}, "/", nullptr, who);
  // 125 and 127 do not come from the lister: the first says the switch to nobody failed, the
  // second that the program could not be started. They are sorted out before its own status is
  // judged.
  ASSERT_NE(listing.exit_status, 125) << "could not become nobody";
  if (listing.exit_status == 127) GTEST_SKIP() << "nobody cannot run " << lister;
  // An odd file is a finding and not a failure of the lister: the status stays 0, standard error
  // stays empty and the oddity appears in the listing itself.
  EXPECT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_EQ(listing.errors, "");
  for (const std::string& part : c.shown) EXPECT_TRUE(contains(listing.output, part)) << part;
  // Whatever is odd, the other files are still there in the listing.
  EXPECT_TRUE(contains(listing.output, "\nRecord count: ")) << listing.output;
  // Code and step are both 0 when the listing foretells no failure. The description is kept, to be
  // matched with the run's own words below.
  const ForetoldFailure foretold = foretold_failure(listing.output);
  EXPECT_EQ(foretold.code, c.code) << listing.output;
  EXPECT_EQ(foretold.step, c.step) << listing.output;
  EXPECT_EQ(without_log(dir), before) << "the listing changed something";

  RunResult ran = run(ze_dero, {}, dir.path(), nullptr, who);
  EXPECT_EQ(ran.exit_status, c.exit_status) << ran.errors;
  // A run that succeeds may still tidy up, as in the row where it removes a stale REVIEW.TMP, so
  // the snapshot need not hold any more and the comparisons below are left out.
  if (c.code == 0) return;
  // No data file is changed, as foretold, and the failure is the one foretold.
  EXPECT_EQ(without_log(dir), before);
  EXPECT_TRUE(contains(ran.errors, "error " + std::to_string(c.code) + " at step " +
                                       std::to_string(c.step) + ": " + foretold.description))
      << ran.errors << "\n"
      << listing.output;
  // With status 2 there is no log to read, because something that is not a regular file stands in
  // its place.
  if (c.exit_status == 1) {
    const LogRecord log = read_log(dir);
    EXPECT_EQ(log.message, error_message(c.code, c.step));
    // The description field of the log is 103 bytes wide, so a longer text is cut there, while
    // standard error above carries it whole.
    EXPECT_EQ(log.description, foretold.description.substr(0, 103));
  }
}

// "b" before "a" forces a rewrite, so the run goes on to the latest list, the temporaries and the
// commit record. The comma marks the third review for deletion. The in-order database below has
// the same kind of content but stops before a rewrite, which is why the same obstacle can be fatal
// with one and harmless with the other.
const Database kOutOfOrder = {{"b", "a", ",c"}, {"    1", "    3"}};
// A comma sorts before letters: the marked review comes first.
const Database kInOrder = {{",c", "a", "b"}, {"    1", "    3"}};

// The name has to be free before the directory can be made. Removing a name that does not exist is
// no error, so this also serves files the database did not have.
void directory_at(const ScratchDir& dir, const char* name) {
  fs::remove(dir.file(name));
  fs::create_directory(dir.file(name));
}

// An ordinary open for reading waits on a FIFO until a writer comes, so a tool that opened the
// file before looking at its type would hang here. mkfifo refuses an existing name, hence the
// removal first.
void fifo_at(const ScratchDir& dir, const char* name) {
  fs::remove(dir.file(name));
  ASSERT_EQ(::mkfifo(dir.file(name).c_str(), 0644), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, OddFile,
    ::testing::Values(
        OddCase{"ReviewsAreADirectory",
                kOutOfOrder,
                [](const ScratchDir& dir) { directory_at(dir, "REVIEW.BVX"); },
                {"\n  REVIEW.BVX  cannot be read: not a regular file (a directory)\n",
                 "\nRecord count: unknown (REVIEW.BVX cannot be read)\n"},
                75,
                850,
                1},
        OddCase{"IndexIsADirectory",
                kOutOfOrder,
                [](const ScratchDir& dir) { directory_at(dir, "INDEX.BVX"); },
                {"\n  INDEX.BVX   cannot be read: not a regular file (a directory)\n",
                 "\n  TITLE.BVX          192 bytes\n", "\n       3  ,c   [marked for deletion]\n",
                 "\nIn title order: no\n"},
                75,
                851,
                1},
        OddCase{"TitlesAreAFifo",
                kOutOfOrder,
                [](const ScratchDir& dir) { fifo_at(dir, "TITLE.BVX"); },
                {"\n  TITLE.BVX   cannot be read: not a regular file (a FIFO)\n",
                 "\nTitles unknown: TITLE.BVX cannot be read.\n",
                 "\n      2       3  (title unknown)\n"},
                75,
                852,
                1},
        OddCase{
            "TitlesUnreadable",
            kOutOfOrder,
            [](const ScratchDir& dir) { fs::permissions(dir.file("TITLE.BVX"), fs::perms(0200)); },
            {"\n  TITLE.BVX   cannot be read: Permission denied\n"},
            70,
            852,
            1,
            true},
        // The latest list is opened only when the run rewrites.
        OddCase{
            "LatestIsAFifoAndTheRunRewrites",
            kOutOfOrder,
            [](const ScratchDir& dir) { fifo_at(dir, "LATEST.BVX"); },
            {"\n  LATEST.BVX  cannot be read: not a regular file (a FIFO)\n", "\n       1  b\n"},
            75,
            880,
            1},
        OddCase{"LatestIsAFifoAndTheTitlesAreInOrder",
                kInOrder,
                [](const ScratchDir& dir) { fifo_at(dir, "LATEST.BVX"); },
                {"\n  LATEST.BVX  cannot be read: not a regular file (a FIFO)\n",
                 "\nDropped by the next run: 0 (in title order, so the run writes nothing; the 1 "
                 "review marked for deletion stays)\n"},
                0,
                0,
                0},
        OddCase{"TemporaryIsADirectory",
                kOutOfOrder,
                [](const ScratchDir& dir) { fs::create_directory(dir.file("INDEX.TMP")); },
                {"\nLeft by an earlier run:\n  INDEX.TMP   in the way (a directory)\nThe next run "
                 "leaves what is not a regular file where it goes; a rewrite refuses it (code "
                 "58).\n"},
                58,
                880,
                1},
        // What is in the way stays; the rest of what a stopped run left goes.
        OddCase{"AStaleTemporaryBesideOneInTheWay",
                kInOrder,
                [](const ScratchDir& dir) {
                  // This regular file is what the run removes. The directory made next to it
                  // stays, and since the titles are in order no rewrite runs into it.
                  dir.write("REVIEW.TMP", "half a review");
                  fs::create_directory(dir.file("INDEX.TMP"));
                },
                {"\n  INDEX.TMP   in the way (a directory)\nLeft by a run that stopped before its "
                 "commit point; the next run removes REVIEW.TMP.\nThe next run leaves what is not "
                 "a regular file where it goes; a rewrite refuses it (code 58).\n"},
                0,
                0,
                0},
        OddCase{"TemporaryIsADirectoryAndTheTitlesAreInOrder",
                kInOrder,
                [](const ScratchDir& dir) { fs::create_directory(dir.file("title.tmp")); },
                {"\n  title.tmp   in the way (a directory)\n"},
                0,
                0,
                0},
        OddCase{"CommitRecordIsADirectory",
                kOutOfOrder,
                [](const ScratchDir& dir) { fs::create_directory(dir.file("ZE-DERO.JNL")); },
                {"\n  ZE-DERO.JNL in the way (a directory)\nThe next run leaves what is not a "
                 "regular file where it goes; a rewrite refuses it (code 58).\n"},
                58,
                881,
                1},
        // Under any spelling: two entries for one record would stop every later run.
        OddCase{"LowerCaseCommitRecordIsADirectory",
                kOutOfOrder,
                [](const ScratchDir& dir) { fs::create_directory(dir.file("ze-dero.jnl")); },
                {"\n  ze-dero.jnl in the way (a directory)\n"},
                58,
                881,
                1},
        OddCase{"TwoNamesForTheTitles",
                kOutOfOrder,
                [](const ScratchDir& dir) { dir.write("title.bvx", padded("z", 64)); },
                {"\n  TITLE.BVX   TITLE.BVX and title.bvx both match; rename or remove one\n"},
                95,
                852,
                1},
        // Nowhere to record the failure: the run ends with status 2.
        OddCase{"LogIsADirectory",
                kOutOfOrder,
                [](const ScratchDir& dir) {
                  // Two obstacles are needed: the directory in place of the index makes the run
                  // fail, and the one in place of the log turns the status from 1 into 2.
                  directory_at(dir, "ZE-DERO.ERR");
                  directory_at(dir, "INDEX.BVX");
                },
                {"\nError log ZE-DERO.ERR: cannot be read: not a regular file (a directory)\n  A "
                 "failing run cannot record its failure there.\n"},
                75,
                851,
                2}),
    [](const ::testing::TestParamInfo<OddCase>& param_info) {
      return std::string(param_info.param.name);
    });

// Unlike an odd file, a directory whose names cannot be read leaves nothing to list, so here the
// lister itself has to fail.
TEST(Listing, ADirectoryThatCannotBeReadIsAFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
  const ReachableBinaries binaries;
  if (binaries.lister().empty()) GTEST_SKIP() << "cannot copy the binaries to /tmp";
  ScratchDir dir;
  write_database(dir, kOutOfOrder);
  give_to_nobody(dir);
  // Entered, but not read.
  fs::permissions(dir.path(), fs::perms(0300));
  // The lister runs as nobody because root would read the directory whatever its mode says.
  RunResult output = run(binaries.lister(), {dir.path()}, "/", nullptr, become_nobody);
  ASSERT_NE(output.exit_status, 125) << "could not become nobody";
  if (output.exit_status == 127) GTEST_SKIP() << "nobody cannot run " << binaries.lister();
  EXPECT_EQ(output.exit_status, 1);
  // Nothing may reach standard output, so a reader cannot take a listing that was broken off for a
  // complete one.
  EXPECT_EQ(output.output, "");
  EXPECT_EQ(output.errors,
            "ze-dero-list: " + dir.path() + ": read the directory: Permission denied\n");
}

// ---- A committed replacement that a run did not finish ------------------------------------------

struct InterruptedCase {
  const char* name;
  std::string cp;  // the script of the `cp` that the interrupted run finds first on its PATH
  // Runs after the interrupted run and before the snapshot; left empty, nothing else touches the
  // directory.
  std::function<void(const ScratchDir&)> meanwhile;  // what another program does afterwards
  std::vector<std::string> shown;
  // It holds only the file and the cause. The test adds "; nothing changed" itself, and whether
  // this is empty decides which half of the checks applies.
  std::string cannot_finish;  // the description of the code 94 foretold; empty: it finishes
};

void PrintTo(const InterruptedCase& c, std::ostream* os) {
  *os << c.name;
}

class Interrupted : public ::testing::TestWithParam<InterruptedCase> {};

// The sample database left as a `cp` that fails leaves it: committed, not finished. The listing
// foretells the next run; the next run, with the real cp, does just that.
TEST_P(Interrupted, TheListingForetellsTheNextRun) {
  const InterruptedCase& c = GetParam();
  // The yardstick: the same sample after one run that nothing disturbed. A finished replacement
  // must end up identical to it.
  ScratchDir clean;
  make_sample(clean);
  ASSERT_EQ(run_binary(clean.path()).exit_status, 0);

  ScratchDir dir;
  // The fake cp lives outside the database directory, otherwise it would show up in the snapshots.
  ScratchDir bin;
  make_sample(dir);
  // The script gets the temporary as $1 and the data file as $2. One that really copies calls
  // /bin/cp by its full path, since a bare cp would find the fake again, first on the PATH.
  write_fake_cp(bin, c.cp);
  RunResult interrupted = run_with_path_first(dir, bin.path());
  ASSERT_EQ(interrupted.exit_status, 1) << interrupted.errors;
  // Code 90 at step 881 shows that the run got as far as copying. Together with the record still
  // being there, this proves the state is committed and unfinished, without which the checks below
  // would mean nothing.
  ASSERT_EQ(read_log(dir).message, error_message(90, 881));
  ASSERT_TRUE(dir.exists("ZE-DERO.JNL"));
  if (c.meanwhile) c.meanwhile(dir);
  // Taken after `meanwhile`, so a change made by another program belongs to what a refusing run
  // must leave alone.
  const auto before = without_log(dir);

  RunResult listing = list(dir);
  ASSERT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_TRUE(contains(listing.output, "\nLeft by an earlier run:\n  ZE-DERO.JNL "))
      << listing.output;
  EXPECT_TRUE(contains(listing.output, " bytes  a commit record\n")) << listing.output;
  for (const std::string& part : c.shown) {
    EXPECT_TRUE(contains(listing.output, part)) << part << "\n" << listing.output;
  }
  // Read from the listing before the next run, so it is a real forecast to hold against the list
  // that run leaves.
  const std::vector<long> foreseen = foreseen_latest(listing.output);

  // The listing was captured beforehand, so the checks on its text in both branches still speak of
  // the state before this run.
  RunResult next = run_binary(dir.path());
  if (c.cannot_finish.empty()) {
    EXPECT_TRUE(contains(listing.output,
                         "\nThe replacement it records was committed: the next run finishes this "
                         "replacement.\n"))
        << listing.output;
    EXPECT_TRUE(contains(listing.output,
                         "\nDropped by the next run: none here (it finishes the interrupted "
                         "replacement below, which leaves 9 reviews in title order)\n"))
        << listing.output;
    EXPECT_EQ(next.exit_status, 0) << next.errors;
    // The whole of standard error is compared, so the finishing run may say this one sentence and
    // nothing more.
    EXPECT_EQ(next.errors, kFinishedNote);
    // Exactly what one clean run leaves, and the latest list as the listing foresaw it.
    EXPECT_EQ(without_log(dir), without_log(clean));
    EXPECT_EQ(foreseen, latest_numbers(dir));
    // A second listing shows that nothing is left over: the temporaries and the record are gone
    // and the titles are in order.
    RunResult after = list(dir);
    EXPECT_FALSE(contains(after.output, "Left by")) << after.output;
    EXPECT_EQ(line_after(after.output, "In title order: "), "yes");
  } else {
    const std::string description = c.cannot_finish + "; nothing changed";
    // Worded to follow "cannot finish it: ". The check of the early verdict drops the first three
    // characters, "it ", to get "The next run fails with code 94 ...". That check compares two
    // positions; a verdict that is absent gives npos, the largest value, so it fails then too.
    const std::string failure =
        "it fails with code 94 at step 845 and changes no data file: " + description + ".\n";
    EXPECT_TRUE(contains(listing.output,
                         "\nThe replacement it records was committed, but the next "
                         "run cannot finish it: " +
                             failure))
        << listing.output;
    EXPECT_TRUE(
        contains(listing.output, "\nKeep the temporaries and ZE-DERO.JNL; decide which copy"))
        << listing.output;
    EXPECT_EQ(foretold_failure(listing.output).code, 94);
    // The verdict comes first too, before the titles, and says where the way out is.
    EXPECT_TRUE(
        listing.output.find("\n\nThe next run " + failure.substr(3) +
                            "What to do is under \"Left by an earlier run\", at the end.\n\n") <
        listing.output.find("\nRecord count: "))
        << listing.output;
    EXPECT_EQ(next.exit_status, 1) << next.errors;
    EXPECT_EQ(read_log(dir).message, error_message(94, 845));
    // The log keeps the first 103 bytes of the description; standard error, checked next, has all
    // of it.
    EXPECT_EQ(read_log(dir).description, description.substr(0, 103));
    EXPECT_TRUE(contains(next.errors, "error 94 at step 845: " + description)) << next.errors;
    // Running again would not help: the message must not say it would.
    EXPECT_FALSE(contains(next.errors, "run ze-dero again")) << next.errors;
    // Refusing must leave the temporaries and the record as well as the data files, because a
    // person still has to choose between the copies.
    EXPECT_EQ(without_log(dir), before);
  }
}

// Reads the whole file and writes it back longer, so the old content stays as the beginning of the
// new.
void append(const ScratchDir& dir, const char* name, const std::string& bytes) {
  dir.write(name, dir.read(name) + bytes);
}

// The sizes follow from the nine reviews that remain: 9 times 691 bytes is 6219 for REVIEW.TMP,
// and 9 times 64 is 576 for TITLE.TMP. A data file that holds just the start of its temporary
// counts as a copy cut short and is copied again: 1000 bytes are one whole review and 309 bytes of
// the next, and 0 bytes are the shortest start there is. Any other content, like an index with ten
// bytes added, makes the run refuse.
INSTANTIATE_TEST_SUITE_P(
    States, Interrupted,
    ::testing::Values(
        InterruptedCase{"CopyFailed",
                        "exit 1",
                        {},
                        {"\n  REVIEW.TMP        6219 bytes  matches the commit record\n",
                         "\n  REVIEW.BVX  as before the replacement; the next run copies "
                         "REVIEW.TMP over it\n",
                         "\n  INDEX.BVX   as before the replacement; the next run copies "
                         "INDEX.TMP over it\n",
                         "\n  TITLE.BVX   as before the replacement; the next run copies "
                         "TITLE.TMP over it\n",
                         "\n  LATEST.BVX  gets the renumbered entries\nThen it removes the "
                         "temporaries and ZE-DERO.JNL, and goes on as any run does.\n",
                         // The finishing copies: the listing names the copy command it uses.
                         "\nThe copies use /"},
                        ""},
        // cp writes in place: cut short, the data file holds the start of its temporary.
        InterruptedCase{"CopyCutShort",
                        "head -c 1000 \"$1\" > \"$2\"; exit 1",
                        {},
                        {"\n  REVIEW.BVX        1000 bytes  named by the commit record: see \"Left "
                         "by an earlier run\" below\n",
                         "\n  REVIEW.BVX  copied in part; the next run copies REVIEW.TMP over it "
                         "again\n"},
                        ""},
        // Cut just after cp emptied it: not an empty database to delete, a copy to make again.
        InterruptedCase{"CopyCutAtItsStart",
                        ": > \"$2\"; exit 1",
                        {},
                        {"\n  REVIEW.BVX           0 bytes  named by the commit record: see \"Left "
                         "by an earlier run\" below\n",
                         "\n  REVIEW.BVX  copied in part; the next run copies REVIEW.TMP over it "
                         "again\n"},
                        ""},
        InterruptedCase{"SecondCopyFailed",
                        "[ \"$2\" = REVIEW.BVX ] && exec /bin/cp \"$1\" \"$2\"; exit 1",
                        {},
                        {"\n  REVIEW.BVX  already replaced\n",
                         "\n  INDEX.BVX   as before the replacement; the next run copies "
                         "INDEX.TMP over it\n"},
                        ""},
        InterruptedCase{"IndexChangedMeanwhile",
                        "exit 1",
                        [](const ScratchDir& dir) { append(dir, "INDEX.BVX", "0123456789"); },
                        {},
                        "INDEX.BVX: neither as it was nor (the start of) its new contents"},
        InterruptedCase{"TemporaryChangedMeanwhile",
                        "exit 1",
                        [](const ScratchDir& dir) {
                          // One byte changes and the size stays at 576, so only a comparison of
                          // the content can notice it.
                          std::string titles = dir.read("TITLE.TMP");
                          titles[0] = 'X';
                          dir.write("TITLE.TMP", titles);
                        },
                        {"\n  TITLE.TMP          576 bytes  does not match the commit record\n"},
                        "TITLE.TMP: does not match ZE-DERO.JNL"},
        InterruptedCase{"TemporaryRemovedMeanwhile",
                        "exit 1",
                        [](const ScratchDir& dir) { fs::remove(dir.file("INDEX.TMP")); },
                        {},
                        "INDEX.TMP: missing, INDEX.BVX not yet replaced"},
        InterruptedCase{"LatestChangedMeanwhile",
                        "exit 1",
                        [](const ScratchDir& dir) {
                          // Again the size stays the same. The list is then neither the old one
                          // nor the renumbered one, and the run has to refuse.
                          std::string latest = dir.read("LATEST.BVX");
                          latest[0] = '#';
                          dir.write("LATEST.BVX", latest);
                        },
                        {},
                        "LATEST.BVX: neither as it was nor renumbered"}),
    [](const ::testing::TestParamInfo<InterruptedCase>& param_info) {
      return std::string(param_info.param.name);
    });

// ---- What a run left before its commit point ----------------------------------------------------

struct StaleCase {
  const char* name;
  // Puts the leftovers beside a fresh sample; the log that a failed run writes in doing so is not
  // part of the comparison.
  std::function<void(const ScratchDir&)> leave;
  std::vector<std::string> shown;
  // Must match the listing's sentence exactly: the record first, then reviews, index and titles,
  // each spelled as it is in the directory and joined with commas and "and".
  std::string removed;  // the names the listing says the next run removes
};

void PrintTo(const StaleCase& c, std::ostream* os) {
  *os << c.name;
}

class Stale : public ::testing::TestWithParam<StaleCase> {};

TEST_P(Stale, IsForetoldRemovedAndIs) {
  const StaleCase& c = GetParam();
  // What a run without leftovers makes of the same sample; leftovers must not influence the
  // result.
  ScratchDir clean;
  make_sample(clean);
  ASSERT_EQ(run_binary(clean.path()).exit_status, 0);
  ScratchDir dir;
  make_sample(dir);
  c.leave(dir);

  RunResult listing = list(dir);
  ASSERT_EQ(listing.exit_status, 0) << listing.errors;
  for (const std::string& part : c.shown) {
    EXPECT_TRUE(contains(listing.output, part)) << part << "\n" << listing.output;
  }
  EXPECT_TRUE(contains(listing.output,
                       "\nLeft by a run that stopped before its commit point; the next run "
                       "removes " +
                           c.removed + ".\n"))
      << listing.output;
  // The run then goes on as usual.
  EXPECT_TRUE(contains(listing.output, "\nDropped by the next run: 3 (marked for deletion)"))
      << listing.output;

  RunResult next = run_binary(dir.path());
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  // The whole directory is compared, so this proves two things at once: the leftovers are gone,
  // and the reviews were rewritten as if they had never been there.
  EXPECT_EQ(without_log(dir), without_log(clean));
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, Stale,
    ::testing::Values(
        StaleCase{"TemporariesWithoutARecord",
                  [](const ScratchDir& dir) {
                    // Thirteen bytes, the size the listing has to show.
                    dir.write("REVIEW.TMP", "half a review");
                    // A lower-case name and an empty file: neither keeps it from being recognised
                    // and removed, and the listing shows the name as it is spelled on disk.
                    dir.write("title.tmp", "");
                  },
                  {"\nLeft by an earlier run:\n  REVIEW.TMP          13 bytes\n  title.tmp    "
                   "        0 bytes\n"},
                  "REVIEW.TMP and title.tmp"},
        StaleCase{"ADamagedRecord",
                  [](const ScratchDir& dir) {
                    // 32 bytes that do not make a whole record. No commit can be read from it, so
                    // the record is removed together with the temporary instead of being followed.
                    dir.write("ZE-DERO.JNL", "ZEDEROJ1 and then nothing of use");
                    dir.write("INDEX.TMP", "i1");
                  },
                  {"\n  ZE-DERO.JNL         32 bytes  not a commit record: cut short or damaged\n",
                   "\n  INDEX.TMP            2 bytes\n"},
                  "ZE-DERO.JNL and INDEX.TMP"},
        // A real record, cut short as a crash while writing it would leave it.
        StaleCase{"ARecordCutShort",
                  [](const ScratchDir& dir) {
                    // This directory vanishes when the lambda ends, and with it the failing cp;
                    // the test's later run does not have it on its PATH.
                    ScratchDir bin;
                    write_fake_cp(bin, "exit 1");
                    // The script fails before copying anything, so the data files are still the
                    // old ones and a later run can start over from them. A failure here leaves
                    // only the lambda, not the test.
                    ASSERT_EQ(run_with_path_first(dir, bin.path()).exit_status, 1);
                    // Keeps the first 700 bytes and drops the rest. The record has to be longer
                    // than that, since resize_file would fill up a shorter file with zero bytes.
                    fs::resize_file(dir.file("ZE-DERO.JNL"), 700);
                  },
                  {"\n  ZE-DERO.JNL        700 bytes  not a commit record: cut short or damaged\n",
                   "\n  REVIEW.TMP        6219 bytes\n"},
                  "ZE-DERO.JNL, REVIEW.TMP, INDEX.TMP and TITLE.TMP"}),
    [](const ::testing::TestParamInfo<StaleCase>& param_info) {
      return std::string(param_info.param.name);
    });

// ---- Counts agree with their nouns and verbs ----------------------------------------------------

struct CountCase {
  const char* name;
  Database database;
  std::string titles;  // TITLE.BVX in place of the one written, when not empty
  // One piece of the listing that holds the number together with its noun or verb, so "1 review
  // remains" and "2 reviews remain" are told apart.
  std::string shown;
};

void PrintTo(const CountCase& c, std::ostream* os) {
  *os << c.name;
}

class NumberAgreement : public ::testing::TestWithParam<CountCase> {};

TEST_P(NumberAgreement, OfCountsAndWords) {
  const CountCase& c = GetParam();
  ScratchDir dir;
  write_database(dir, c.database);
  // Written after the database, so it replaces the title file that write_database made.
  if (!c.titles.empty()) dir.write("TITLE.BVX", c.titles);
  RunResult output = list(dir);
  ASSERT_EQ(output.exit_status, 0) << output.errors;
  EXPECT_TRUE(contains(output.output, c.shown)) << output.output;
}

// A comma sorts before letters, so ",b" before "a" is in order and the marked review stays, while
// "b" before ",a" is not: one review is dropped and one remains. In the last row the title file
// has 65 bytes, one full record of 64 and a single byte of the second, so only 1 of 3 titles
// counts as whole.
INSTANTIATE_TEST_SUITE_P(
    Phrases, NumberAgreement,
    ::testing::Values(
        CountCase{"OneMarkedReviewStays",
                  {{",b", "a"}, {}},
                  "",
                  "\nDropped by the next run: 0 (in title order, so the run writes nothing; the 1 "
                  "review marked for deletion stays)\n"},
        CountCase{"TwoMarkedReviewsStay",
                  {{",b", ",c", "a"}, {}},
                  "",
                  "; the 2 reviews marked for deletion stay)\n"},
        CountCase{"OneReviewRemains",
                  {{"b", ",a"}, {}},
                  "",
                  "\nDropped by the next run: 1 (marked for deletion); 1 review remains, numbered "
                  "in title order\n"},
        CountCase{"TwoReviewsRemain", {{"b", "a"}, {}}, "", "; 2 reviews remain, numbered"},
        CountCase{"OneReview", {{"a"}, {}}, "", "\n  REVIEW.BVX         691 bytes  1 review\n"},
        CountCase{
            "OneEntry", {{"a"}, {"    1"}}, "", "\n  LATEST.BVX          63 bytes  1 entry\n"},
        CountCase{"OneWholeTitleOfThree",
                  {{"b", "a", "c"}, {}},
                  padded("b", 64) + "a",
                  "\n  TITLE.BVX           65 bytes  holds 1 whole record of 3; the rest read as "
                  "blank\n"}),
    [](const ::testing::TestParamInfo<CountCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace zedero::testing
