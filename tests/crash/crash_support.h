// Real processes for the crash tests: starting ze-dero or ze-dero-killable with a chosen
// environment and console, a stand-in for cp that kills, cuts short or holds a copy, the call
// trace of a run, and the small database they all work on.
#pragma once

#include <sys/types.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"
#include "tests/support/trace.h"

namespace zedero::testing {

inline constexpr char kKillable[] = ZE_DERO_KILLABLE;
inline constexpr char kProgram[] = ZE_DERO_BINARY;
inline constexpr int kKilled = 128 + 9;

// Waits until at most `left` children of the run `run` (its copy commands) are still running,
// for `seconds` at most: the copies it started go on while the run itself is held.
bool wait_until_copies_ended(pid_t run, int left = 0, double seconds = 20);
// Waits until no process holds the lock on `directory` (a run, or a copy command that outlived
// it), for `seconds` at most.
bool wait_until_unlocked(const std::string& directory, double seconds = 20);

// ze-dero-killable started in a directory and held at one call, before that call is made.
class HeldRun {
 public:
  // Returns once the run is held (held() false when it never got there).
  HeldRun(const std::string& directory, long call, Launch launch = {});
  ~HeldRun();
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return started_.pid; }
  // Lets the run go on and waits for its end.
  RunResult release();

 private:
  ScratchDir marks_;
  Started started_;
  bool held_ = false;
};

// The trace of ze-dero-killable run to its end in `directory`, given `arguments` and
// `environment`; its result in `result`.
Trace traced_run(const std::string& directory, RunResult& result,
                 const std::vector<std::string>& arguments = {},
                 const Environment& environment = {});

// A stand-in for cp, first on PATH: the copy whose target is `target` is handled as `mode` says;
// every other copy goes to the real cp at once, as the run starts all three at once. With
// Others::kInTurn they come out as if made one at a time in the files' order instead: one
// before the target copies at once, one after it waits until the target's copy has done what its
// mode says, then copies, or copies nothing when that mode killed the run (as a crash of the
// machine would have stopped it too). Modes:
//   kill-before  kill -9 the run (the command's parent) before copying anything
//   kill-half    truncate the target, write the first half of the source into it, kill the run
//   kill-after   copy all, then kill the run
//   hold         create held() holding its process id and wait until release() exists, then
//                copy with the real cp (give up, copying nothing, when the scratch area goes)
//   fail         copy nothing, exit 1
//   short        write the first half of the source over the target, exit 0: a copy that came
//                out wrong
//   delete-index-fail  remove INDEX.TMP, copy nothing, exit 1
//   gone         copy nothing, exit 127: the shell's status for a command it cannot find
class FakeCp {
 public:
  enum class Others { kInTurn, kAtOnce };
  FakeCp();
  Environment environment(const std::string& target, const std::string& mode,
                          Others others = Others::kAtOnce) const;
  std::string held() const { return work_.file("cp-held"); }
  std::string release() const { return work_.file("cp-release"); }
  // Waits until the held copy command has ended, whoever its parent is now.
  bool wait_until_held_copy_ended(double seconds = 20) const;
  // PATH naming a directory without cp, for a run that cannot find it.
  std::string empty_path() const { return work_.file("empty"); }

 private:
  ScratchDir work_;
};

// A database of 30 reviews in scrambled title order, every fourth marked for deletion, with a
// latest list of 10 entries naming kept, dropped and unknown reviews.
const Files& crash_database();
// The trace of a whole run on crash_database().
const Trace& crash_trace();
// What one clean run of the real program leaves on crash_database() (checked against
// expected_run on the way).
const Files& clean_result();

// The 25-byte message field of ZE-DERO.ERR without its padding ("Error 93 in line 881"), or ""
// when there is no log.
std::string logged_message(const Files& files);
// The description field of ZE-DERO.ERR without its padding.
std::string logged_description(const Files& files);

// Where a run of the crash database is stopped past its commit: by the stand-in cp (`mode` on
// the copy to `target`), or, when `effect` is set, killed just after the call that reported it.
struct StopPoint {
  const char* name;
  const char* target;
  const char* mode;
  const char* effect = nullptr;
};
void PrintTo(const StopPoint& point, std::ostream* out);

inline const StopPoint kBeforeTheCopies{"before_the_copies", "REVIEW.BVX", "kill-before"};
inline const StopPoint kReviewsCopied{"reviews_copied", "REVIEW.BVX", "kill-after"};
inline const StopPoint kReviewHalfCopied{"review_half_copied", "REVIEW.BVX", "kill-half"};
inline const StopPoint kIndexHalfCopied{"index_half_copied", "INDEX.BVX", "kill-half"};
inline const StopPoint kAllCopied{"all_copied", "TITLE.BVX", "kill-after"};
inline const StopPoint kLatestWritten{"latest_written", nullptr, nullptr, "write LATEST.BVX"};
inline const StopPoint kReviewTemporaryRemoved{"review_temporary_removed", nullptr, nullptr,
                                               "remove REVIEW.TMP"};

// Leaves `dir` as a run of the crash database stopped at `point` leaves it (use with
// ASSERT_NO_FATAL_FAILURE).
void stop_past_the_commit(const ScratchDir& dir, const StopPoint& point);

// One more review, as another program would append it: a record to each of the three files.
Files with_appended_review(Files files, std::string_view title);

}  // namespace zedero::testing
