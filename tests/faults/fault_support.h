// What the fault tests share: quiet in-process runs, and the judgement of which of the allowed
// end states a run left the directory in.
#pragma once

#include <map>
#include <string>

#include "tests/platform/fault_injector.h"
#include "tests/support/database.h"
#include "tests/support/scratch.h"
#include "tests/support/trace.h"

namespace zedero::testing {

struct QuietRun {
  int exit_status = -1;
  std::string errors;           // what the run wrote to standard error
  long leaked_descriptors = 0;  // open after the run that were not before it
};

// run_in_process with standard output sent to /dev/null and standard error captured.
QuietRun run_quietly(const ScratchDir& dir);

// The states a run may end in.
enum class EndState {
  kComplete,  // exactly the clean run's files, exit 0
  // Data files and LATEST.BVX as they were, no temporary and no commit record of this run, the
  // failure logged (stale temporaries of an earlier run may be gone).
  kBefore,
  // The replacement was committed and not finished: the commit record and the temporaries are
  // there (the temporaries may be gone once every data file holds its new contents), the log
  // says to run again, and one plain run then leaves exactly the clean run's files.
  kCommittedUnfinished,
  // The replacement was complete when the failure came: the clean run's files plus the log (a
  // failure flushing the directory after the record went, a signal held during the replacement).
  kCompleteLogged,
  kOutside,  // none of these: a fault of the program
};
const char* state_name(EndState state);

// How the plain run that finishes a committed replacement is made.
enum class FollowUp { kInProcess, kBinary };

struct Judgement {
  EndState state = EndState::kOutside;
  std::string why;  // for kOutside: what is wrong
  std::optional<LogRecord> log;
  Files after;  // the directory as the judged run left it, before any follow-up
};

// Judges what the run left in `dir`. `original` is the directory before the run, `clean` what a
// run without faults leaves. For a committed replacement the judge makes the plain run that must
// finish it (in process with the fault plan cleared, or with the binary) and checks its result:
// `dir` then holds what that run left.
Judgement judge(const Files& original, const Files& clean, const ScratchDir& dir, int exit_status,
                FollowUp follow_up = FollowUp::kInProcess);

// For a run that ended any way at all (a trap that failed too): whether the database is safe,
// that is, one plain run leaves exactly the clean run's files. Makes that run in `dir`. Empty when
// it is safe, else what is wrong.
std::string not_recoverable(const Files& original, const Files& clean, const ScratchDir& dir);

// The calls of a clean run in process on `original`, each with its recorded effects, so that a
// test can pick a call by what it does to which file. Clears the fault plan.
std::vector<TracedCall> traced_clean_run(const Files& original);
// The same for a run in process on `dir` as it stands, which must end with exit 0.
std::vector<TracedCall> traced_run_in(const ScratchDir& dir);

// The temporaries present in `files`, under whatever case.
std::vector<std::string> temporaries_in(const Files& files);

// A share's server (Samba, as Linux's cifs shows it), which sets a file's last write time itself a
// while after a write, when a handle is closed or flushed: each file of `dir` whose contents
// changed since the call before gets a new modification time two calls later. at_call() from a
// call hook; with set_times_from_a_server(true), for the run's times to be taken as such.
class ShareServer {
 public:
  explicit ShareServer(const ScratchDir& dir);
  void at_call();
  // How many times it set a file's time.
  long retimed() const { return retimed_; }

 private:
  const ScratchDir& dir_;
  Files seen_;
  std::map<std::string, long> due_;  // a file's name, and the call its time is set at
  long calls_ = 0;
  long retimed_ = 0;
};

// Whether standard error is the one line of the logged failure `log`.
std::string unlike_failure_line(const std::string& errors, const LogRecord& log);

}  // namespace zedero::testing
