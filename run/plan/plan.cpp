#include "run/plan/plan.h"

#include <algorithm>

#include "data/fields.h"
#include "data/file_contents.h"
#include "data/file_layouts.h"
#include "data/text.h"
#include "platform/arguments.h"
#include "platform/file.h"
#include "run/plan/limits.h"
#include "run/plan/replacement_rules.h"
#include "run/plan/rewrite_writes.h"
#include "run/plan/title_order.h"

namespace zedero {
namespace {

// The temporary the record seals must be there and match it, or the copy has nothing to copy.
std::optional<Failure> check_temporary(const Survey& db, std::size_t i) {
  const FoundFile& temporary = db.temporaries[i];
  if (!temporary.exists || temporary.in_the_way()) {
    return unfinished::temporary_missing(temporary.name, db.data[i].name);
  }
  if (temporary.trouble) return temporary.trouble;
  if (!made_by_a_run(temporary.status.owner, db.makers)) {
    return unfinished::not_made_by_a_run(temporary.name, temporary.status.owner);
  }
  if (db.temporary_seals[i] != db.record->files[i].temporary) {
    return unfinished::temporary_differs(temporary.name);
  }
  return std::nullopt;
}

// A data file of a committed replacement as the survey found it; its temporary is opened only
// when a rule asks for its contents.
class SurveyedLook final : public RecordedLook {
 public:
  SurveyedLook(const Survey& db, std::size_t i, platform::File& data_file)
      : RecordedLook(RecordedDataFile(db.data[i].name, data_file,
                                      data::identity_of(db.data[i].status), db.record->files[i])),
        db_(db),
        i_(i) {}
  void check_temporary() override {
    if (auto problem = zedero::check_temporary(db_, i_)) throw *problem;
  }
  data::CopyState against_temporary() override {
    if (!temporary_.is_open()) {
      temporary_ = platform::File::open_for_reading(db_.temporaries[i_].name);
    }
    return file_.against(temporary_);
  }

 private:
  const Survey& db_;
  std::size_t i_;
  platform::File temporary_;
};

// The failure a copy command meets when there is no cp on the PATH it uses.
Failure cp_missing(const DataFile& row) {
  return Failure{code::kReplacement, "copy", std::string(row.temporary) + " to " + row.name, 0,
                 "cp not found (status 127)"};
}

// What the run decides for data file i of a committed replacement, or why it cannot finish it.
std::optional<Failure> judge(const Survey& db, std::size_t i, std::string& plan) {
  const FoundFile& data = db.data[i];
  if (!data.exists) return unfinished::missing(kFileSet[i].name);
  if (data.trouble) return data.trouble;
  try {
    platform::File data_file = platform::File::open_for_reading(data.name);
    SurveyedLook look(db, i, data_file);
    const bool untouched = look.untouched();
    const std::string copy = "the next run copies " + db.temporaries[i].name + " over it";
    if (judge_data_file(look) == FileAction::kKeep) {
      plan = "already replaced";
    } else {
      plan =
          untouched ? "as before the replacement; " + copy : "copied in part; " + copy + " again";
    }
  } catch (const Failure& failure) {
    return failure;
  }
  return std::nullopt;
}

// The latest list must be as it was, renumbered, or on the way between the two.
std::optional<Failure> judge_latest(const Survey& db, std::string& plan) {
  if (db.latest.trouble) return db.latest.trouble;
  try {
    switch (zedero::judge_latest(*db.record, db.latest.exists, db.latest.status.length,
                                 db.latest_start, db.latest.name)) {
      case LatestAction::kLeave:
        plan = "stays as it is";
        break;
      case LatestAction::kWrite:
        plan = "gets the renumbered entries";
        break;
      case LatestAction::kCreate:
        plan = "is created empty";
        break;
    }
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
    auto fields = data::split_fields(entry, data::kLatestFieldWidths);
    numbers.push_back(data::text_to_number(data::field_text(fields[1])));
  }
  return numbers;
}

// What ze-dero --finish and --abandon would do with a replacement the run cannot finish, by the
// rules they follow (run/plan/replacement_rules.h).
void foresee_settlements(const Survey& db, Plan& forecast) {
  const data::CommitRecord& record = *db.record;
  Plan::Settling finish{{},
                        "copies the temporaries over the data files that do not hold "
                        "them, renumbers the latest list, and removes the leftovers"};
  Plan::Settling abandon{{},
                         "keeps the data files as they are and removes the commit record "
                         "and the temporaries"};
  std::vector<std::pair<std::string, bool>> old_by_file;
  for (std::size_t i = 0; i < kFileCount && !(finish.refused && abandon.refused); ++i) {
    const FoundFile& data = db.data[i];
    if (!data.exists) {
      // --finish makes it anew from its temporary; --abandon has nothing to keep.
      if (!abandon.refused) abandon.refused = unfinished::missing(kFileSet[i].name);
      if (auto problem = check_temporary(db, i); problem && !finish.refused)
        finish.refused = problem;
      continue;
    }
    try {
      if (data.trouble) throw *data.trouble;
      platform::File data_file = platform::File::open_for_reading(data.name);
      SurveyedLook look(db, i, data_file);
      try {
        if (!finish.refused) judge_finish(look);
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
  forecast.finish = finish;
  forecast.abandon = abandon;
}

// Leftovers a run leaves alone as maybe another mount's run's, still at work.
std::optional<Failure> leftovers_in_use(const Survey& db) {
  if (db.lock_reaches_other_mounts) return std::nullopt;
  std::vector<platform::FileStatus> leftovers;
  std::vector<platform::FileStatus> data_files;
  if (db.commit.exists) leftovers.push_back(db.commit.status);
  for (const FoundFile& temporary : db.temporaries) {
    if (temporary.exists) leftovers.push_back(temporary.status);
  }
  for (const FoundFile& file : db.data) {
    if (file.exists) data_files.push_back(file.status);
  }
  return zedero::leftovers_in_use(leftovers, data_files, db.looked_at);
}

// Step 845.
void foresee_recovery(const Survey& db, Plan& forecast) {
  const FoundFile& commit = db.commit;
  // A regular file that cannot be read: the run cannot tell whether it was committed.
  if (commit.trouble && !commit.in_the_way()) {
    forecast.stop = Stop{step::kRecovery, *commit.trouble};
    return;
  }
  if (db.record) {
    // A record another user may have planted: only --abandon, which removes it, goes ahead.
    if (!made_by_a_run(commit.status.owner, db.makers)) {
      const Failure planted = unfinished::not_made_by_a_run(commit.name, commit.status.owner);
      forecast.stop = Stop{step::kRecovery, planted};
      foresee_settlements(db, forecast);
      if (!forecast.finish->refused) forecast.finish->refused = planted;
      return;
    }
    // Looked at as soon as the record is read, before anything is judged.
    if (db.open_files_hidden) {
      forecast.stop = Stop{step::kRecovery, *db.open_files_hidden};
      return;
    }
    for (std::size_t i = 0; i < kFileCount; ++i) {
      if (auto problem = judge(db, i, forecast.plans[i])) {
        forecast.stop = Stop{step::kRecovery, *problem};
        if (problem->code == code::kCannotFinish) foresee_settlements(db, forecast);
        return;
      }
    }
    if (auto problem = judge_latest(db, forecast.latest_plan)) {
      forecast.stop = Stop{step::kRecovery, *problem};
      if (problem->code == code::kCannotFinish) foresee_settlements(db, forecast);
      return;
    }
    const bool copies =
        std::any_of(forecast.plans.begin(), forecast.plans.end(),
                    [](const std::string& plan) { return plan != "already replaced"; });
    // The finishing opens every data file and the latest list for writing, then removes files.
    for (const FoundFile& file : db.data) {
      if (file.unwritable) {
        forecast.stop = Stop{step::kRecovery, *file.unwritable};
        return;
      }
    }
    if (db.latest.unwritable) {
      forecast.stop = Stop{step::kRecovery, *db.latest.unwritable};
      return;
    }
    if (copies && !db.cp_found) {
      forecast.stop = Stop{step::kRecovery, cp_missing(kFileSet[kCounting])};
      return;
    }
    forecast.recovery = Recovery::kFinishes;
    if (!(db.record->latest_existed && db.record->latest_after == db.record->latest_before)) {
      forecast.latest_after = recorded_latest_numbers(db.record->latest_after);
    }
    return;
  }
  bool stale = commit.exists && !commit.in_the_way();
  for (const FoundFile& temporary : db.temporaries) {
    stale = stale || (temporary.exists && !temporary.in_the_way());
  }
  if (stale) forecast.recovery = Recovery::kRemoves;
}

// What the rewrite meets at step 880, in its order: a file it may not write, the latest list that
// is no file, a directory it may not create files in.
std::optional<Failure> write_trouble(const Survey& db) {
  for (const FoundFile& file : db.data) {
    if (file.unwritable) return file.unwritable;
  }
  if (db.latest.trouble) return db.latest.trouble;
  if (db.latest.unwritable) return db.latest.unwritable;
  return db.directory_unwritable;
}

// The first write of the rewrite, its commit record included, that finds the disk full: at that
// write's own step.
std::optional<Stop> room_shortfall(const Survey& db, const SortTable& table, bool removes) {
  if (!db.room) return std::nullopt;
  const std::uint64_t block = db.room->block;
  std::uint64_t free = db.room->blocks;
  // What a run removes first is room again by the time it writes.
  if (removes) {
    for (const FoundFile* file :
         {&db.commit, &db.temporaries[0], &db.temporaries[1], &db.temporaries[2]}) {
      if (file->readable()) free += (file->status.length + block - 1) / block;
    }
  }
  std::vector<std::size_t> kept;
  std::size_t begin = 0;
  for (const std::size_t end : rewrite_batch_ends(table.old_numbers)) {
    kept.push_back(static_cast<std::size_t>(
        std::count_if(table.keys.begin() + static_cast<std::ptrdiff_t>(begin),
                      table.keys.begin() + static_cast<std::ptrdiff_t>(end),
                      [](const TitleKey& title) { return title[0] != data::kDeletionMark; })));
    begin = end;
  }
  std::vector<std::uint64_t> lengths;
  for (const FoundFile& file : db.data) lengths.push_back(file.status.length);
  const auto shortfall =
      first_write_without_room(kept, data::commit_record_length(lengths), free, block);
  if (!shortfall) return std::nullopt;
  return Stop{shortfall->step,
              Failure{code::kDiskFull, "write", shortfall->file, 0,
                      "about " + std::to_string(shortfall->needed) + " bytes are needed, " +
                          std::to_string(shortfall->free) + " are free"}};
}

// Whatever is in the way under any spelling blocks the commit.
bool blocks_the_commit(const FoundFile& commit) {
  return commit.in_the_way();
}

// Steps 850 to 881 of a run that found no replacement to finish.
void foresee_rewrite(const Survey& db, Plan& forecast) {
  const FoundFile& reviews = db.data[kCounting];
  if (!reviews.exists) return;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    if (db.data[i].trouble) {
      forecast.stop = Stop{kFileSet[i].open_step, *db.data[i].trouble};
      return;
    }
    if (i != kCounting) continue;
    if (auto failure = count_beyond_range(db.count, reviews.name)) {
      forecast.stop = Stop{kFileSet[i].open_step, *failure};
      return;
    }
    if (db.count == 0) return;
  }
  if (auto failure = too_many_reviews(db.count, kFileSet[kOrdering].name)) {
    forecast.stop = Stop{step::kSort, *failure};
    return;
  }

  // The run's own sort on the titles as it loads them.
  SortTable table;
  table.keys = *db.titles;
  for (std::uint64_t n = 1; n <= db.count; ++n) table.old_numbers.push_back(static_cast<int>(n));
  const bool in_order = !sort_titles(table);
  for (const TitleKey& title : *db.titles) {
    forecast.marked += title[0] == data::kDeletionMark ? 1U : 0U;
  }
  if (in_order) return;

  if (auto trouble = write_trouble(db)) {
    forecast.stop = Stop{step::kWriteTemporaries, *trouble};
    return;
  }
  for (const FoundFile& temporary : db.temporaries) {
    if (temporary.in_the_way()) {
      forecast.stop = Stop{step::kWriteTemporaries, *temporary.trouble};
      return;
    }
  }
  const std::optional<Stop> no_room =
      room_shortfall(db, table, forecast.recovery == Recovery::kRemoves);
  if (no_room && no_room->step != step::kReplace) {
    forecast.stop = no_room;
    return;
  }
  if (blocks_the_commit(db.commit)) {
    forecast.stop = Stop{step::kReplace, Failure{code::kInTheWay, "create", data::kCommitRecord, 0,
                                                 db.commit.name + " is in the way"}};
    return;
  }

  if (db.open_files_hidden) {
    forecast.stop = Stop{step::kReplace, *db.open_files_hidden};
    return;
  }
  if (no_room) {
    forecast.stop = no_room;
    return;
  }
  if (!db.cp_found) {
    forecast.stop = Stop{step::kReplace, cp_missing(kFileSet[kCounting])};
    return;
  }
  forecast.rewrites = true;
  forecast.new_numbers.assign(static_cast<std::size_t>(db.count) + 1, 0);
  int kept = 0;
  for (std::size_t p = 0; p < table.keys.size(); ++p) {
    if (table.keys[p][0] == data::kDeletionMark) continue;
    forecast.new_numbers[static_cast<std::size_t>(table.old_numbers[p])] = ++kept;
  }
  forecast.kept = static_cast<std::uint64_t>(kept);
  std::vector<long> after;
  for (long number : db.latest_numbers) {
    const bool names_review = number >= 1 && static_cast<std::uint64_t>(number) <= db.count;
    after.push_back(names_review ? forecast.new_numbers[static_cast<std::size_t>(number)] : number);
  }
  if (db.latest.exists) forecast.latest_after = after;
}

// What the files hold as the run takes it, whatever it does next.
void describe_files(const Survey& db, Plan& plan) {
  const FoundFile& reviews = db.data[kCounting];
  const std::size_t record_length = kFileSet[kCounting].record_length;
  if (!reviews.exists) {
    plan.no_reviews = NoReviews::kNoFile;
  } else if (reviews.readable() && reviews.status.length == 0) {
    plan.no_reviews = NoReviews::kDeletesEmpty;
  } else if (reviews.readable() && db.count == 0) {
    plan.no_reviews = NoReviews::kLeavesTooShort;
  }
  plan.tail = reviews.status.length % record_length;
  plan.tail_counts = db.count > reviews.status.length / record_length;
  const bool opens_all = reviews.readable() && db.count > 0 && count_in_range(db.count);
  plan.reads_records = opens_all;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    plan.created_empty[i] = opens_all && i != kCounting && !db.data[i].exists;
  }
  if (db.titles) {
    SortTable table{*db.titles, std::vector<int>(db.titles->size(), 0)};
    plan.titles_in_order = !sort_titles(table);
  }
  if (!db.record) return;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    if (db.temporaries[i].trouble) continue;
    plan.temporary_matches[i] = db.temporary_seals[i] == db.record->files[i].temporary;
  }
  plan.reviews_after_finish =
      data::round_to_whole(db.record->files[kCounting].temporary.length, record_length);
}

}  // namespace

Plan plan_next_run(const Survey& db) {
  Plan forecast;
  describe_files(db, forecast);
  // Step 0: the lock is taken before anything is looked at.
  if (db.lock_holder) {
    const platform::LockHolder& holder = *db.lock_holder;
    const bool copy = holder.copy_command;
    forecast.stop =
        Stop{step::kStart,
             Failure{code::kLocked, "lock", "the directory", 0,
                     "held by " +
                         (holder.command.empty() ? std::string("process")
                                                 : data::readable_text(holder.command)) +
                         " (pid " + std::to_string(holder.pid) + ")" +
                         (copy ? ", a copy command a stopped run left running: end it (" +
                                     platform::command_to_end(holder.pid) +
                                     ") and the next run finishes the replacement that run began"
                               : ", another run") +
                         "; nothing would be changed"},
             true};
    return forecast;
  }
  // What the first look at the names refuses stops the run before it reads anything.
  if (db.refusal) {
    forecast.stop = Stop{db.refusal->step, db.refusal->failure, true};
    return forecast;
  }
  if (auto in_use = leftovers_in_use(db)) {
    forecast.stop = Stop{step::kRecovery, *in_use, false};
    return forecast;
  }
  foresee_recovery(db, forecast);
  if (forecast.stop || forecast.recovery == Recovery::kFinishes) return forecast;
  foresee_rewrite(db, forecast);
  forecast.creates_latest = forecast.rewrites && !db.latest.exists;
  return forecast;
}

}  // namespace zedero
