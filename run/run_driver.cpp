#include "run/run_driver.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "data/file_layouts.h"
#include "data/text.h"
#include "errors/error_trap.h"
#include "errors/exit_status.h"
#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/file_names.h"
#include "platform/interrupts.h"
#include "platform/system_calls.h"
#include "run/act/file_set_rewrite.h"
#include "run/act/replacement.h"
#include "run/act/settlement.h"
#include "run/plan/plan.h"
#include "run/survey/first_look.h"
#include "run/survey/run_survey.h"

namespace zedero {
namespace {

constexpr char kUsage[] =
    "usage: ze-dero [DIRECTORY]\n"
    "       ze-dero --finish [DIRECTORY]\n"
    "       ze-dero --abandon [DIRECTORY]\n";
constexpr char kHelp[] =
    "Puts the review database in DIRECTORY (default: the current one) into title order:\n"
    "REVIEW.BVX, INDEX.BVX and TITLE.BVX are written again sorted by title, without the\n"
    "reviews whose title starts with a comma, and LATEST.BVX is renumbered to match. When the\n"
    "titles are in order nothing is written. A failure is recorded in ZE-DERO.ERR; a run that\n"
    "was stopped is finished by the next one; ze-dero-list shows a database.\n"
    "\n"
    "When an interrupted replacement cannot be finished because another program changed the\n"
    "files (code 94), settle it with one of:\n"
    "  --finish   copy the new files over the data files whatever they hold now, and renumber\n"
    "             the latest list as the interrupted run would have\n"
    "  --abandon  keep the data files as they are and remove the new files\n"
    "\n";
constexpr char kVersion[] = "ze-dero " ZE_DERO_VERSION "\n";

void show_centred(int row, std::string_view text, int columns) {
  const int length = static_cast<int>(text.size());
  platform::move_cursor(row, std::max(1, (columns - length) / 2 + 1));
  platform::print_line(text);
}

// Two lines centred on the screen: on 80 columns and 25 rows, row 8 from column 29 and row 10
// from column 28 for a sort's second line.
void show_opening_screen(std::string_view second_line) {
  platform::clear_screen();
  const platform::ScreenSize size = platform::screen_size();
  const int first_row = std::max(1, size.rows / 2 - 4);
  show_centred(first_row, "Brastovelin Sort Program", size.columns);
  show_centred(first_row + 2, second_line, size.columns);
}

// What the run refuses before reading anything (run/survey/first_look.h), at the step of the file.
void check_names(RunState& state) {
  if (std::optional<Refusal> refusal = first_look()) {
    state.step = refusal->step;
    throw refusal->failure;
  }
}

// What the run goes on to rewrite: its data files as opened, their titles in the new order and
// the numbers the rewrite gives them, by old record number, and where the plan says the rewrite
// stops, if it does.
struct Opened {
  OpenedSet files;
  SortTable order;
  std::vector<int> new_numbers;
  std::optional<Stop> stop;
};

// Steps 850 to 875: the run's survey of its data files, planned and acted on, and for a rewrite
// the survey of what keeps it from being written or put in place, planned. Nothing when the run
// ends there: no reviews, or the titles in order.
std::optional<Opened> open_and_sort(RunState& state, std::int64_t time_resolution) {
  RunSurvey survey = survey_file_set(state.step, state.files, time_resolution);
  state.leftovers.log_audience = survey.opened.database_audience;
  Plan plan = plan_file_set_opening(survey.db);
  if (plan.stop) {
    state.step = plan.stop->step;
    throw plan.stop->failure;
  }
  if (plan.no_reviews != NoReviews::kNo) {
    state.files.close_all();
    // Only a file with no bytes at all is deleted: shorter bytes may matter to someone.
    if (plan.no_reviews == NoReviews::kDeletesEmpty) {
      platform::remove(survey.db.data[kCounting].name);
    }
    return std::nullopt;
  }
  state.step = step::kSortEnd;
  if (!plan.order) return std::nullopt;
  state.step = step::kDecide;
  survey_rewrite(survey);
  std::optional<Stop> stop = plan_rewrite_stop(survey.db, *plan.order);
  return Opened{survey.opened, std::move(*plan.order), std::move(plan.new_numbers),
                std::move(stop)};
}

// What the run was asked to do.
enum class Task { kSort, kFinish, kAbandon };

// What a run that ended normally has to tell.
struct Outcome {
  bool finished_interrupted = false;  // it began by finishing an interrupted run's replacement
  std::optional<Settlement> settled;  // it settled a replacement as a person decided
};

// ze-dero --finish and --abandon: the settlement and nothing else. With nothing to settle, nothing
// is written, the log included: the last failure it holds is what the person is settling.
std::optional<Settlement> settle(RunState& state, Task task, std::int64_t time_resolution) {
  const Settlement settlement = task == Task::kFinish ? Settlement::kFinish : Settlement::kAbandon;
  state.leftovers.settling = task == Task::kFinish ? "--finish" : "--abandon";
  if (!settle_interrupted_run(state, settlement, time_resolution)) return std::nullopt;
  return settlement;
}

// The second line says what the run was asked to do: a settlement sorts nothing. It is shown
// before the directory is looked at, so "nothing to settle" comes after the line of the task.
std::string_view opening_line(Task task) {
  switch (task) {
    case Task::kFinish:
      return "Finishing the interrupted replacement, please wait";
    case Task::kAbandon:
      return "Abandoning the interrupted replacement, please wait";
    case Task::kSort:
      break;
  }
  return "Sorting files, please wait";
}

Outcome main_sequence(RunState& state, Task task) {
  show_opening_screen(opening_line(task));
  state.lock = platform::lock_directory(data::kReviewFile);
  const std::int64_t time_resolution = platform::time_resolution();
  check_names(state);
  Outcome outcome;
  if (task != Task::kSort) {
    outcome.settled = settle(state, task, time_resolution);
    return outcome;
  }
  outcome.finished_interrupted = recover_interrupted_run(state, time_resolution);
  std::optional<Opened> opened = open_and_sort(state, time_resolution);
  if (!opened) return outcome;
  // What the plan says stops the rewrite before it writes, nothing written yet; what stops it
  // before its commit, once the temporaries are written.
  std::optional<Failure> before_commit;
  if (opened->stop && opened->stop->step != step::kReplace) {
    state.step = opened->stop->step;
    throw opened->stop->failure;
  }
  if (opened->stop) before_commit = opened->stop->failure;
  const Rewritten rewritten = write_temporaries(state, opened->files, std::move(opened->order));
  replace_data_files(state, opened->files, rewritten, opened->new_numbers, before_commit);
  return outcome;
}

// Step 890: closes every open file and clears the screen.
void end_run(RunState& state) {
  state.step = step::kEnd;
  state.files.close_all();
  platform::clear_screen();
}

int run(RunState& state, Task task) {
  Outcome outcome;
  try {
    platform::install_interrupt_handlers();
    state.leftovers.log_audience = platform::usual_audience();
    outcome = main_sequence(state, task);
    end_run(state);
  } catch (const Failure& failure) {
    return enter_error_trap(failure, state.step, state.files, state.leftovers);
  } catch (const std::bad_alloc&) {
    return enter_error_trap(out_of_memory(), state.step, state.files, state.leftovers);
  }
  if (outcome.finished_interrupted) {
    platform::write_error_output("ze-dero: finished the replacement an interrupted run began\n");
  }
  if (task != Task::kSort && !outcome.settled) {
    platform::write_error_output(std::string("ze-dero: nothing to settle: no commit record (") +
                                 data::kCommitRecord + "); nothing changed\n");
    return exit_status::kFailure;
  }
  if (outcome.settled == Settlement::kFinish) {
    platform::write_error_output("ze-dero: finished the interrupted replacement as decided\n");
  } else if (outcome.settled == Settlement::kAbandon) {
    platform::write_error_output(
        "ze-dero: abandoned the interrupted replacement; the data files are as they were\n");
  }
  return exit_status::kNormal;
}

int usage_error(const std::string& complaint) {
  platform::write_error_output("ze-dero: " + complaint +
                               "\nTry 'ze-dero --help' for more information.\n");
  return exit_status::kTrouble;
}

// What was asked for is the output itself, so a write that fails is a failure (standard output
// on a full disk, say).
int answer(const std::string& text) {
  try {
    platform::write_output(text);
  } catch (const Failure& failure) {
    platform::write_error_output("ze-dero: " + failure.description() + "\n");
    return exit_status::kFailure;
  }
  return exit_status::kNormal;
}

}  // namespace

int run_program(const std::vector<std::string>& arguments) {
  std::optional<std::string> directory;
  Task task = Task::kSort;
  bool options_end = false;
  for (const std::string& argument : arguments) {
    if (!options_end && (argument == "--finish" || argument == "--abandon")) {
      const Task asked = argument == "--finish" ? Task::kFinish : Task::kAbandon;
      if (task != Task::kSort && task != asked) {
        return usage_error("--finish and --abandon exclude each other");
      }
      task = asked;
      continue;
    }
    if (!options_end && platform::asks_for_help(argument)) {
      return answer(std::string(kUsage) + kHelp + "See " + std::string(platform::documentation()) +
                    ".\n");
    }
    if (!options_end && argument == "--version") return answer(kVersion);
    if (!options_end && argument == "--") {
      options_end = true;
    } else if (!options_end && argument.size() > 1 && argument.front() == '-') {
      return usage_error("unknown option " + argument);
    } else if (directory) {
      return usage_error("more than one directory given");
    } else if (argument.empty()) {
      // Taken as no name at all, it would sort the current directory unasked.
      return usage_error("the directory name is empty");
    } else {
      directory = argument;
    }
  }
  try {
    platform::open_standard_descriptors();
  } catch (const Failure& failure) {
    platform::write_error_output("ze-dero: " + failure.description() + "\n");
    return exit_status::kTrouble;
  }
  if (directory) {
    try {
      platform::change_directory(*directory);
    } catch (const Failure& failure) {
      platform::write_error_output("ze-dero: " + failure.description() + "\n");
      return exit_status::kTrouble;
    }
  }

  RunState state;
  platform::reset_interrupts();
  return run(state, task);
}

}  // namespace zedero
