#include "run/plan/plan.h"

#include <algorithm>

#include "data/fields.h"
#include "data/file_contents.h"
#include "data/file_layouts.h"
#include "data/text.h"
#include "platform/file_names.h"
#include "run/plan/leftovers_plan.h"
#include "run/plan/limits.h"
#include "run/plan/replacement_rules.h"
#include "run/plan/rewrite_writes.h"
#include "run/plan/title_order.h"

namespace zedero {
namespace {

// What first keeps the rewrite from writing: a data file or the latest list it may not write, one
// that is no file.
std::optional<Failure> write_trouble(const Survey& db) {
  for (const FoundFile& file : db.data) {
    if (file.unwritable) return file.unwritable;
  }
  if (db.latest.trouble) return db.latest.trouble;
  return db.latest.unwritable;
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
                      [](const TitleKey& title) { return !marked_for_deletion(title); })));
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

// What the run makes of a review file that holds no review.
NoReviews no_reviews_of(const Survey& db) {
  const FoundFile& reviews = db.data[kCounting];
  if (!reviews.exists) return NoReviews::kNoFile;
  if (reviews.readable() && reviews.status.length == 0) return NoReviews::kDeletesEmpty;
  if (reviews.readable() && db.count == 0) return NoReviews::kLeavesTooShort;
  return NoReviews::kNo;
}

// Steps 850 to 860: whether the run gets as far as sorting; where it stops, else.
bool plan_opening(const Survey& db, Plan& plan) {
  const FoundFile& reviews = db.data[kCounting];
  if (!reviews.exists) return false;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    if (db.data[i].trouble) {
      plan.stop = Stop{kFileSet[i].open_step, *db.data[i].trouble};
      return false;
    }
    if (i != kCounting) continue;
    if (auto failure = count_beyond_range(db.count, reviews.name)) {
      plan.stop = Stop{kFileSet[i].open_step, *failure};
      return false;
    }
    if (db.count == 0) return false;
  }
  if (auto failure = too_many_reviews(db.count, kFileSet[kOrdering].name)) {
    plan.stop = Stop{step::kSort, *failure};
    return false;
  }
  return true;
}

// Steps 880 and 881 up to the first copy: where the rewrite and the commit stop, in their order.
// What is in the way of a temporary is met before the directory's refusal to create it, since the
// rewrite creates nothing where something is; what keeps the copies from being carried out, before
// the commit record is written. `removes`: the run first removes what an earlier run left.
std::optional<Stop> rewrite_stop(const Survey& db, const SortTable& table, bool removes) {
  if (auto trouble = write_trouble(db)) return Stop{step::kWriteTemporaries, *trouble};
  for (const FoundFile& temporary : db.temporaries) {
    if (temporary.in_the_way()) return Stop{step::kWriteTemporaries, *temporary.trouble};
  }
  if (db.directory_unwritable) return Stop{step::kWriteTemporaries, *db.directory_unwritable};
  const std::optional<Stop> no_room = room_shortfall(db, table, removes);
  if (no_room && no_room->step != step::kReplace) return no_room;
  // Whatever is in the way under any spelling blocks the commit.
  if (db.commit.in_the_way()) {
    return Stop{step::kReplace, platform::in_the_way(data::kCommitRecord, db.commit.name)};
  }
  if (db.open_files_hidden) return Stop{step::kReplace, *db.open_files_hidden};
  if (!db.cp_path) return Stop{step::kReplace, cp_missing(kFileSet[kCounting])};
  return no_room;
}

// The numbers the rewrite gives the `count` reviews in `table`, sorted.
void number_reviews(std::uint64_t count, const SortTable& table, Plan& plan) {
  plan.new_numbers.assign(static_cast<std::size_t>(count) + 1, 0);
  int kept = 0;
  for (std::size_t p = 0; p < table.keys.size(); ++p) {
    if (marked_for_deletion(table.keys[p])) continue;
    plan.new_numbers[static_cast<std::size_t>(table.old_numbers[p])] = ++kept;
  }
  plan.kept = static_cast<std::uint64_t>(kept);
}

// The numbers the rewrite gives the reviews in `table`, sorted, and the latest list's after it.
void plan_numbers(const Survey& db, const SortTable& table, Plan& plan) {
  plan.rewrites = true;
  plan.copies = true;
  number_reviews(db.count, table, plan);
  std::vector<long> after;
  for (long number : db.latest_numbers) {
    after.push_back(renumbered(plan.new_numbers, number).value_or(number));
  }
  if (db.latest.exists) plan.latest_after = after;
}

// The titles as the run sorts them when it loads them, each with its old number, sorted once for
// both the description and the rewrite.
struct SortedTitles {
  SortTable table;
  bool in_order = true;
};

std::optional<SortedTitles> sort_once(const Survey& db) {
  if (!db.titles) return std::nullopt;
  SortedTitles sorted;
  sorted.table.keys = *db.titles;
  for (std::size_t n = 1; n <= db.titles->size(); ++n) {
    sorted.table.old_numbers.push_back(static_cast<int>(n));
  }
  sorted.in_order = !sort_titles(sorted.table);
  return sorted;
}

// Steps 850 to 881 of a run that found no replacement to finish.
void plan_rewrite(const Survey& db, const std::optional<SortedTitles>& sorted, Plan& plan) {
  if (!plan_opening(db, plan)) return;
  for (const TitleKey& title : *db.titles) plan.marked += marked_for_deletion(title) ? 1U : 0U;
  if (sorted->in_order) return;
  plan.stop = rewrite_stop(db, sorted->table, plan.recovery == Recovery::kRemoves);
  if (!plan.stop) plan_numbers(db, sorted->table, plan);
}

// What the files hold as the run takes it, whatever it does next.
void describe_files(const Survey& db, const std::optional<SortedTitles>& sorted, Plan& plan) {
  const FoundFile& reviews = db.data[kCounting];
  const std::size_t record_length = kFileSet[kCounting].record_length;
  plan.no_reviews = no_reviews_of(db);
  plan.tail = reviews.status.length % record_length;
  plan.tail_counts = db.count > reviews.status.length / record_length;
  const bool opens_all = reviews.readable() && db.count > 0 && data::count_in_range(db.count);
  plan.reads_records = opens_all;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    plan.created_empty[i] = opens_all && i != kCounting && !db.data[i].exists;
    const std::uint64_t whole = db.data[i].status.length / kFileSet[i].record_length;
    if (opens_all && i != kCounting && db.data[i].readable() && whole < db.count) {
      plan.whole_records[i] = whole;
    }
  }
  for (const FoundFile* file :
       {&db.commit, &db.temporaries[0], &db.temporaries[1], &db.temporaries[2]}) {
    if (file->in_the_way()) plan.in_the_way.push_back(file->name);
  }
  if (sorted) plan.titles_in_order = sorted->in_order;
  if (!db.record) return;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    if (db.temporaries[i].trouble) continue;
    plan.temporary_matches[i] = db.temporary_seals[i] == db.record->files[i].temporary;
  }
  plan.reviews_after_finish =
      data::round_to_whole(db.record->files[kCounting].temporary.length, record_length);
}

}  // namespace

Plan plan_file_set_opening(const Survey& db) {
  Plan plan;
  plan.no_reviews = no_reviews_of(db);
  if (!plan_opening(db, plan)) return plan;
  std::optional<SortedTitles> sorted = sort_once(db);
  plan.titles_in_order = sorted->in_order;
  if (sorted->in_order) return plan;
  number_reviews(db.count, sorted->table, plan);
  plan.order = std::move(sorted->table);
  return plan;
}

std::optional<Stop> plan_rewrite_stop(const Survey& db, const SortTable& order) {
  return rewrite_stop(db, order, false);
}

std::optional<int> renumbered(const std::vector<int>& new_numbers, long number) {
  if (new_numbers.empty() || !data::names_review(number, new_numbers.size() - 1)) {
    return std::nullopt;
  }
  return new_numbers[static_cast<std::size_t>(number)];
}

Stop cannot_overwrite(const std::string& refusal) {
  return Stop{step::kReplace,
              Failure{code::kReplacement, "overwrite", "the data files", 0,
                      "this medium cannot overwrite a file (" + refusal +
                          "); nothing changed: copy the directory to a disk that can, and "
                          "sort it there"}};
}

void plan_medium(const Survey& db, Plan& plan) {
  if (plan.medium_matters && !plan.stop && db.overwrite_refused) {
    plan.stop = cannot_overwrite(*db.overwrite_refused);
  }
}

Plan plan_next_run(const Survey& db) {
  Plan forecast;
  const std::optional<SortedTitles> sorted = sort_once(db);
  describe_files(db, sorted, forecast);
  // Step 0: the lock is taken before anything is looked at.
  if (db.lock_holder) {
    forecast.stop = Stop{step::kStart, platform::lock_held(db.lock_holder), true};
    return forecast;
  }
  // What the first look at the names refuses stops the run before it reads anything.
  if (db.refusal) {
    forecast.stop = Stop{db.refusal->step, db.refusal->failure, true};
    return forecast;
  }
  plan_recovery(db, forecast);
  if (forecast.stop || forecast.recovery == Recovery::kFinishes) return forecast;
  plan_rewrite(db, sorted, forecast);
  forecast.creates_latest = forecast.rewrites && !db.latest.exists;
  forecast.medium_matters = forecast.rewrites && !forecast.stop;
  return forecast;
}

}  // namespace zedero
