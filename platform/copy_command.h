// What the copy command is on every system, written once: the bound on its time, the words of
// its failures, its first line of error output, PATH's entries, and the starting of several
// copies at once. Each system's file (command_posix.cpp, command_windows.cpp) starts, waits for
// and stops its own commands; nothing above the platform needs this.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"
#include "platform/system_calls.h"

namespace zedero::platform {

// The first line of what a command wrote on its error output, at most 200 bytes of it, without a
// carriage return; the rest is read and dropped.
class FirstLine {
 public:
  void take(const char* bytes, std::size_t count);
  const std::string& text() const { return line_; }

 private:
  std::string line_;
  bool done_ = false;
};

// How long a copy of `bytes` may take before its command counts as stuck (see copy_bound in
// copy_command.cpp); the seam's limit when a test sets one.
std::chrono::milliseconds copy_bound(std::uint64_t bytes);

// The entries of a search path, in order, empty ones kept.
std::vector<std::string> path_entries(std::string_view path, char separator);

// How a copy command ended, as the system that ran it tells.
struct CopyOutcome {
  int status = 0;                        // its exit status
  bool by_signal = false;                // a signal ended it; `status` is 128 + the signal
  bool killed = false;                   // still running at its bound, and stopped
  std::chrono::milliseconds bound{};     // that bound
  bool begun = true;                     // the target no longer as it was before the start
  std::string first_line;                // of its error output
  std::optional<Failure> close_failure;  // our end of its error output failed to close
};

// One copy command of this system, started and not yet judged.
class CopyCommand;
struct StopCopy {
  // One still running is killed with what it started and waited for: no command outlives the
  // run's interest in it unseen, unless the run itself is killed.
  void operator()(CopyCommand* command) const noexcept;
};
using RunningCopy = std::unique_ptr<CopyCommand, StopCopy>;

// What every copy command of one copy_files call starts with, worked out once, before the first
// job's last look, so that it lies in no file's window between its look and its command: on
// POSIX our environment with PATH judged (command_path_posix.cpp); nothing on Windows.
struct CopyStart {
  std::vector<std::string> environment;  // "NAME=value" each
};
// Defined by each system.
CopyStart copy_start();

// Defined by each system. Starts the command of `job` as `start` says: the seam asked,
// `job.last_look` run just before the start, the directory lock `lock_handle` inherited, and
// `record_lock_handle` too when not -1 (POSIX: the record lock a network share carries to its
// server); stopped at `bound` after its start. Throws the failure of the look as it is, and a
// start that failed as a failed copy (90).
RunningCopy start_copy(const CopyJob& job, const CopyStart& start, int lock_handle,
                       int record_lock_handle, std::chrono::milliseconds bound);
// The length of the file `job` copies, looked at without the seam.
std::uint64_t copy_length(const CopyJob& job);
// Waits until every command has ended, reading their error output meanwhile; one still running
// at its bound is stopped.
void wait_for_copies(const std::vector<CopyCommand*>& commands);
CopyOutcome outcome_of(const CopyCommand& command);

// The name of the copy command in failures: "cp", or "copy" (cmd.exe's).
extern const char* const kCopyCommandName;

}  // namespace zedero::platform
