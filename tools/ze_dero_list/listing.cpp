/*
 * Builds the text report on a database directory: what its files hold now and what the next run
 * would do to them. list_database takes a survey of the files, derives a forecast from it, and
 * then has one function per section turn the two into text. The section functions only read the
 * survey and the forecast and return strings, so what they say about the next run comes from the
 * plan and is not worked out again here. The small text helpers at the top carry the column layout
 * and the wording that the sections share.
 */
#include "tools/ze_dero_list/listing.h"

#include <algorithm>
#include <array>
#include <cstdint>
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
#include "platform/arguments.h"
#include "platform/failure.h"
#include "platform/file_names.h"
#include "platform/system_calls.h"
#include "run/plan/plan.h"
#include "run/plan/title_order.h"
#include "run/survey/file_set.h"
#include "run/survey/survey.h"
#include "tools/ze_dero_list/listing_parts.h"

namespace zedero::listing {

// Text that is already as wide as the column comes back whole, so a long number pushes its row out
// of line but loses no digits. The test also keeps the unsigned subtraction from wrapping round to
// a huge width.
std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Pads on the right and, like right(), never cuts: a file name longer than its column stays
// complete.
std::string left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// "1 review", "2 reviews".
std::string count_of(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "A", "A and B", "A, B and C".
std::string names_text(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t k = 0; k < names.size(); ++k) {
    // The separator goes before each name but the first. With three names, k = 1 adds ", " and k =
    // 2, the last, adds " and ".
    if (k > 0) text += k + 1 == names.size() ? " and " : ", ";
    text += names[k];
  }
  return text;
}

// Needs file.trouble to be set, as it is dereferenced unchecked; file_line tests it before
// calling.
std::string trouble_text(const FoundFile& file) {
  const Failure& trouble = *file.trouble;
  if (trouble.code == code::kAmbiguousName) return trouble.reason();
  // "TITLE.TMP is in the way (a directory)": the line names the file already.
  if (file.in_the_way()) return platform::in_the_way_text(file.status.kind);
  return "cannot be read: " + trouble.reason();
}

// One line of a file table: the name as found on disk, then its length, that it is missing, or
// what is wrong with it; then `remark`.
std::string file_line(const FoundFile& file, const std::string& remark) {
  std::string line = "  " + left(file.name, kNameColumn);
  // Trouble ends the line here: the remark is dropped, and neither a length nor "missing" is
  // shown.
  if (file.trouble) return line + trouble_text(file) + "\n";
  line += file.exists ? right(std::to_string(file.status.length), kLengthColumn) + " bytes"
                      : std::string("missing");
  // After a length the remark stands two spaces off; after "missing" it follows a colon, as in
  // "missing: no latest list". An empty remark adds no separator.
  if (!remark.empty()) line += (file.exists ? "  " : ": ") + remark;
  return line + "\n";
}

// "fails with code 70 at step 851 and changes no data file: open INDEX.BVX: Permission denied"
std::string stop_text(const Stop& stop) {
  return "fails with code " + std::to_string(stop.failure.code) + " at step " +
         std::to_string(stop.step) + " and changes no data file: " + stop.failure.description();
}

namespace {

constexpr std::size_t kLatestEntries = static_cast<std::size_t>(data::kLatestEntries);

// ---- Rendering -------------------------------------------------------------------------------

// A blank title would otherwise leave spaces at the end of its row.
std::string without_trailing_spaces(const std::string& text) {
  std::string result;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t last = end;
    while (last > start && text[last - 1] == ' ') --last;
    // For "ab  \ncd" the first pass has end = 4 and last = 2, so it appends "ab" and then the line
    // break. The last line has no break to add, and start = end + 1 then lies past the text and
    // ends the loop.
    result.append(text, start, last - start);
    if (end < text.size()) result += '\n';
    start = end + 1;
  }
  return result;
}

// The deletion mark is looked up in the raw key, not in the readable text made from it.
std::string shown_title(const TitleKey& title) {
  std::string text = data::readable_text({title.data(), title.size()});
  if (marked_for_deletion(title)) text += "   [marked for deletion]";
  return text;
}

// The cases go from the most decisive to the plainest: no file, then a commit record, then a file
// without reviews, and only then a count. Moving the record test down would describe a
// half-finished replacement as ordinary reviews.
std::string review_remark(const Survey& db, const Plan& plan) {
  const std::size_t record_length = kFileSet[kCounting].record_length;
  switch (plan.no_reviews) {
    case NoReviews::kNoFile:
      return "no reviews; a run changes nothing";
    case NoReviews::kNo:
    case NoReviews::kDeletesEmpty:
    case NoReviews::kLeavesTooShort:
      break;
  }
  // A committed replacement is finished first: what the file holds now is judged against the
  // record (a copy cut short, even to nothing, is copied again), not read as reviews.
  if (db.record) return "named by the commit record: see \"Left by an earlier run\" below";
  if (plan.no_reviews == NoReviews::kDeletesEmpty)
    return "no reviews; a run deletes this empty file";
  if (plan.no_reviews == NoReviews::kLeavesTooShort) {
    return "no reviews (less than half a record); a run leaves it alone";
  }
  std::string remark = count_of(db.count, "review", "reviews");
  // A tail is what follows the last whole record. The plan decides whether it counts as a short
  // last review or is left unread; only the wording is chosen here.
  if (plan.tail != 0 && plan.tail_counts) {
    remark += " (the last one is short: " + std::to_string(plan.tail) + " of " +
              std::to_string(record_length) + " bytes)";
  } else if (plan.tail != 0) {
    remark += " (" + std::to_string(plan.tail) + " bytes after the last record are not read)";
  }
  return remark;
}

// INDEX.BVX and TITLE.BVX should hold a record for every review.
std::string parallel_remark(const Survey& db, const Plan& plan, std::size_t i, const char* what) {
  if (plan.created_empty[i]) {
    return std::string("the next run creates it empty; ") + what + " read as blank";
  }
  // No value here means there is nothing to remark on, and file_line then prints the length alone.
  if (!plan.whole_records[i]) return "";
  return "holds " + count_of(*plan.whole_records[i], "whole record", "whole records") + " of " +
         std::to_string(db.count) + "; the rest read as blank";
}

std::string render_files(const Survey& db, const Plan& forecast) {
  std::string out;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    out += file_line(db.data[i], i == kCounting
                                     ? review_remark(db, forecast)
                                     : parallel_remark(db, forecast, i, kFileSet[i].records));
  }
  std::string latest_remark = "no latest list";
  if (forecast.creates_latest) latest_remark += "; the rewrite creates it empty";
  if (db.latest.exists) {
    latest_remark = count_of(db.latest_entries, "entry", "entries");
    // The remark gives the full number of entries found, even when those past the limit have no
    // effect.
    if (db.latest_entries > kLatestEntries) {
      latest_remark += "; only the first " + std::to_string(kLatestEntries) + " count";
    }
  }
  return out + file_line(db.latest, latest_remark);
}

// Before the files and titles, for the failures a person must act on before anything else: the
// directory held by another run or a copy command (92), a replacement that waits for a decision
// (94). Thousands of titles must not bury them.
std::string render_verdict(const Plan& forecast) {
  // Any other stop is left to the "Dropped by the next run" line in render_reviews, which gives
  // the reason for it.
  if (!forecast.stop) return "";
  const int code = forecast.stop->failure.code;
  if (code != code::kLocked && code != code::kCannotFinish) return "";
  std::string out = "The next run " + stop_text(*forecast.stop) + ".\n";
  if (code == code::kCannotFinish) {
    out += "What to do is under \"Left by an earlier run\", at the end.\n";
  }
  return out + "\n";
}

std::string render_reviews(const Survey& db, const Plan& forecast) {
  const FoundFile& reviews = db.data[kCounting];
  std::string out = "\nRecord count: ";
  // Tested before the count, so that an unreadable file is reported as unknown and not as holding
  // no reviews.
  if (reviews.trouble) {
    out += "unknown (" + reviews.name + " cannot be read)\n";
  } else if (db.count == 0) {
    out += "0\n";
    out += "\nNo reviews.\n";
  } else if (db.titles) {
    out += std::to_string(db.count) + "\n";
    // The headings are literal text, so their spacing has to be changed together with
    // kRecordColumn and kAfterColumn.
    out += forecast.rewrites ? "\n  record  after run  title\n" : "\n  record  title\n";
    for (std::size_t n = 1; n <= db.titles->size(); ++n) {
      out += "  " + right(std::to_string(n), kRecordColumn) + "  ";
      if (forecast.rewrites) {
        // new_numbers is indexed by record number, from 1, while titles start at 0: record 3 uses
        // new_numbers[3] and (*db.titles)[2]. A new number of 0 means the review is dropped.
        const int after = forecast.new_numbers[n];
        out += right(after == 0 ? "dropped" : std::to_string(after), kAfterColumn) + "  ";
      }
      out += shown_title((*db.titles)[n - 1]) + "\n";
    }
  } else {
    out += std::to_string(db.count) + "\n";
    if (data::count_in_range(db.count)) {
      out += "\nTitles unknown: " + db.data[kOrdering].name + " cannot be read.\n";
    }
  }
  out += "\n";
  if (forecast.titles_in_order) {
    // The titles as they stand on disk, whether or not the run gets as far as sorting them.
    out += "In title order: " + std::string(*forecast.titles_in_order ? "yes" : "no") + "\n";
  }
  out += "Dropped by the next run: ";
  // The order of these branches matters: a run that stops drops nothing, whatever else the plan
  // holds, and one that finishes an earlier replacement is counted by what that leaves, not by the
  // marks seen now.
  if (forecast.stop && forecast.stop->step == step::kRecovery && !forecast.stop->before_looking) {
    out += "0 (it fails with code " + std::to_string(forecast.stop->failure.code) + " at step " +
           std::to_string(step::kRecovery) + " and changes no data file; see below)\n";
  } else if (forecast.stop) {
    out += "0 (it " + stop_text(*forecast.stop) + ")\n";
  } else if (forecast.recovery == Recovery::kFinishes) {
    out += "none here (it finishes the interrupted replacement below, which leaves " +
           count_of(forecast.reviews_after_finish, "review", "reviews") + " in title order)\n";
  } else if (forecast.rewrites) {
    out += std::to_string(forecast.marked) + " (marked for deletion); " +
           count_of(forecast.kept, "review remains", "reviews remain") +
           ", numbered in title order\n";
  } else {
    out += "0 (";
    out += db.count == 0 ? "no reviews" : "in title order";
    out += ", so the run writes nothing";
    // Marks alone do not cause a rewrite. With one marked review in a sorted file the line reads
    // "0 (in title order, so the run writes nothing; the 1 review marked for deletion stays)".
    if (forecast.marked > 0) {
      out += "; the " + count_of(forecast.marked, "review", "reviews") + " marked for deletion " +
             (forecast.marked == 1 ? "stays" : "stay");
    }
    out += ")\n";
  }
  return out;
}

// Returns nothing when the list cannot be read; its line in the file table already tells why. The
// "after run" column appears only when the plan has worked out the new numbers.
std::string render_latest(const Survey& db, const Plan& forecast) {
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
      // The planned list may be shorter than the one on disk; entries beyond its end show "?"
      // instead of reading past it.
      out +=
          right(e < numbers.size() ? std::to_string(numbers[e]) : std::string("?"), kAfterColumn) +
          "  ";
    }
    if (!db.titles) {
      out += "(title unknown)";
    } else if (data::names_review(number, db.titles->size())) {
      // The number comes from the file and may be anything, so names_review has to accept it
      // before it is cast and used as an index; a 0 would wrap round.
      out += shown_title((*db.titles)[static_cast<std::size_t>(number) - 1]);
    } else {
      out += "(names no review)";
    }
    out += "\n";
  }
  return out;
}

}  // namespace

std::string list_database(std::string_view shown_directory) {
  Survey db = take_survey();
  Plan forecast = plan_next_run(db);
  // The medium is looked at only when the first plan says it matters. Both calls come before any
  // rendering, in this order, since the second works on what the first adds to the survey.
  if (forecast.medium_matters) {
    look_at_medium(db);
    plan_medium(db, forecast);
  }
  std::string out = "Database in " + std::string(shown_directory) + "\n\n";
  out += render_verdict(forecast);
  out += render_files(db, forecast);
  out += render_reviews(db, forecast);
  out += render_latest(db, forecast);
  out += render_log(db);
  out += render_leftovers(db, forecast);
  out += render_copy_command(db, forecast);
  out += render_medium(db, forecast);
  // Trimming the finished text once covers every section, so the renderers may pad freely.
  return without_trailing_spaces(out);
}

}  // namespace zedero::listing
