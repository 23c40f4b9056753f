#include "run/act/settlement.h"

#include <string>
#include <utility>
#include <vector>

#include "data/file_contents.h"
#include "data/file_layouts.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/interrupts.h"
#include "run/act/commit.h"
#include "run/act/replacement.h"
#include "run/plan/leftovers_plan.h"
#include "run/survey/survey.h"

namespace zedero {
namespace {

// Whether the latest list is what the replacement makes of it.
bool latest_renumbered(const data::CommitRecord& record, const platform::Listing& listing) {
  // A renumbering that changes nothing needs no look at the list.
  if (record.latest_existed && record.latest_after == record.latest_before) return true;
  auto name = listing.find(data::kLatestFile);
  if (!name) return zedero::latest_renumbered(record, nullptr);
  platform::File latest = platform::File::open_for_reading(*name);
  const std::string start = data::read_start(latest, data::kLatestRegion);
  return zedero::latest_renumbered(record, &start);
}

// Keeps the data files as they are: the record goes, then the temporaries (`removes`, as
// planned), each followed by a flush of the directory. A crash between leaves temporaries without
// a record, which every run removes by itself; the other order would leave a record without the
// temporaries it names, which a plain run can only refuse, and a person would be needed again.
// The data files are judged once more while acting: a change since the plan's look refuses.
void abandon(const data::CommitRecord& record, const std::vector<std::string>& removes) {
  platform::hold_interrupts();
  const platform::Listing listing;
  std::vector<std::pair<std::string, bool>> old_by_file;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    auto name = listing.find(kFileSet[i].name);
    if (!name) throw unfinished::missing(kFileSet[i].name);
    platform::File data_file = platform::File::open_for_reading(*name);
    RecordedDataFile look(*name, data_file, data::identity_of(data_file), record.files[i]);
    old_by_file.emplace_back(*name, judge_abandon(look));
  }
  judge_abandoned_set(old_by_file, latest_renumbered(record, listing));
  platform::remove(removes.front());
  platform::sync_directory();
  for (std::size_t k = 1; k < removes.size(); ++k) platform::remove(removes[k]);
  platform::sync_directory();
  platform::release_interrupts();
}

}  // namespace

bool settle_interrupted_run(RunState& state, Settlement settlement, std::int64_t time_resolution) {
  state.step = step::kRecovery;
  const Survey survey = take_survey(true);
  if (!survey.record) {
    // A record that cannot be read may have been committed: nothing can be settled or left.
    if (survey.commit.trouble && !survey.commit.in_the_way()) throw *survey.commit.trouble;
    return false;
  }
  state.lock.require();
  // The settlement is the plan's, over that survey: what it refuses is refused before anything is
  // done, and what it does is what the lister foretells.
  const Plan plan = plan_settlement(survey);
  const Plan::Settling& planned = settlement == Settlement::kFinish ? *plan.finish : *plan.abandon;
  if (planned.refused) throw *planned.refused;
  if (settlement == Settlement::kFinish) {
    finish_as_decided(state, *survey.record, survey.commit.name, time_resolution, planned.actions);
  } else {
    abandon(*survey.record, planned.removes);
  }
  return true;
}

}  // namespace zedero
