#include "errors/error_trap.h"

#include <new>
#include <optional>

#include "errors/error_log.h"
#include "platform/interrupts.h"
#include "platform/system_calls.h"
#include "run/latest_renumbering.h"
#include "run/run_driver.h"

namespace zedero {
namespace {

constexpr char kKeptNote[] = "NEW FILES KEPT IN *.TMP; ";

// Runs one action of the trap; the first failure among them is kept for the console report.
template <typename Action>
void attempt(std::optional<Failure>& first_failure, Action action) {
  try {
    action();
  } catch (const Failure& failure) {
    if (!first_failure) first_failure = failure;
  } catch (const std::bad_alloc&) {
    if (!first_failure) first_failure = Failure{code::kOutOfMemory, "out of memory"};
  }
}

}  // namespace

int enter_error_trap(RunState& state, const Failure& failure) {
  const int failed_step = state.step;
  state.trap_entered = true;
  state.step = 5000;
  platform::ignore_interrupts();

  // Every action is tried even when one before it failed: a full disk must not be left fuller.
  std::optional<Failure> trap_failure;
  state.files.abandon_all();
  std::string description = failure.description;
  if (state.keep_temporaries) description = kKeptNote + description;
  attempt(trap_failure, [&] { write_error_log(failure.code, failed_step, description); });
  if (!state.keep_temporaries) {
    // Before the copies the data files are as they were, and so must the latest list be again;
    // after the verified copies there is nothing to put back.
    attempt(trap_failure, [&] { restore_latest_list(state); });
    for (const std::string& temporary : state.created_temporaries) {
      attempt(trap_failure, [&] { platform::remove(temporary); });
    }
    state.created_temporaries.clear();
  }
  attempt(trap_failure, [&] { end_run(state); });

  if (!trap_failure) return kExitFailureLogged;
  platform::write_error_output(
      "ze-dero: " + error_message(failure.code, failed_step) + " (" + description +
      ") could not be handled: " + error_message(trap_failure->code, 5000) + " (" +
      trap_failure->description + ")\n");
  return kExitTrapFailed;
}

}  // namespace zedero
