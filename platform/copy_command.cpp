// The copy command as every system runs it: several at once, each bounded, each judged.
#include "platform/copy_command.h"

#include <utility>

namespace zedero::platform {
namespace {

constexpr std::size_t kLongestMessage = 200;

// The slowest medium a database is likely to sit on (an old memory stick, a share over a slow
// line) still writes 256 KiB a second; the start of the command takes milliseconds (cmd.exe under
// wine a fraction of a second). A copy command still running a minute beyond the time such a
// medium needs for the file is stuck, not slow.
constexpr auto kCopyBase = std::chrono::seconds(60);
constexpr std::uint64_t kSlowBytesPerSecond = 256 * 1024;

std::string failure_text(int status, bool by_signal, const std::string& message) {
  const std::string command = kCopyCommandName;
  // The shell's own words for these say no more than ours.
  if (!by_signal && status == 127) return command + " not found (status 127)";
  if (!by_signal && status == 126) return command + " cannot be run (status 126)";
  const std::string text = by_signal
                               ? command + " was killed by signal " + std::to_string(status - 128)
                               : command + " failed with status " + std::to_string(status);
  return message.empty() ? text : text + ": " + message;
}

// Still running at its bound. A command that has not touched its target by then never began
// the copy (under wine a cmd.exe now and then stays stuck before it runs at all); either way it
// was stopped, and the next run judges the file as it finds it.
std::string overrun_text(std::chrono::milliseconds bound, bool begun) {
  const std::string seconds =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count());
  const std::string command = kCopyCommandName;
  if (!begun) {
    return command + " had not begun the copy after " + seconds +
           " s: the file was untouched; it was stopped";
  }
  return command + " was still running after " + seconds +
         " s, far longer than the copy takes; it was stopped";
}

std::optional<Failure> judged(const CopyJob& job, const CopyOutcome& outcome) {
  const std::string what = job.from_name + " to " + job.to_name;
  if (outcome.killed) {
    return Failure{code::kReplacement, "copy", what, 0, overrun_text(outcome.bound, outcome.begun)};
  }
  if (outcome.close_failure) {
    Failure failure = *outcome.close_failure;
    failure.code = code::kReplacement;
    return failure;
  }
  if (outcome.status != 0) {
    return Failure{code::kReplacement, "copy", what, 0,
                   failure_text(outcome.status, outcome.by_signal, outcome.first_line)};
  }
  // Both systems describe a copy alike, so that both record the same effect.
  observe(EffectKind::kCommand, "exec cp '" + job.from_name + "' '" + job.to_name + "'");
  return std::nullopt;
}

}  // namespace

Failure copy_command_not_found(const std::string& from, const std::string& to) {
  return Failure{code::kReplacement, "copy", from + " to " + to, 0, failure_text(127, false, "")};
}

void FirstLine::take(const char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count && !done_; ++i) {
    if (bytes[i] == '\n' || bytes[i] == '\r') {
      done_ = !line_.empty() || bytes[i] == '\n';
    } else if (line_.size() < kLongestMessage) {
      line_ += bytes[i];
    }
  }
}

std::chrono::milliseconds copy_bound(std::uint64_t bytes) {
  if (const std::optional<std::chrono::milliseconds> set = copy_time_limit()) return *set;
  return std::chrono::milliseconds(kCopyBase) +
         std::chrono::milliseconds(bytes * 1000 / kSlowBytesPerSecond);
}

std::vector<std::string> path_entries(std::string_view path, char separator) {
  std::vector<std::string> entries;
  while (true) {
    const std::size_t end = path.find(separator);
    entries.emplace_back(path.substr(0, end));
    if (end == std::string_view::npos) return entries;
    path.remove_prefix(end + 1);
  }
}

std::vector<std::optional<Failure>> copy_files(const std::vector<CopyJob>& jobs,
                                               const DirectoryLock& lock) {
  std::vector<RunningCopy> started;
  std::optional<Failure> stopped;
  // PATH is judged once for all the copies. Judging it again before each would catch nothing
  // more: the walk judges who may write each directory and cp, and a verdict it gives can be
  // undone only by root or the user (only they may change, move or open up a directory that
  // nobody else may write, or one of theirs in a sticky one), whom the rule trusts in any case.
  const CopyStart start = copy_start();
  // Each command starts right after its own last look, none waits for another: the window in
  // which a write by another program goes unseen stays one command's start for each file.
  for (const CopyJob& job : jobs) {
    try {
      started.push_back(
          start_copy(job, start, lock.handle_, lock.record_handle_, copy_bound(copy_length(job))));
    } catch (const Failure& failure) {
      stopped = failure;
      break;
    }
  }
  std::vector<CopyCommand*> commands;
  for (const RunningCopy& command : started) commands.push_back(command.get());
  wait_for_copies(commands);
  std::vector<std::optional<Failure>> outcomes;
  for (std::size_t i = 0; i < started.size(); ++i) {
    outcomes.push_back(judged(jobs[i], outcome_of(*started[i])));
  }
  if (stopped) outcomes.push_back(std::move(stopped));
  return outcomes;
}

void copy_file(int from_fd, const std::string& from_name, int to_fd, const std::string& to_name,
               const DirectoryLock& lock, const std::function<void()>& last_look) {
  for (std::optional<Failure>& outcome :
       copy_files({{from_fd, from_name, to_fd, to_name, last_look}}, lock)) {
    if (outcome) throw *outcome;
  }
}

}  // namespace zedero::platform
