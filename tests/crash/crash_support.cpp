/*
 * Starts and stops real runs so that tests can look at a directory in the middle of one. A run is
 * steered from outside through environment variables: a call number to be held or killed at, a
 * trace path, or a PATH whose first cp is a shell script written here. Runs and scripts signal by
 * creating files in scratch directories apart from the data, and the waiting functions poll with a
 * time limit. The database, its trace and its clean result are each built once per process and
 * shared read-only, so call numbers taken from the trace serve later runs on the same database.
 */
#include "tests/crash/crash_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

// The condition is tested before the clock, so it is tried at least once even with a limit of 0,
// and one already true costs no sleep.
bool poll_until(double seconds, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(static_cast<long>(seconds * 1e6));
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Absolute paths, because the script is itself the first cp on PATH and by bare name would start
// itself again.
std::string real_cp() {
  for (const char* path : {"/usr/bin/cp", "/bin/cp"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  throw std::runtime_error("no cp on this machine");
}

}  // namespace

bool wait_until_copies_ended(pid_t run, int left, double seconds) {
  const std::string parent = std::to_string(run);
  return poll_until(seconds, [&] {
    int running = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat_file(entry.path() / "stat");
      std::string line;
      // Entries of /proc that are no process, and processes that ended since the listing, have no
      // line to read and are passed over.
      if (!std::getline(stat_file, line)) continue;
      // pid (comm) state ppid ...; the name may hold spaces and parentheses of its own.
      std::istringstream rest(line.substr(line.rfind(')') + 1));
      std::string state;
      std::string ppid;
      rest >> state >> ppid;
      // A zombie has ended and only awaits its parent, which cannot collect it while held, so
      // counting it would use up the whole time limit.
      if (ppid == parent && state != "Z") ++running;
    }
    return running <= left;
  });
}

bool wait_until_unlocked(const std::string& directory, double seconds) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // A flock belongs to the open file, so this descriptor competes with other holders of the lock.
  // The attempt must not block, or the time limit would have no effect.
  bool free = poll_until(seconds, [&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; });
  ::close(fd);  // lets go of the lock, if taken
  return free;
}

// The marks live in a scratch directory of their own, so they never show up among the files of the
// directory under test.
HeldRun::HeldRun(const std::string& directory, long call, Launch launch) {
  launch.environment.push_back({"ZE_DERO_HOLD_AT", std::to_string(call)});
  launch.environment.push_back({"ZE_DERO_HELD", marks_.file("held")});
  launch.environment.push_back({"ZE_DERO_RELEASE", marks_.file("release")});
  started_ = start(kKillable, directory, launch);
  held_ = wait_for_file(marks_.file("held"));
}

// Without this a test that returns early would leave its run held. The body ends before marks_ is
// destroyed, so the release file is still there while the run finishes.
HeldRun::~HeldRun() {
  if (started_.pid > 0) release();
}

RunResult HeldRun::release() {
  // Must come before finish, which would otherwise wait for a run that is still held.
  marks_.write("release", "");
  return finish(started_);
}

Trace traced_run(const std::string& directory, RunResult& result,
                 const std::vector<std::string>& arguments, const Environment& environment) {
  ScratchDir work;
  Environment traced = environment;
  traced.emplace_back("ZE_DERO_TRACE", work.file("trace"));
  result = run(kKillable, directory, {.environment = traced, .arguments = arguments});
  return read_trace(work.read("trace"));
}

FakeCp::FakeCp() {
  const std::string script =
      "#!/bin/sh\n"
      "# Stands in for cp: see FakeCp in crash_support.h.\n" +
      std::string(testing::kCpArgumentsAsNames) + "real=" + real_cp() + "\n" +
      R"sh(# Its sleeps get none of the descriptors the run handed over, so that the copy command alone
# holds the lock, as a real cp, which starts nothing, would: a sleep of a higher pid wrapped
# round below the command's would be found holding it first. They are closed in a subshell: a
# redirection on the command itself makes the shell move its own descriptors aside and back
# around each sleep, and a look at its descriptors meanwhile can miss the lock's.
nap() { (exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; exec sleep 0.01); }
order() {
  case "$(echo "$1" | tr a-z A-Z)" in REVIEW.BVX) echo 1 ;; INDEX.BVX) echo 2 ;; *) echo 3 ;; esac
}
if [ "$2" != "$ZE_DERO_CP_TARGET" ]; then
  if [ "$ZE_DERO_CP_OTHERS" != in-turn ] || [ "$(order "$2")" -lt "$(order "$ZE_DERO_CP_TARGET")" ]
  then exec "$real" "$@"; fi
  tries=0
  while [ ! -e "$ZE_DERO_CP_ACTED" ] && [ $tries -lt 6000 ]; do
    nap; tries=$((tries + 1))
  done
  [ "$(cat "$ZE_DERO_CP_ACTED" 2>/dev/null)" != killed ] || exit 1
  exec "$real" "$@"
fi
acted() { echo "$1" > "$ZE_DERO_CP_ACTED.new" && mv "$ZE_DERO_CP_ACTED.new" "$ZE_DERO_CP_ACTED"; }
case "$ZE_DERO_CP_MODE" in
  kill-before) kill -9 $PPID; acted killed; exit 1 ;;
  kill-half)
    size=$(wc -c < "$1")
    head -c $((size / 2)) "$1" > "$2"
    kill -9 $PPID; acted killed; exit 1 ;;
  kill-after) "$real" "$@"; kill -9 $PPID; acted killed; exit 1 ;;
  hold)
    echo $$ > "$ZE_DERO_CP_HELD.new" && mv "$ZE_DERO_CP_HELD.new" "$ZE_DERO_CP_HELD"
    tries=0
    while [ ! -e "$ZE_DERO_CP_RELEASE" ] && [ -e "$ZE_DERO_CP_HELD" ] && [ $tries -lt 6000 ]; do
      nap; tries=$((tries + 1))
    done
    if [ ! -e "$ZE_DERO_CP_RELEASE" ]; then acted gave-up; exit 1; fi
    status=0
    "$real" "$@" || status=$?
    acted went-on; exit $status ;;
  fail) acted went-on; exit 1 ;;
  short)
    size=$(wc -c < "$1")
    head -c $((size / 2)) "$1" > "$2"
    acted went-on; exit 0 ;;
  delete-index-fail) rm -f INDEX.TMP; acted went-on; exit 1 ;;
  gone) acted went-on; exit 127 ;;
esac
echo "fake cp: unknown mode $ZE_DERO_CP_MODE" >&2
exit 2
)sh";
  fs::create_directory(work_.file("bin"));
  fs::create_directory(empty_path());
  work_.write("bin/cp", script);
  // Without the execute right the search of PATH would pass over the script and find the real cp.
  fs::permissions(work_.file("bin/cp"), fs::perms::owner_all);
}

bool FakeCp::wait_until_held_copy_ended(double seconds) const {
  // Call only once held() exists: the pid is read from that file.
  const pid_t pid = static_cast<pid_t>(std::stol(work_.read("cp-held")));
  // Signal 0 only asks whether the process exists, which works for one that is not a child of the
  // test. Only ESRCH means gone; a refusal for lack of rights means it is still there.
  return poll_until(seconds, [&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

Environment FakeCp::environment(const std::string& target, const std::string& mode,
                                Others others) const {
  const char* path = std::getenv("PATH");
  // The old PATH follows, since the script itself needs sleep, head, wc and others.
  return {{"PATH", work_.file("bin") + ":" + (path ? path : "/usr/bin:/bin")},
          {"ZE_DERO_CP_TARGET", target},
          {"ZE_DERO_CP_MODE", mode},
          {"ZE_DERO_CP_HELD", held()},
          {"ZE_DERO_CP_RELEASE", release()},
          {"ZE_DERO_CP_ACTED", work_.file("cp-acted")},
          {"ZE_DERO_CP_OTHERS", others == Others::kAtOnce ? "at-once" : "in-turn"}};
}

const Files& crash_database() {
  static const Files database = [] {
    std::vector<Bytes> titles;
    for (int n = 1; n <= 30; ++n) {
      const int rank = (n * 7) % 30 + 1;  // 7 and 30 share no factor: every rank once
      // The zero keeps text order equal to rank order. For n = 1 the rank is 8, "Title 08"; for n
      // = 4 it is 29 with the deletion mark, ",Title 29".
      std::string text = std::string(n % 4 == 0 ? "," : "") + "Title " + (rank < 10 ? "0" : "") +
                         std::to_string(rank);
      titles.push_back(text);
    }
    Files files = file_set(titles);
    // Kept (3, 30, 1, 17, 21), dropped (4, 8, 12), unknown (99, 0).
    files["LATEST.BVX"] = latest_list({"3", "4", "8", "30", "1", "12", "17", "99", "0", "21"});
    return files;
  }();
  return database;
}

const Trace& crash_trace() {
  static const Trace trace = [] {
    ScratchDir dir;
    write_files(dir, crash_database());
    RunResult result;
    Trace whole = traced_run(dir.path(), result);
    // EXPECT, not ASSERT, which can only be used in a function returning void.
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    return whole;
  }();
  return trace;
}

const Files& clean_result() {
  static const Files result = [] {
    ScratchDir dir;
    write_files(dir, crash_database());
    RunResult clean = run(kProgram, dir.path());
    EXPECT_EQ(clean.exit_status, 0) << clean.errors;
    Files files = read_files(dir);
    const ExpectedRun expected = expected_run(crash_database());
    // These two make sure the database gives a run real work: files rewritten and a latest list
    // that changes.
    EXPECT_TRUE(expected.rewritten);
    EXPECT_NE(expected.latest_after, expected.latest_before);
    EXPECT_EQ(differences(files, expected.files), "");
    return files;
  }();
  return result;
}

std::string logged_message(const Files& files) {
  const std::optional<LogRecord> log = read_log(files);
  return log ? log->message : "";
}

std::string logged_description(const Files& files) {
  const std::optional<LogRecord> log = read_log(files);
  return log ? log->description : "";
}

void PrintTo(const StopPoint& point, std::ostream* out) {
  *out << point.name;
}

void stop_past_the_commit(const ScratchDir& dir, const StopPoint& point) {
  write_files(dir, crash_database());
  RunResult killed;
  if (point.effect) {
    // The kill comes before the numbered call is made, so one is added to let the reporting call
    // complete: reported by call 41, killed at 42.
    const long call = crash_trace().call_reporting(point.effect) + 1;
    killed =
        run(kKillable, dir.path(), {.environment = {{"ZE_DERO_KILL_AT", std::to_string(call)}}});
  } else {
    FakeCp cp;
    killed =
        run(kProgram, dir.path(),
            {.environment = cp.environment(point.target, point.mode, FakeCp::Others::kInTurn)});
  }
  ASSERT_EQ(killed.exit_status, kKilled) << killed.errors;
  // A copy command can outlive the killed run and still hold the lock; until it ends the directory
  // may go on changing.
  ASSERT_TRUE(wait_until_unlocked(dir.path()));
  // The record still being there shows that the run got as far as its commit and was stopped
  // before clearing up.
  ASSERT_TRUE(dir.exists("ZE-DERO.JNL"));
}

Files with_appended_review(Files files, std::string_view title_text) {
  // Taken before anything is appended: 30 whole records give number 31, and a missing or empty
  // file gives 1.
  const int number = static_cast<int>(files["REVIEW.BVX"].size() / kReviewLength) + 1;
  files["REVIEW.BVX"] += review_record(number);
  files["INDEX.BVX"] += index_record(number);
  files["TITLE.BVX"] += title(title_text);
  return files;
}

}  // namespace zedero::testing
