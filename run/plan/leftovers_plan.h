// What the next run does with what an earlier run left (step 845), planned from the survey: a
// committed replacement finished, file by file, or the failure that refuses it, and what
// --finish and --abandon would do then; a run stopped before its commit point cleared away.
#pragma once

#include <optional>

#include "platform/failure.h"
#include "run/plan/plan.h"
#include "run/survey/file_set.h"
#include "run/survey/survey.h"

namespace zedero {

// Step 845 into `plan`: leftovers that may be in use, else its stop, its recovery, the
// finishing of each file, the settlements. The run carries out what this decides.
void plan_recovery(const Survey& db, Plan& plan);

// What ze-dero --finish and --abandon do with the committed replacement the survey found, or the
// failure that refuses each (Plan::finish, Plan::abandon); nothing without a whole record.
Plan plan_settlement(const Survey& db);

// Leftovers a run leaves alone as maybe another mount's run's, still at work.
std::optional<Failure> leftovers_in_use(const Survey& db);

// The failure a copy command meets when there is no cp on the PATH it uses.
Failure cp_missing(const FileSetRow& row);

}  // namespace zedero
