// The plan of the next ze-dero run, computed from a survey of its directory alone: where it stops
// and why, what it does with an interrupted replacement, and how it renumbers. Every rule is the
// run's own, asked here (run/plan/replacement_rules.h, limits.h, title_order.h, rewrite_writes.h);
// nothing here changes a file, and the lister renders this value without a rule of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/steps.h"
#include "platform/failure.h"
#include "run/plan/replacement_rules.h"
#include "run/plan/title_order.h"
#include "run/survey/file_set.h"
#include "run/survey/survey.h"

namespace zedero {

// The failure the next run ends with.
struct Stop {
  int step = step::kStart;
  Failure failure;
  // The run stops before it reads any file: at the lock or at its first look at the names.
  bool before_looking = false;
};

enum class Recovery {
  kNothing,   // nothing is left from an earlier run
  kRemoves,   // a run stopped before its commit point: its files go
  kFinishes,  // a committed replacement is finished
};

// What the next run makes of REVIEW.BVX when it holds no review.
enum class NoReviews {
  kNo,              // it holds reviews
  kNoFile,          // there is none: the run changes nothing
  kDeletesEmpty,    // no bytes at all: the run deletes it
  kLeavesTooShort,  // less than half a record: the run leaves it alone
};

struct Plan {
  std::optional<Stop> stop;
  NoReviews no_reviews = NoReviews::kNo;
  // Bytes after the last whole review, and whether the run counts them as one more review.
  std::uint64_t tail = 0;
  bool tail_counts = false;
  // The run opens the file set and reads the count's records of each file.
  bool reads_records = false;
  // Each data file the run creates empty because it is missing, its records read as blank.
  std::array<bool, kFileCount> created_empty{};
  // INDEX.BVX or TITLE.BVX, read by the run, holding fewer whole records than the count: how many
  // it holds; the rest are read as blank.
  std::array<std::optional<std::uint64_t>, kFileCount> whole_records{};
  // The titles as they stand, in order or not, when they can be read.
  std::optional<bool> titles_in_order;
  // From plan_file_set_opening only: the titles sorted, each with its old number, when they are
  // out of order; the order the rewrite writes.
  std::optional<SortTable> order;
  // Under a commit record: whether each temporary is the one the record seals.
  std::array<std::optional<bool>, kFileCount> temporary_matches{};
  // The reviews a finished replacement leaves.
  std::uint64_t reviews_after_finish = 0;
  Recovery recovery = Recovery::kNothing;
  // For Recovery::kRemoves: the names that go, a record cut short first, then each temporary.
  std::vector<std::string> stale;
  // Where the run would create its own files, the entries that are no regular file, the commit
  // record's first: the run leaves them, and a rewrite refuses them (code 58).
  std::vector<std::string> in_the_way;
  // In a committed replacement that can be finished: what happens to each data file and to the
  // latest list.
  struct Finishing {
    FileAction action = FileAction::kCopy;
    bool untouched = false;  // as it was before the replacement
  };
  std::array<Finishing, kFileCount> finishing{};
  LatestAction latest_finishing = LatestAction::kLeave;
  bool rewrites = false;        // the temporaries are written and replace the data files
  bool copies = false;  // the run starts the copy command: the rewrite, or a finishing that copies
  bool creates_latest = false;  // the rewrite creates an empty latest list, there being none
  // The run creates files here, so what the medium keeps of a new file is worth learning
  // (look_at_medium) and telling.
  bool medium_matters = false;
  // By record number (index 0 unused): the number the rewrite gives the review, 0 when dropped.
  std::vector<int> new_numbers;
  std::uint64_t marked = 0;
  std::uint64_t kept = 0;
  // The number each latest entry holds after the run, when the run changes the list.
  std::optional<std::vector<long>> latest_after;
  // When the next run cannot finish a committed replacement (code 94): what ze-dero --finish and
  // ze-dero --abandon would do, or the failure that refuses each.
  struct Settling {
    std::optional<Failure> refused;
    // --finish: what is done with each data file; one that is missing is made anew (kCopy).
    std::array<FileAction, kFileCount> actions{};
    // --abandon: the names removed, in this order: the commit record, then each temporary found.
    std::vector<std::string> removes;
  };
  std::optional<Settling> finish;
  std::optional<Settling> abandon;
};

Plan plan_next_run(const Survey& db);

// Steps 850 to 870 alone, for the run's survey of its data files (run/survey/run_survey.h):
// where opening and loading them stops, what the run makes of a review file without reviews, and
// the titles in their new order when they are out of order (Plan::order) with the numbers the
// rewrite gives them (Plan::new_numbers, Plan::kept). The same rules as plan_next_run's.
Plan plan_file_set_opening(const Survey& db);

// Steps 880 and 881 for a run that rewrites, from its survey of what keeps the rewrite from being
// written or put in place (run/survey/run_survey.h survey_rewrite): where it stops, by the rules
// plan_next_run applies. A stop at 880 comes before anything is written; one at 881 once the
// temporaries are written, before the commit record is, so that a disk that runs out of room
// while they are written (which the run's survey does not ask) stops the run first, as foretold.
std::optional<Stop> plan_rewrite_stop(const Survey& db, const SortTable& order);

// The number a latest entry naming review `number` holds after the rewrite that gives the reviews
// `new_numbers` (Plan::new_numbers): its new record number, 0 when it is dropped. Nothing when no
// review has that number: the entry stays as it is.
std::optional<int> renumbered(const std::vector<int>& new_numbers, long number);

// A medium that cannot overwrite a file in place (`refusal`: why, platform::overwrite_refused)
// would fail every copy over a data file after the commit, and may leave the file it cut broken:
// the rewrite stops just before its commit, nothing changed.
Stop cannot_overwrite(const std::string& refusal);
// What the medium, once the survey has looked at it (look_at_medium, where the plan's
// medium_matters says so), does to the plan: a rewrite on one that cannot overwrite stops.
void plan_medium(const Survey& db, Plan& plan);

}  // namespace zedero
