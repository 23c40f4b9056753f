#include "errors/error_trap.h"

#include <new>
#include <optional>

#include "data/file_layouts.h"
#include "errors/error_log.h"
#include "errors/exit_status.h"
#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/system_calls.h"

namespace zedero {
namespace {

// Runs one action of the trap; the first failure among them is kept for the report.
template <typename Action>
void attempt(std::optional<Failure>& first_failure, Action action) {
  try {
    action();
  } catch (const Failure& failure) {
    if (!first_failure) first_failure = failure;
  } catch (const std::bad_alloc&) {
    if (!first_failure) first_failure = out_of_memory();
  }
}

}  // namespace

std::string failure_line(const Failure& failure, int step, const std::string& note, bool logged,
                         const std::string& settling) {
  std::string line = "ze-dero: error " + std::to_string(failure.code) + " at step " +
                     std::to_string(step) + ": " + note + failure.description();
  if (logged) line += std::string(" (see ") + data::kErrorLog + ")";
  line += "\n";
  // The one failure that running again does not mend says what a person is to do.
  if (failure.code == code::kCannotFinish) {
    const std::string keep =
        std::string("ze-dero: keep ") + data::kCommitRecord + " and the .TMP files; ";
    const std::string see = "see " + std::string(platform::recovery_documentation()) + "\n";
    if (settling.empty()) {
      line += keep +
              "settle it with ze-dero --finish or --abandon (ze-dero-list says what each does); " +
              see;
    } else {
      // The command refused is not offered again.
      const std::string other = settling == "--finish" ? "--abandon" : "--finish";
      line += keep + settling + " was refused: settle it with ze-dero " + other +
              " (ze-dero-list says whether it can) or restore your backup; " + see;
    }
  }
  return line;
}

std::vector<std::string> Leftovers::to_remove() const {
  switch (phase) {
    case Phase::kWriting:
      return temporaries;
    case Phase::kCommitted: {
      // Gone first: temporaries without a record are harmless.
      std::vector<std::string> names = {record};
      names.insert(names.end(), temporaries.begin(), temporaries.end());
      return names;
    }
    case Phase::kNone:
    case Phase::kCopying:
    case Phase::kCleaningUp:
      break;
  }
  return {};
}

std::string Leftovers::note(const Failure& failure) const {
  // Another program's change stops the run for good: the log must not say to run again.
  const bool finished_by_the_next_run = phase == Phase::kCopying || phase == Phase::kCleaningUp;
  if (!finished_by_the_next_run || failure.code == code::kCannotFinish) return "";
  return "unfinished, run ze-dero again: ";
}

int enter_error_trap(const Failure& failure, int step, data::OpenFiles& files,
                     const Leftovers& leftovers) {
  platform::ignore_interrupts();

  // The log's failure and the clean-up's are told apart: each leaves something else behind.
  std::optional<Failure> log_failure;
  std::optional<Failure> cleanup_failure;
  files.abandon_all();
  const std::string note = leftovers.note(failure);
  const bool log_is_ours = failure.code != code::kLocked;
  auto write_log = [&] {
    write_error_log(failure.code, step, note + failure.description(), leftovers.log_audience);
  };
  if (log_is_ours) attempt(log_failure, write_log);
  for (const std::string& name : leftovers.to_remove()) {
    attempt(cleanup_failure, [&] {
      platform::remove(name);
      platform::sync_directory();
    });
  }
  // The temporaries that filled the disk are gone now: the room they took may hold the log.
  if (log_failure && log_failure->code == code::kDiskFull) {
    log_failure.reset();
    attempt(log_failure, write_log);
  }
  attempt(cleanup_failure, [&] {
    files.close_all();
    platform::clear_screen();
  });

  platform::write_error_output(
      failure_line(failure, step, note, log_is_ours && !log_failure, leftovers.settling));
  if (log_failure) {
    platform::write_error_output(std::string("ze-dero: the failure could not be recorded in ") +
                                 data::kErrorLog + ": " + log_failure->reason() + "\n");
  }
  if (cleanup_failure) {
    platform::write_error_output(
        "ze-dero: and then the clean-up failed: " + cleanup_failure->description() + "\n");
  }
  return log_failure || cleanup_failure ? exit_status::kTrouble : exit_status::kFailure;
}

}  // namespace zedero
