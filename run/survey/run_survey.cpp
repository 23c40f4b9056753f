#include "run/survey/run_survey.h"

#include <algorithm>
#include <vector>

#include "data/file_contents.h"
#include "data/file_layouts.h"
#include "data/text.h"
#include "platform/file_names.h"

namespace zedero {
namespace {

// Data file i, opened as the run uses it (created empty when missing, but for the review file,
// whose absence means there is no database): what it is and who may use it, and its contents
// when its times could not tell a later change. What goes wrong stays with the file.
void look_at_data_file(std::size_t i, const platform::Listing& listing, data::OpenFiles& files,
                       RunSurvey& survey) {
  const FileSetRow& row = kFileSet[i];
  FoundFile& found = survey.db.data[i];
  OpenedSet& opened = survey.opened;
  found.name = row.name;
  try {
    found.exists = listing.find(row.name).has_value();
    if (!found.exists && i == kCounting) return;
    data::RecordFile& file =
        files.open_or_create(row.name, row.record_length, opened.database_audience, listing);
    found.name = file.name();
    opened.files[i] = &file;
    // The time before the look: a file modified since then is one its times may hide.
    found.looked_at = platform::clock_now();
    found.status = file.status();
    opened.seen[i] = data::identity_of(found.status);
    opened.audiences[i] = file.audience(found.status);
    if (!data::times_tell_changes(opened.seen[i], found.looked_at, opened.time_resolution)) {
      opened.held[i] = file.pages();
    }
  } catch (const Failure& failure) {
    found.trouble = failure;
  }
}

// Step 860: every title of the file that gives the order, through the handle its look opened, as
// the plan takes them (Survey::titles).
void load_titles(RunSurvey& survey) {
  data::RecordFile& file = *survey.opened.files[kOrdering];
  std::vector<TitleKey> titles;
  titles.reserve(static_cast<std::size_t>(data::kMaximumReviews));
  for (std::int16_t n = 1; n <= survey.opened.record_count; ++n) {
    file.read(static_cast<std::uint64_t>(n));
    TitleKey& key = titles.emplace_back();
    std::copy(file.buffer().begin(), file.buffer().end(), key.begin());
  }
  survey.db.titles = std::move(titles);
}

// `name` where the run creates a file of its own: anything there, under any spelling, is in the
// way, and what it is is said when it is no regular file.
FoundFile look_where_created(const platform::Listing& listing, const char* name) {
  FoundFile found;
  found.name = name;
  const std::optional<std::string> on_disk = listing.find(name);
  if (!on_disk) return found;
  found.name = *on_disk;
  found.exists = true;
  try {
    const auto entry = platform::look_up(*on_disk);
    found.trouble = platform::in_the_way(platform::upper_case_name(name), *on_disk,
                                         entry ? std::optional(entry->kind) : std::nullopt);
  } catch (const Failure& failure) {
    found.trouble = failure;
  }
  return found;
}

// Whether the existing file `found` may be written, as the open for writing would find.
void look_at_writing(FoundFile& found) {
  if (!found.exists) return;
  try {
    platform::check_may_write(found.name);
  } catch (const Failure& failure) {
    found.unwritable = failure;
  }
}

}  // namespace

RunSurvey survey_file_set(int& step, data::OpenFiles& files, std::int64_t time_resolution) {
  step = kFileSet[kCounting].open_step;
  RunSurvey survey;
  survey.opened.time_resolution = time_resolution;
  const platform::Listing& listing = survey.listing;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const FileSetRow& row = kFileSet[i];
    step = row.open_step;
    look_at_data_file(i, listing, files, survey);
    const FoundFile& found = survey.db.data[i];
    if (found.trouble || (!found.exists && i == kCounting)) return survey;
    if (i != kCounting) continue;
    // The files the run creates are no more open than the reviews.
    survey.opened.database_audience = survey.opened.audiences[i];
    survey.db.count = data::round_to_whole(found.status.length, row.record_length);
    if (survey.db.count == 0 || !data::count_in_range(survey.db.count)) return survey;
    survey.opened.record_count = static_cast<std::int16_t>(survey.db.count);
  }
  if (survey.db.count > static_cast<std::uint64_t>(data::kMaximumReviews)) return survey;
  step = step::kSort;
  load_titles(survey);
  return survey;
}

void survey_rewrite(RunSurvey& survey) {
  Survey& db = survey.db;
  const platform::Listing& listing = survey.listing;
  // First, since a look here that fails is the run's failure at once, before any of those the
  // plan puts at a later step.
  db.open_files_hidden = platform::why_copies_cannot_see_open_files();
  // By the names on disk, as the rewrite's open for writing would take them; one the run created
  // empty since the directory was read, by the name it was created under.
  for (std::size_t i = 0; i < kFileCount; ++i) {
    FoundFile file;
    file.name = listing.find(kFileSet[i].name).value_or(survey.opened.files[i]->name());
    file.exists = true;
    look_at_writing(file);
    db.data[i].unwritable = file.unwritable;
  }
  db.latest.name = listing.find(data::kLatestFile).value_or(data::kLatestFile);
  db.latest.exists = listing.find(data::kLatestFile).has_value();
  look_at_writing(db.latest);
  for (std::size_t i = 0; i < kFileCount; ++i) {
    db.temporaries[i] = look_where_created(listing, kFileSet[i].temporary);
  }
  db.commit = look_where_created(listing, data::kCommitRecord);
  db.cp_path = platform::copy_command_path().cp;
}

}  // namespace zedero
