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

// Keeps the data files as they are: the record goes, then the temporaries, each followed by a
// flush of the directory. A crash between leaves temporaries without a record, which every run
// removes by itself; the other order would leave a record without the temporaries it names,
// which a plain run can only refuse, and a person would be needed again.
void abandon(const data::CommitRecord& record, const std::string& record_name) {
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
  platform::remove(record_name);
  platform::sync_directory();
  for (const FileSetRow& row : kFileSet) {
    if (auto temporary = listing.find(row.temporary)) platform::remove(*temporary);
  }
  platform::sync_directory();
  platform::release_interrupts();
}

// The plan of the settlement, from a survey of the directory as the lister takes it: what it
// refuses is refused before anything is done. What the settlement then finds while it acts (a
// change since) is its own failure.
void refuse_as_planned(Settlement settlement) {
  Survey survey;
  try {
    survey = take_survey(true);
  } catch (const ReadError& error) {
    throw Failure{code::kDeviceIo, "read", "the directory", 0, error.reason};
  }
  const Plan plan = plan_settlement(survey);
  const std::optional<Plan::Settling>& planned =
      settlement == Settlement::kFinish ? plan.finish : plan.abandon;
  if (planned && planned->refused) throw *planned->refused;
}

}  // namespace

bool settle_interrupted_run(RunState& state, Settlement settlement, std::int64_t time_resolution) {
  state.step = step::kRecovery;
  auto name = platform::find_on_disk(data::kCommitRecord);
  if (!name) return false;
  auto status = platform::look_up(*name);
  if (!status || status->kind != platform::FileKind::kRegular) return false;
  // Abandoning only removes what the record names: whoever left it, that does only what its
  // maker could have done.
  auto record = read_commit_record(*name, settlement == Settlement::kAbandon);
  if (!record) return false;
  state.lock.require();
  refuse_as_planned(settlement);
  if (settlement == Settlement::kFinish) {
    finish_as_decided(state, *record, *name, time_resolution);
  } else {
    abandon(*record, *name);
  }
  return true;
}

}  // namespace zedero
