#include "tools/ze_dero_list/listing.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "data/checksum.h"
#include "data/commit_record.h"
#include "data/fields.h"
#include "data/file_contents.h"
#include "data/file_layouts.h"
#include "data/record_file.h"
#include "data/text.h"
#include "errors/steps.h"
#include "platform/failure.h"
#include "platform/file_names.h"
#include "platform/system_calls.h"
#include "run/file_set.h"
#include "run/replacement.h"
#include "run/title_sort.h"

namespace zedero::listing {
namespace {

constexpr std::size_t kLatestEntries = static_cast<std::size_t>(data::kLatestEntries);
constexpr std::uint64_t kMaximumRecordCount = static_cast<std::uint64_t>(data::kMaximumRecordCount);
constexpr std::uint64_t kMaximumReviews =
    static_cast<std::uint64_t>(data::LayoutParameters::maximum_reviews);

// ---- Reading: what is on disk, each file on its own ------------------------------------------

// One name of the database as found in the directory.
struct FoundFile {
  std::string name;  // as found on disk; the program's own name when there is none
  bool exists = false;
  platform::FileStatus status;     // when it could be opened
  std::optional<Failure> trouble;  // what keeps it from being read

  bool readable() const { return exists && !trouble; }
  // A name the run leaves alone where it would create a file: not a regular file.
  bool in_the_way() const { return trouble && trouble->code == code::kInTheWay; }
};

// Everything the listing and the forecast need, read once.
struct Database {
  std::array<FoundFile, kFileCount> data;  // in the order of kFileSet
  std::array<FoundFile, kFileCount> temporaries;
  FoundFile latest;
  FoundFile log;
  FoundFile commit;
  std::uint64_t count = 0;  // the record count as the run takes it
  // Titles by record number, as the run loads them; none when TITLE.BVX cannot be read or the
  // count is beyond what a run holds.
  std::optional<std::vector<TitleKey>> titles;
  std::uint64_t latest_entries = 0;  // all of them, a partial last one included
  std::vector<long> latest_numbers;  // of the entries the run looks at
  std::string latest_start;          // the bytes of those entries, as a run compares them
  std::string log_message;
  std::string log_description;
  std::optional<Failure> two_names;          // two entries for one name or one file, or a link
  std::optional<data::CommitRecord> record;  // a whole, intact commit record for this file set
  // Only when there is a commit record: what each file holds, to hold against it.
  std::array<std::optional<data::Seal>, kFileCount> data_seals;
  std::array<std::optional<data::Seal>, kFileCount> temporary_seals;
};

// The file matching `name`, and whatever `read` takes from it, opened for reading only. What goes
// wrong with this one file stays with it, for its line of the listing; only a directory that
// cannot be scanned ends the listing. `as_entry`: the name is one the run creates, and anything
// but a regular file there (a link included) is in its way.
template <typename Read>
FoundFile look_at(const platform::Listing& listing, const char* name, std::size_t record_length,
                  bool as_entry, Read read) {
  FoundFile found;
  found.name = name;
  std::optional<std::string> on_disk;
  try {
    on_disk = listing.find(name);
  } catch (const Failure& failure) {
    found.exists = true;
    found.trouble = failure;
    return found;
  }
  if (!on_disk) return found;
  found.name = *on_disk;
  found.exists = true;
  try {
    if (as_entry) {
      auto entry = platform::look_up(*on_disk);
      if (entry && entry->kind != platform::FileKind::kRegular) {
        found.trouble =
            Failure{code::kInTheWay, "create", platform::upper_case_name(name), 0,
                    *on_disk + " is in the way (" + platform::kind_name(entry->kind) + ")"};
        return found;
      }
    }
    data::RecordFile file(platform::File(platform::open_for_reading(*on_disk), *on_disk),
                          record_length, false);
    found.status = file.status();
    if (found.status.kind != platform::FileKind::kRegular) {
      // As the run refuses it, before reading a byte: a FIFO would never end.
      found.trouble = Failure{
          code::kPathAccess, "open", *on_disk, 0,
          std::string("not a regular file (") + platform::kind_name(found.status.kind) + ")"};
      return found;
    }
    read(file, found.status);
    file.close();
  } catch (const Failure& failure) {
    found.trouble = failure;
  }
  return found;
}

void read_nothing(data::RecordFile&, const platform::FileStatus&) {}

std::string record_text(data::RecordFile& file, std::uint64_t n) {
  file.read(n);
  auto buffer = file.buffer();
  return std::string(buffer.begin(), buffer.end());
}

data::Seal seal_of(const std::string& name) {
  platform::File file = platform::File::open_for_reading(name);
  return data::seal_of(file);
}

// Runs `what` on a file already found readable; a failure makes it unreadable after all.
template <typename What>
void keep_trouble(FoundFile& file, What what) {
  if (!file.readable()) return;
  try {
    what();
  } catch (const Failure& failure) {
    file.trouble = failure;
  }
}

// What the run would hold the commit record against: every data file and temporary, sealed.
void seal_files(Database& db) {
  for (std::size_t i = 0; i < kFileCount; ++i) {
    FoundFile& data = db.data[i];
    FoundFile& temporary = db.temporaries[i];
    keep_trouble(data, [&] { db.data_seals[i] = seal_of(data.name); });
    keep_trouble(temporary, [&] { db.temporary_seals[i] = seal_of(temporary.name); });
  }
}

// The directory as it is now; one that cannot be read ends the listing.
platform::Listing directory_listing() {
  try {
    return platform::Listing();
  } catch (const Failure& failure) {
    throw ReadError{std::string(), failure.reason()};
  }
}

Database read_database() {
  Database db;
  const platform::Listing listing = directory_listing();
  // The names a run checks before anything else, as it checks them.
  try {
    platform::check_names(names_the_run_uses());
  } catch (const Failure& failure) {
    if (failure.code != code::kAmbiguousName && failure.code != code::kPathAccess) {
      throw ReadError{std::string(), failure.reason()};
    }
    db.two_names = failure;
  }
  // One byte more than a record can be: a longer file is no record.
  const auto record_length = static_cast<std::size_t>(data::kLongestCommitRecord + 1);
  db.commit = look_at(listing, data::kCommitRecord, record_length, true,
                      [&](data::RecordFile& file, const platform::FileStatus& status) {
                        if (status.length >= record_length) return;
                        std::string bytes = record_text(file, 1);
                        bytes.resize(static_cast<std::size_t>(
                            std::min<std::uint64_t>(bytes.size(), status.length)));
                        auto record = data::decode(bytes);
                        if (record && record->files.size() == kFileCount) {
                          db.record = std::move(record);
                        }
                      });

  for (std::size_t i = 0; i < kFileCount; ++i) {
    const DataFile& row = kFileSet[i];
    db.temporaries[i] = look_at(listing, row.temporary, row.record_length, true, read_nothing);
    if (i == kReviews) {
      db.data[i] =
          look_at(listing, row.name, row.record_length, false, [&](auto&, const auto& status) {
            db.count = data::round_to_whole(status.length, row.record_length);
          });
    } else if (i == kTitles) {
      // A missing review file counts as none.
      const bool loadable = !db.data[kReviews].trouble && db.count <= kMaximumRecordCount;
      db.data[i] =
          look_at(listing, row.name, row.record_length, false, [&](data::RecordFile& file, auto&) {
            if (!loadable) return;
            std::vector<TitleKey> titles;
            for (std::uint64_t n = 1; n <= db.count; ++n) {
              const std::string record = record_text(file, n);
              TitleKey& key = titles.emplace_back();
              std::copy(record.begin(), record.end(), key.begin());
            }
            db.titles = std::move(titles);
          });
      // A missing title file reads as blank titles, as the run creates it empty.
      if (!db.data[i].exists && loadable) {
        TitleKey blank;
        blank.fill(' ');
        db.titles.emplace(static_cast<std::size_t>(db.count), blank);
      }
    } else {
      db.data[i] = look_at(listing, row.name, row.record_length, false, read_nothing);
    }
  }

  db.latest =
      look_at(listing, data::kLatestFile, data::kLatestEntryLength, false,
              [&](data::RecordFile& file, const platform::FileStatus& status) {
                const std::uint64_t length = data::kLatestEntryLength;
                db.latest_entries = (status.length + length - 1) / length;
                for (std::uint64_t e = 1; e <= db.latest_entries && e <= kLatestEntries; ++e) {
                  std::string entry = record_text(file, e);
                  auto fields = data::split_fields(entry, data::kLatestFieldWidths);
                  db.latest_numbers.push_back(data::text_to_number(data::field_text(fields[1])));
                  entry.resize(static_cast<std::size_t>(
                      std::min<std::uint64_t>(length, status.length - (e - 1) * length)));
                  db.latest_start += entry;
                }
              });

  db.log = look_at(listing, data::kErrorLog, data::kDefaultRecordLength, false,
                   [&](data::RecordFile& file, auto&) {
                     std::string record = record_text(file, 1);
                     auto fields = data::split_fields(record, data::kErrorLogFieldWidths);
                     db.log_message = readable_text(data::field_text(fields[0]));
                     db.log_description = readable_text(data::field_text(fields[1]));
                   });

  if (db.record) seal_files(db);
  return db;
}

// ---- Forecasting: what the next ze-dero run does, step by step -----------------------------

// The failure the next run ends with.
struct Stop {
  int step = step::kStart;
  Failure failure;
};

enum class Recovery {
  kNothing,   // nothing is left from an earlier run
  kRemoves,   // a run stopped before its commit point: its files go
  kFinishes,  // a committed replacement is finished
};

struct Forecast {
  std::optional<Stop> stop;
  Recovery recovery = Recovery::kNothing;
  // In a committed replacement that can be finished: what happens to each data file and to the
  // latest list.
  std::array<std::string, kFileCount> plans;
  std::string latest_plan;
  std::optional<bool> in_order;  // when the run gets as far as sorting
  bool rewrites = false;         // the temporaries are written and replace the data files
  // By record number (index 0 unused): the number the rewrite gives the review, 0 when dropped.
  std::vector<int> new_numbers;
  std::uint64_t marked = 0;
  std::uint64_t kept = 0;
  // The number each latest entry holds after the run, when the run changes the list.
  std::optional<std::vector<long>> latest_after;
};

// The temporary the record seals must be there and match it, or the copy has nothing to copy.
std::optional<Failure> check_temporary(const Database& db, std::size_t i) {
  const FoundFile& temporary = db.temporaries[i];
  if (!temporary.exists || temporary.in_the_way()) {
    return unfinished::temporary_missing(temporary.name, db.data[i].name);
  }
  if (temporary.trouble) return temporary.trouble;
  if (!unfinished::made_by_a_run(temporary.status, db.data[i].status)) {
    return unfinished::not_made_by_a_run(temporary.name);
  }
  if (db.temporary_seals[i] != db.record->files[i].temporary) {
    return unfinished::temporary_differs(temporary.name);
  }
  return std::nullopt;
}

// What the run decides for data file i of a committed replacement, or why it cannot finish it.
std::optional<Failure> judge(const Database& db, std::size_t i, std::string& plan) {
  const FoundFile& data = db.data[i];
  const data::CommitRecord::DataFile& entry = db.record->files[i];
  const std::string copy = "the next run copies " + db.temporaries[i].name + " over it";
  if (!data.exists) return unfinished::missing(kFileSet[i].name);
  if (data.trouble) return data.trouble;
  if (data::identity_of(data.status) == entry.before) {
    plan = "as before the replacement; " + copy;
    return check_temporary(db, i);
  }
  try {
    platform::File data_file = platform::File::open_for_reading(data.name);
    if (data::copy_state(data_file, entry.temporary) == data::CopyState::kDone) {
      plan = "already replaced";
      return std::nullopt;
    }
    if (auto problem = check_temporary(db, i)) return problem;
    platform::File temporary = platform::File::open_for_reading(db.temporaries[i].name);
    switch (data::copy_state(data_file, temporary, entry.temporary, {entry.pages, entry.tail})) {
      case data::CopyState::kDone:
        plan = "already replaced";
        return std::nullopt;
      case data::CopyState::kOnTheWay:
        plan = "copied in part; " + copy + " again";
        return std::nullopt;
      case data::CopyState::kOther:
        break;
    }
  } catch (const Failure& failure) {
    return failure;
  }
  return unfinished::data_file_changed(data.name);
}

// The latest list must be as it was, renumbered, or on the way between the two.
std::optional<Failure> judge_latest(const Database& db, std::string& plan) {
  const data::CommitRecord& record = *db.record;
  const std::string& before = record.latest_before;
  const std::string& after = record.latest_after;
  if (!db.latest.exists) {
    if (record.latest_existed) return unfinished::missing(data::kLatestFile);
  } else if (db.latest.trouble) {
    return db.latest.trouble;
  } else {
    if (!unfinished::latest_fits(record, db.latest.status.length, db.latest_start)) {
      return unfinished::latest_changed(db.latest.name);
    }
  }
  if (record.latest_existed && after == before) {
    plan = "stays as it is";
  } else {
    plan = record.latest_existed ? "gets the renumbered entries" : "is created empty";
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

// Step 845.
void foresee_recovery(const Database& db, Forecast& forecast) {
  const FoundFile& commit = db.commit;
  // A regular file that cannot be read: the run cannot tell whether it was committed.
  if (commit.trouble && !commit.in_the_way()) {
    forecast.stop = Stop{step::kRecovery, *commit.trouble};
    return;
  }
  if (db.record) {
    for (std::size_t i = 0; i < kFileCount; ++i) {
      if (auto problem = judge(db, i, forecast.plans[i])) {
        forecast.stop = Stop{step::kRecovery, *problem};
        return;
      }
    }
    if (auto problem = judge_latest(db, forecast.latest_plan)) {
      forecast.stop = Stop{step::kRecovery, *problem};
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

// Whatever is in the way under any spelling blocks the commit.
bool blocks_the_commit(const FoundFile& commit) {
  return commit.in_the_way();
}

// Steps 850 to 881 of a run that found no replacement to finish.
void foresee_rewrite(const Database& db, Forecast& forecast) {
  const FoundFile& reviews = db.data[kReviews];
  if (!reviews.exists) return;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    if (db.data[i].trouble) {
      forecast.stop = Stop{kFileSet[i].open_step, *db.data[i].trouble};
      return;
    }
    if (i != kReviews) continue;
    if (db.count > kMaximumRecordCount) {
      forecast.stop =
          Stop{kFileSet[i].open_step, Failure{code::kOutOfRange, "count", reviews.name, 0,
                                              std::to_string(db.count) + " records are more than " +
                                                  std::to_string(kMaximumRecordCount)}};
      return;
    }
    if (db.count == 0) return;
  }
  if (db.count > kMaximumReviews) {
    forecast.stop =
        Stop{step::kSort, Failure{code::kTooManyReviews, "load", kFileSet[kTitles].name, 0,
                                  std::to_string(db.count) + " reviews are more than " +
                                      std::to_string(kMaximumReviews)}};
    return;
  }

  // The run's own sort on the titles as it loads them.
  SortTable table;
  table.keys = *db.titles;
  for (std::uint64_t n = 1; n <= db.count; ++n) table.old_numbers.push_back(static_cast<int>(n));
  forecast.in_order = !sort_titles(table);
  for (const TitleKey& title : *db.titles) {
    forecast.marked += title[0] == data::kDeletionMark ? 1U : 0U;
  }
  if (*forecast.in_order) return;

  for (const FoundFile& temporary : db.temporaries) {
    if (temporary.in_the_way()) {
      forecast.stop = Stop{step::kWriteTemporaries, *temporary.trouble};
      return;
    }
  }
  if (db.latest.trouble) {
    forecast.stop = Stop{step::kReplace, *db.latest.trouble};
    return;
  }
  if (blocks_the_commit(db.commit)) {
    forecast.stop = Stop{step::kReplace, Failure{code::kInTheWay, "create", data::kCommitRecord, 0,
                                                 db.commit.name + " is in the way"}};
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

Forecast foresee(const Database& db) {
  Forecast forecast;
  // Step 0: two names for one file stop the run before it reads anything.
  if (db.two_names) {
    forecast.stop = Stop{step::kStart, *db.two_names};
    return forecast;
  }
  foresee_recovery(db, forecast);
  if (forecast.stop || forecast.recovery == Recovery::kFinishes) return forecast;
  foresee_rewrite(db, forecast);
  return forecast;
}

// ---- Rendering -------------------------------------------------------------------------------

// The widths of the listing's columns: a file's name and length, a record or entry number, the
// number after the run.
constexpr std::size_t kNameColumn = 12;
constexpr std::size_t kLengthColumn = 10;
constexpr std::size_t kRecordColumn = 6;
constexpr std::size_t kEntryColumn = 5;
constexpr std::size_t kAfterColumn = 9;

std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// "1 review", "2 reviews".
std::string count_of(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A blank title would otherwise leave spaces at the end of its row.
std::string without_trailing_spaces(const std::string& text) {
  std::string result;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t last = end;
    while (last > start && text[last - 1] == ' ') --last;
    result.append(text, start, last - start);
    if (end < text.size()) result += '\n';
    start = end + 1;
  }
  return result;
}

std::string shown_title(const TitleKey& title) {
  std::string text = readable_text({title.data(), title.size()});
  if (title[0] == data::kDeletionMark) text += "   [marked for deletion]";
  return text;
}

std::string trouble_text(const Failure& trouble) {
  const std::string reason = trouble.reason();
  if (trouble.code == code::kAmbiguousName) return reason;
  // "TITLE.TMP is in the way (a directory)": the line names the file already.
  if (trouble.code == code::kInTheWay) return reason.substr(reason.find("in the way"));
  return "cannot be read: " + reason;
}

// One line of a file table: the name as found on disk, then its length, that it is missing, or
// what is wrong with it; then `remark`.
std::string file_line(const FoundFile& file, const std::string& remark) {
  std::string line = "  " + left(file.name, kNameColumn);
  if (file.trouble) return line + trouble_text(*file.trouble) + "\n";
  line += file.exists ? right(std::to_string(file.status.length), kLengthColumn) + " bytes"
                      : std::string("missing");
  if (!remark.empty()) line += (file.exists ? "  " : ": ") + remark;
  return line + "\n";
}

std::string review_remark(const Database& db) {
  const FoundFile& reviews = db.data[kReviews];
  const std::size_t record_length = kFileSet[kReviews].record_length;
  if (!reviews.exists) return "no reviews; a run changes nothing";
  if (reviews.status.length == 0) return "no reviews; a run deletes this empty file";
  if (db.count == 0) return "no reviews (less than half a record); a run leaves it alone";
  const std::uint64_t tail = reviews.status.length % record_length;
  std::string remark = count_of(db.count, "review", "reviews");
  if (tail != 0 && tail * 2 > record_length) {
    remark += " (the last one is short: " + std::to_string(tail) + " of " +
              std::to_string(record_length) + " bytes)";
  } else if (tail != 0) {
    remark += " (" + std::to_string(tail) + " bytes after the last record are not read)";
  }
  return remark;
}

// INDEX.BVX and TITLE.BVX should hold a record for every review.
std::string parallel_remark(const Database& db, std::size_t i, const char* what) {
  const FoundFile& file = db.data[i];
  const std::size_t record_length = kFileSet[i].record_length;
  if (!db.data[kReviews].readable() || db.count == 0 || db.count > kMaximumRecordCount) return "";
  if (!file.exists) return std::string("the next run creates it empty; ") + what + " read as blank";
  const std::uint64_t whole = file.status.length / record_length;
  if (whole >= db.count) return "";
  return "holds " + count_of(whole, "whole record", "whole records") + " of " +
         std::to_string(db.count) + "; the rest read as blank";
}

std::string render_files(const Database& db, const Forecast& forecast) {
  std::string out = file_line(db.data[kReviews], review_remark(db));
  out += file_line(db.data[1], parallel_remark(db, 1, "index records"));
  out += file_line(db.data[kTitles], parallel_remark(db, kTitles, "titles"));
  std::string latest_remark = "no latest list";
  if (forecast.rewrites) latest_remark += "; the rewrite creates it empty";
  if (db.latest.exists) {
    latest_remark = count_of(db.latest_entries, "entry", "entries");
    if (db.latest_entries > kLatestEntries) {
      latest_remark += "; only the first " + std::to_string(kLatestEntries) + " count";
    }
  }
  return out + file_line(db.latest, latest_remark);
}

// "fails with code 70 at step 851 and changes no data file: open INDEX.BVX: Permission denied"
std::string stop_text(const Stop& stop) {
  return "fails with code " + std::to_string(stop.failure.code) + " at step " +
         std::to_string(stop.step) + " and changes no data file: " + stop.failure.description();
}

std::string render_reviews(const Database& db, const Forecast& forecast) {
  const FoundFile& reviews = db.data[kReviews];
  std::string out = "\nRecord count: ";
  if (reviews.trouble) {
    out += "unknown (" + reviews.name + " cannot be read)\n";
  } else if (db.count == 0) {
    out += "0\n";
    out += "\nNo reviews.\n";
  } else if (db.titles) {
    out += std::to_string(db.count) + "\n";
    out += forecast.rewrites ? "\n  record  after run  title\n" : "\n  record  title\n";
    for (std::size_t n = 1; n <= db.titles->size(); ++n) {
      out += "  " + right(std::to_string(n), kRecordColumn) + "  ";
      if (forecast.rewrites) {
        const int after = forecast.new_numbers[n];
        out += right(after == 0 ? "dropped" : std::to_string(after), kAfterColumn) + "  ";
      }
      out += shown_title((*db.titles)[n - 1]) + "\n";
    }
  } else {
    out += std::to_string(db.count) + "\n";
    if (db.count <= kMaximumRecordCount) {
      out += "\nTitles unknown: " + db.data[kTitles].name + " cannot be read.\n";
    }
  }
  out += "\n";
  if (db.titles) {
    // The titles as they stand on disk, whether or not the run gets as far as sorting them.
    bool in_order = forecast.in_order.value_or(false);
    if (!forecast.in_order) {
      SortTable table;
      table.keys = *db.titles;
      table.old_numbers.assign(db.titles->size(), 0);
      in_order = !sort_titles(table);
    }
    out += "In title order: " + std::string(in_order ? "yes" : "no") + "\n";
  }
  out += "Dropped by the next run: ";
  if (forecast.stop && forecast.stop->step == step::kRecovery) {
    out += "0 (it fails with code " + std::to_string(forecast.stop->failure.code) + " at step " +
           std::to_string(step::kRecovery) + " and changes no data file; see below)\n";
  } else if (forecast.stop) {
    out += "0 (it " + stop_text(*forecast.stop) + ")\n";
  } else if (forecast.recovery == Recovery::kFinishes) {
    const std::uint64_t left_over = data::round_to_whole(
        db.record->files[kReviews].temporary.length, kFileSet[kReviews].record_length);
    out += "none here (it finishes the interrupted replacement below, which leaves " +
           count_of(left_over, "review", "reviews") + " in title order)\n";
  } else if (forecast.rewrites) {
    out += std::to_string(forecast.marked) + " (marked for deletion); " +
           count_of(forecast.kept, "review remains", "reviews remain") +
           ", numbered in title order\n";
  } else {
    out += "0 (";
    out += db.count == 0 ? "no reviews" : "in title order";
    out += ", so the run writes nothing";
    if (forecast.marked > 0) {
      out += "; the " + count_of(forecast.marked, "review", "reviews") + " marked for deletion " +
             (forecast.marked == 1 ? "stays" : "stay");
    }
    out += ")\n";
  }
  return out;
}

std::string render_latest(const Database& db, const Forecast& forecast) {
  if (!db.latest.readable()) return "";
  const bool after = forecast.latest_after.has_value();
  std::string out = "\nLatest list:\n";
  out += after ? "  entry  review  after run  title\n" : "  entry  review  title\n";
  for (std::size_t e = 0; e < db.latest_numbers.size(); ++e) {
    const long number = db.latest_numbers[e];
    out += "  " + right(std::to_string(e + 1), kEntryColumn) + "  " +
           right(std::to_string(number), kRecordColumn) + "  ";
    if (after) {
      const std::vector<long>& numbers = *forecast.latest_after;
      out +=
          right(e < numbers.size() ? std::to_string(numbers[e]) : std::string("?"), kAfterColumn) +
          "  ";
    }
    if (!db.titles) {
      out += "(title unknown)";
    } else if (number >= 1 && static_cast<std::uint64_t>(number) <= db.titles->size()) {
      out += shown_title((*db.titles)[static_cast<std::size_t>(number) - 1]);
    } else {
      out += "(names no review)";
    }
    out += "\n";
  }
  return out;
}

std::string local_time(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32];
  if (::localtime_r(&time, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

// Whether any data file was changed after the log was last written: the failure it holds is
// then not the last thing that happened to the database.
bool older_than_data_files(const Database& db) {
  const platform::FileStatus& log = db.log.status;
  for (const FoundFile& data : db.data) {
    if (!data.readable()) continue;
    const platform::FileStatus& file = data.status;
    if (file.modified_seconds > log.modified_seconds ||
        (file.modified_seconds == log.modified_seconds &&
         file.modified_nanoseconds > log.modified_nanoseconds)) {
      return true;
    }
  }
  return false;
}

std::string render_log(const Database& db) {
  const FoundFile& log = db.log;
  if (!log.exists) return "";
  std::string out = "\nError log " + log.name;
  if (log.trouble) {
    return out + ": " + trouble_text(*log.trouble) +
           "\n  A failing run cannot record its failure there.\n";
  }
  out += ", written " + local_time(log.status.modified_seconds);
  if (older_than_data_files(db)) out += " (older than the data files: it is from an earlier run)";
  out += ":\n  " + db.log_message;
  if (!db.log_description.empty()) out += "; " + db.log_description;
  return out + "\n";
}

std::string commit_remark(const Database& db) {
  if (db.commit.trouble) return "";
  return db.record ? "a commit record" : "not a commit record: cut short or damaged";
}

std::string temporary_remark(const Database& db, std::size_t i) {
  if (!db.record || db.temporaries[i].trouble) return "";
  return db.temporary_seals[i] == db.record->files[i].temporary
             ? "matches the commit record"
             : "does not match the commit record";
}

std::string render_leftovers(const Database& db, const Forecast& forecast) {
  std::string lines;
  bool in_the_way = blocks_the_commit(db.commit);
  if (db.commit.exists) {
    lines += file_line(db.commit, commit_remark(db));
  }
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const FoundFile& temporary = db.temporaries[i];
    if (!temporary.exists) continue;
    lines += file_line(temporary, temporary_remark(db, i));
    in_the_way = in_the_way || temporary.in_the_way();
  }
  if (lines.empty()) return "";
  std::string out = "\nLeft by an earlier run:\n" + lines;
  if (forecast.stop && forecast.stop->step == step::kStart) {
    out += "The next run stops before it looks at them.\n";
  } else if (forecast.recovery == Recovery::kFinishes) {
    out += "The replacement it records was committed: the next run finishes this replacement.\n";
    for (std::size_t i = 0; i < kFileCount; ++i) {
      out += "  " + left(db.data[i].name, kNameColumn) + forecast.plans[i] + "\n";
    }
    out += "  " + left(db.latest.name, kNameColumn) + forecast.latest_plan + "\n";
    out += "Then it removes the temporaries and " + db.commit.name +
           ", and goes on as any run does.\n";
  } else if (db.record && forecast.stop) {
    out += "The replacement it records was committed, but the next run cannot finish it: it " +
           stop_text(*forecast.stop) + ".\n";
    if (forecast.stop->failure.code == code::kCannotFinish) {
      out += "Keep the temporaries and " + db.commit.name +
             "; see RECOVERY in ze-dero(1) to decide which copy is right.\n";
    }
  } else if (forecast.stop && forecast.stop->step == step::kRecovery) {
    out += "The next run cannot tell whether a replacement was committed: it " +
           stop_text(*forecast.stop) + ".\n";
  } else if (forecast.recovery == Recovery::kRemoves) {
    out += "Left by a run that stopped before its commit point; the next run removes them" +
           std::string(in_the_way ? " (all but what is in the way)" : "") + ".\n";
  }
  if (in_the_way && !(forecast.stop && forecast.stop->step == step::kStart)) {
    out +=
        "The next run leaves what is not a regular file where it goes; a rewrite refuses it "
        "(code " +
        std::to_string(code::kInTheWay) + ").\n";
  }
  return out;
}

}  // namespace

std::string readable_text(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string shown;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      shown += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      shown += c;
    } else {
      shown += "\\x";
      shown += kDigits[byte >> 4];
      shown += kDigits[byte & 0x0f];
    }
  }
  return shown;
}

std::string list_database(std::string_view shown_directory) {
  const Database db = read_database();
  const Forecast forecast = foresee(db);
  std::string out = "Database in " + std::string(shown_directory) + "\n\n";
  out += render_files(db, forecast);
  out += render_reviews(db, forecast);
  out += render_latest(db, forecast);
  out += render_log(db);
  out += render_leftovers(db, forecast);
  return without_trailing_spaces(out);
}

}  // namespace zedero::listing
