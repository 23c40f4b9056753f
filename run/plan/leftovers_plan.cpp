#include "run/plan/leftovers_plan.h"

#include <algorithm>

#include "data/fields.h"
#include "data/file_contents.h"
#include "data/file_layouts.h"
#include "run/plan/replacement_rules.h"

namespace zedero {
namespace {

// The temporary the record seals must be there and match it, or the copy has nothing to copy.
std::optional<Failure> check_temporary(const Survey& db, std::size_t i) {
  const FoundFile& temporary = db.temporaries[i];
  auto owner = [&] {
    if (temporary.trouble) throw *temporary.trouble;
    return temporary.status.owner;
  };
  auto matches = [&] { return db.temporary_seals[i] == db.record->files[i].temporary; };
  const TemporaryFound found{temporary.name, temporary.exists && !temporary.in_the_way(), owner,
                             matches};
  try {
    judge_temporary(found, db.data[i].name, db.makers);
  } catch (const Failure& failure) {
    return failure;
  }
  return std::nullopt;
}

// A data file of a committed replacement as the survey found it: the plan reads nothing.
class SurveyedLook final : public DataFileLook {
 public:
  SurveyedLook(const Survey& db, std::size_t i) : db_(db), i_(i), facts_(*db.recorded[i]) {}
  const std::string& name() const override { return db_.data[i_].name; }
  bool untouched() override {
    return data::identity_of(db_.data[i_].status) == db_.record->files[i_].before;
  }
  bool holds_new() override { return facts_.holds_new.get(); }
  bool holds_old() override { return facts_.holds_old.get(); }
  void check_temporary() override {
    if (auto problem = zedero::check_temporary(db_, i_)) throw *problem;
  }
  data::CopyState against_temporary() override { return facts_.against.get(); }

 private:
  const Survey& db_;
  std::size_t i_;
  const RecordedFacts& facts_;
};

// What the run decides for data file i of a committed replacement, or why it cannot finish it.
std::optional<Failure> judge(const Survey& db, std::size_t i, Plan::Finishing& finishing) {
  const FoundFile& data = db.data[i];
  if (!data.exists) return unfinished::missing(kFileSet[i].name);
  if (data.trouble) return data.trouble;
  // The finishing opens it for writing before it judges it.
  if (data.unwritable) return data.unwritable;
  try {
    SurveyedLook look(db, i);
    finishing.untouched = look.untouched() && look.holds_old();
    finishing.action = judge_data_file(look);
  } catch (const Failure& failure) {
    return failure;
  }
  return std::nullopt;
}

// The latest list must be as it was, renumbered, or on the way between the two.
std::optional<Failure> judge_latest(const Survey& db, LatestAction& action) {
  if (db.latest.trouble) return db.latest.trouble;
  if (db.latest.unwritable) return db.latest.unwritable;
  try {
    action = zedero::judge_latest(*db.record, db.latest.exists, db.latest.status.length,
                                  db.latest_start, db.latest.name);
  } catch (const Failure& failure) {
    return failure;
  }
  return std::nullopt;
}

// The numbers a committed replacement puts into the latest list.
std::vector<long> recorded_latest_numbers(const std::string& entries) {
  std::vector<long> numbers;
  for (std::size_t at = 0; at < entries.size(); at += data::kLatestEntryLength) {
    std::string entry = entries.substr(at, data::kLatestEntryLength);
    entry.resize(data::kLatestEntryLength, ' ');
    numbers.push_back(data::latest_entry_number(entry));
  }
  return numbers;
}

// What ze-dero --finish and --abandon would do with a replacement the run cannot finish, by the
// rules they follow (run/plan/replacement_rules.h).
void plan_settlements(const Survey& db, Plan& forecast) {
  const data::CommitRecord& record = *db.record;
  Plan::Settling finish;
  Plan::Settling abandon;
  std::vector<std::pair<std::string, bool>> old_by_file;
  for (std::size_t i = 0; i < kFileCount && !(finish.refused && abandon.refused); ++i) {
    const FoundFile& data = db.data[i];
    if (!data.exists) {
      // --finish makes it anew from its temporary; --abandon has nothing to keep.
      finish.actions[i] = FileAction::kCopy;
      if (!abandon.refused) abandon.refused = unfinished::missing(kFileSet[i].name);
      if (auto problem = check_temporary(db, i); problem && !finish.refused)
        finish.refused = problem;
      continue;
    }
    try {
      if (data.trouble) throw *data.trouble;
      SurveyedLook look(db, i);
      try {
        if (!finish.refused) finish.actions[i] = judge_finish(look);
      } catch (const Failure& failure) {
        finish.refused = failure;
      }
      if (!abandon.refused) old_by_file.emplace_back(data.name, judge_abandon(look));
    } catch (const Failure& failure) {
      if (!abandon.refused) abandon.refused = failure;
      // What judge_abandon refuses is --abandon's alone.
      if (!finish.refused && failure.code != code::kCannotFinish) {
        finish.refused = failure;
      }
    }
  }
  if (!abandon.refused) {
    try {
      judge_abandoned_set(
          old_by_file,
          latest_renumbered(record, db.latest.readable() ? &db.latest_start : nullptr));
    } catch (const Failure& failure) {
      abandon.refused = failure;
    }
  }
  // A record another user may have planted: --finish would write what it says into files that
  // user may not write; --abandon only removes what it names, and goes ahead.
  if (!made_by_a_run(db.commit.status.owner, db.makers)) {
    finish.refused = unfinished::not_made_by_a_run(db.commit.name, db.commit.status.owner);
  }
  abandon.removes.push_back(db.commit.name);
  for (const FoundFile& temporary : db.temporaries) {
    if (temporary.exists) abandon.removes.push_back(temporary.name);
  }
  forecast.finish = finish;
  forecast.abandon = abandon;
}

// The next run finds a whole commit record: what it finishes, or where it stops.
void plan_committed(const Survey& db, Plan& plan) {
  const FoundFile& commit = db.commit;
  // A record another user may have planted: only --abandon, which removes it, goes ahead.
  if (!made_by_a_run(commit.status.owner, db.makers)) {
    plan.stop =
        Stop{step::kRecovery, unfinished::not_made_by_a_run(commit.name, commit.status.owner)};
    plan_settlements(db, plan);
    return;
  }
  // Looked at as soon as the record is read, before anything is judged.
  if (db.open_files_hidden) {
    plan.stop = Stop{step::kRecovery, *db.open_files_hidden};
    return;
  }
  std::optional<Failure> problem;
  for (std::size_t i = 0; i < kFileCount && !problem; ++i)
    problem = judge(db, i, plan.finishing[i]);
  if (!problem) problem = judge_latest(db, plan.latest_finishing);
  const bool copies =
      std::any_of(plan.finishing.begin(), plan.finishing.end(),
                  [](const auto& file) { return file.action == FileAction::kCopy; });
  if (!problem && copies && !db.cp_path) problem = cp_missing(kFileSet[kCounting]);
  if (problem) {
    plan.stop = Stop{step::kRecovery, *problem};
    if (problem->code == code::kCannotFinish) plan_settlements(db, plan);
    return;
  }
  plan.recovery = Recovery::kFinishes;
  plan.copies = copies;
  if (!(db.record->latest_existed && db.record->latest_after == db.record->latest_before)) {
    plan.latest_after = recorded_latest_numbers(db.record->latest_after);
  }
}

}  // namespace

Failure cp_missing(const FileSetRow& row) {
  return platform::copy_command_not_found(row.temporary, row.name);
}

std::optional<Failure> leftovers_in_use(const Survey& db) {
  if (db.lock_reaches_other_mounts) return std::nullopt;
  return zedero::leftovers_in_use(db.leftover_statuses.leftovers, db.leftover_statuses.data_files,
                                  db.looked_at);
}

Plan plan_settlement(const Survey& db) {
  Plan plan;
  if (db.record) plan_settlements(db, plan);
  return plan;
}

void plan_recovery(const Survey& db, Plan& plan) {
  if (auto in_use = leftovers_in_use(db)) {
    plan.stop = Stop{step::kRecovery, *in_use, false};
    return;
  }
  const FoundFile& commit = db.commit;
  // A regular file that cannot be read: the run cannot tell whether it was committed.
  if (commit.trouble && !commit.in_the_way()) {
    plan.stop = Stop{step::kRecovery, *commit.trouble};
    return;
  }
  if (db.record) {
    plan_committed(db, plan);
    return;
  }
  // Whatever is no regular file is left for the rewrite to refuse.
  if (commit.exists && !commit.in_the_way()) plan.stale.push_back(commit.name);
  for (const FoundFile& temporary : db.temporaries) {
    if (temporary.exists && !temporary.in_the_way()) plan.stale.push_back(temporary.name);
  }
  if (!plan.stale.empty()) plan.recovery = Recovery::kRemoves;
}

}  // namespace zedero
