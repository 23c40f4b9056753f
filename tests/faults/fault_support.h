// What the fault tests share: quiet in-process runs, and the judgement of which of the allowed
// end states a run left the directory in.
#pragma once

#include <string>

#include "tests/support/database.h"
#include "tests/support/scratch.h"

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
  kComplete,        // (a) exactly the clean run's files, exit 0
  kBefore,          // (b) data files and LATEST.BVX as they were, no temporary, failure logged
  kDuring,          // (c) the three temporaries hold the new file set, the log says they were kept
  kCompleteLogged,  // the replacement was complete when the failure came: the clean run's files
                    // plus the log, no temporary (a failure deleting the spent temporaries, or a
                    // signal held during the replacement)
  kOutside,         // none of these: a fault of the program
};
const char* state_name(EndState state);

// What the error log says, decoded.
struct LogRecord {
  int code = -1;
  int step = -1;
  std::string description;  // trailing spaces removed
};
// Decodes record 1 of a 128-byte ZE-DERO.ERR; nothing when it is missing or malformed.
std::optional<LogRecord> read_log(const Files& files);

struct Judgement {
  EndState state = EndState::kOutside;
  std::string why;  // for kOutside: what is wrong
  std::optional<LogRecord> log;
};

// `original` is the directory before the run, `clean` what a run without faults leaves.
Judgement judge(const Files& original, const Files& clean, const Files& after, int exit_status);

// The temporaries present in `files`, under whatever case.
std::vector<std::string> temporaries_in(const Files& files);

}  // namespace zedero::testing
