#include "tools/ze_dero_list/listing.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/fields.h"
#include "data/file_layouts.h"
#include "data/record_file.h"
#include "data/text.h"
#include "platform/failure.h"
#include "platform/file_names.h"
#include "platform/system_calls.h"
#include "run/title_sort.h"

namespace zedero::listing {
namespace {

// ze-dero looks at no more latest entries than these.
constexpr std::uint64_t kLatestEntriesLookedAt = 10;
// The record count ze-dero can hold; beyond it the run fails before reading a title.
constexpr std::uint64_t kMaximumCount = std::numeric_limits<std::int16_t>::max();

// The listing names the file itself, then why it could not be read.
[[noreturn]] void fail_on(const std::string& name, const Failure& failure) {
  throw ReadError{name == "." ? std::string() : name, failure.reason()};
}

// A database file opened for reading only.
struct PresentFile {
  std::unique_ptr<data::RecordFile> file;
  std::uint64_t length = 0;

  const std::string& name() const { return file->name(); }
  std::uint64_t records() const {
    return (length + file->record_length() - 1) / file->record_length();
  }
};

std::optional<std::string> find(const char* name) {
  try {
    return platform::find_on_disk(name);
  } catch (const Failure& failure) {
    fail_on(".", failure);
  }
}

// Nothing when there is no such file; a missing file is never created.
std::optional<PresentFile> open_present(const char* name, std::size_t record_length) {
  std::optional<std::string> on_disk = find(name);
  if (!on_disk) return std::nullopt;
  PresentFile present;
  try {
    present.file = std::make_unique<data::RecordFile>(
        *on_disk, platform::open_for_reading(*on_disk), record_length, false);
  } catch (const Failure& failure) {
    fail_on(*on_disk, failure);
  }
  try {
    present.length = present.file->length();
  } catch (const Failure& failure) {
    // The length is refused for anything but a regular file, as ze-dero refuses it.
    if (failure.code == code::kPathAccess) throw ReadError{*on_disk, "not a regular file"};
    fail_on(*on_disk, failure);
  }
  return present;
}

// Record n of `present`, read as ze-dero reads it: spaces past the end of the file.
std::string read_record(PresentFile& present, std::uint64_t n) {
  try {
    present.file->read(n);
  } catch (const Failure& failure) {
    fail_on(present.name(), failure);
  }
  auto buffer = present.file->buffer();
  return std::string(buffer.begin(), buffer.end());
}

void close(std::optional<PresentFile>& present) {
  if (!present) return;
  try {
    present->file->close();
  } catch (const Failure& failure) {
    fail_on(present->name(), failure);
  }
}

std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string plural(std::uint64_t count, const char* one, const char* many) {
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

bool marked(const TitleKey& title) {
  return title[0] == data::kDeletionMark;
}

std::string shown_title(const TitleKey& title) {
  std::string text = readable_text({title.data(), title.size()});
  if (marked(title)) text += "   [marked for deletion]";
  return text;
}

// One line of the file table: the name as found on disk, or the name and "missing".
std::string file_line(const char* name, const std::optional<PresentFile>& present,
                      const std::string& remark) {
  std::string line = "  " + left(present ? present->name() : std::string(name), 12);
  line += present ? right(std::to_string(present->length), 10) + " bytes" : std::string("missing");
  if (!remark.empty()) line += (present ? "  " : ": ") + remark;
  return line + "\n";
}

std::string review_remark(const std::optional<PresentFile>& reviews, std::uint64_t count,
                          std::size_t record_length) {
  if (!reviews) return "no reviews; a run changes nothing";
  if (reviews->length == 0) return "no reviews; a run deletes this empty file";
  std::uint64_t tail = reviews->length % record_length;
  if (count == 0) return "no reviews (less than half a record); a run leaves it alone";
  std::string remark = plural(count, "review", "reviews");
  if (tail != 0 && tail * 2 > record_length) {
    remark += " (the last one is short: " + std::to_string(tail) + " of " +
              std::to_string(record_length) + " bytes)";
  } else if (tail != 0) {
    remark += " (" + std::to_string(tail) + " bytes after the last record are not read)";
  }
  return remark;
}

// INDEX.BVX and TITLE.BVX should hold a record for every review.
std::string parallel_remark(const std::optional<PresentFile>& present, std::uint64_t count,
                            std::size_t record_length, const char* what) {
  if (count == 0 || count > kMaximumCount) return "";
  if (!present) return std::string("the next run creates it empty; ") + what + " read as blank";
  std::uint64_t whole = present->length / record_length;
  if (whole >= count) return "";
  return "holds " + std::to_string(whole) + " whole records of " + std::to_string(count) +
         "; the rest read as blank";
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
  const data::LayoutParameters layout;
  const std::size_t review_length = data::kReviewRecordLength;
  std::optional<PresentFile> reviews = open_present(data::kReviewFile, review_length);
  std::optional<PresentFile> index = open_present(data::kIndexFile, data::kIndexRecordLength);
  std::optional<PresentFile> titles = open_present(data::kTitleFile, data::kTitleRecordLength);
  std::optional<PresentFile> latest = open_present(data::kLatestFile, data::kLatestEntryLength);
  std::optional<PresentFile> log = open_present(data::kErrorLog, data::kDefaultRecordLength);

  // The record count exactly as ze-dero takes it.
  const std::uint64_t count = reviews ? data::round_to_whole(reviews->length, review_length) : 0;
  const bool countable = count <= kMaximumCount;

  // The titles as ze-dero loads them, then sorted by its own sort.
  SortTable table;
  if (countable) {
    for (std::uint64_t n = 1; n <= count; ++n) {
      TitleKey key;
      key.fill(' ');
      if (titles) {
        std::string record = read_record(*titles, n);
        std::copy(record.begin(), record.end(), key.begin());
      }
      table.keys.push_back(key);
      table.old_numbers.push_back(static_cast<int>(n));
    }
  }
  const std::vector<TitleKey> by_number = table.keys;
  const bool in_order = !sort_titles(table);
  const bool too_many = count > static_cast<std::uint64_t>(layout.maximum_reviews);
  const bool rewrites = !in_order && !too_many && countable;

  // The number each review gets from the rewrite, 0 when it is dropped.
  std::vector<int> new_number(by_number.size() + 1, 0);
  int kept = 0;
  if (rewrites) {
    for (std::size_t p = 0; p < table.keys.size(); ++p) {
      if (!marked(table.keys[p]))
        new_number[static_cast<std::size_t>(table.old_numbers[p])] = ++kept;
    }
  }
  std::uint64_t marked_count = 0;
  for (const TitleKey& title : by_number) marked_count += marked(title) ? 1U : 0U;

  std::vector<long> latest_numbers;
  if (latest) {
    for (std::uint64_t e = 1; e <= latest->records() && e <= kLatestEntriesLookedAt; ++e) {
      std::string entry = read_record(*latest, e);
      auto fields = data::split_fields(entry, data::kLatestFieldWidths);
      latest_numbers.push_back(data::text_to_number(data::field_text(fields[1])));
    }
  }
  std::string log_message, log_description;
  if (log) {
    std::string record = read_record(*log, 1);
    auto fields = data::split_fields(record, data::kErrorLogFieldWidths);
    log_message = readable_text(data::field_text(fields[0]));
    log_description = readable_text(data::field_text(fields[1]));
  }
  std::vector<std::string> temporaries;
  for (const char* name : {data::kReviewTemporary, data::kIndexTemporary, data::kTitleTemporary}) {
    if (auto on_disk = find(name)) temporaries.push_back(*on_disk);
  }
  close(reviews);
  close(index);
  close(titles);
  close(latest);
  close(log);

  std::string out = "Database in " + std::string(shown_directory) + "\n\n";
  out += file_line(data::kReviewFile, reviews, review_remark(reviews, count, review_length));
  out += file_line(data::kIndexFile, index,
                   parallel_remark(index, count, data::kIndexRecordLength, "index records"));
  out += file_line(data::kTitleFile, titles,
                   parallel_remark(titles, count, data::kTitleRecordLength, "titles"));
  std::string latest_remark = "no latest list";
  if (latest) {
    latest_remark = plural(latest->records(), "entry", "entries");
    if (latest->records() > kLatestEntriesLookedAt) latest_remark += "; only the first 10 count";
  }
  out += file_line(data::kLatestFile, latest, latest_remark);

  out += "\nRecord count: " + std::to_string(count) + "\n";
  if (!countable) {
    out +=
        "\nThe next run fails with failure code 6: more than 32767 records. It changes no "
        "file of the database.\n";
  } else {
    out += "\n";
    if (count == 0) out += "No reviews.\n";
    const bool show_new = rewrites;
    if (count > 0) out += show_new ? "  record  after run  title\n" : "  record  title\n";
    for (std::size_t n = 1; n <= by_number.size(); ++n) {
      out += "  " + right(std::to_string(n), 6) + "  ";
      if (show_new)
        out += right(new_number[n] == 0 ? "dropped" : std::to_string(new_number[n]), 9) + "  ";
      out += shown_title(by_number[n - 1]) + "\n";
    }

    out += "\nIn title order: " + std::string(in_order ? "yes" : "no") + "\n";
    out += "Dropped by the next run: ";
    if (too_many) {
      out += "0 (it fails with failure code 9: more than 5000 reviews, and changes nothing)\n";
    } else if (rewrites) {
      out += std::to_string(marked_count) + " (marked for deletion); " +
             plural(static_cast<std::uint64_t>(kept), "review remains", "reviews remain") +
             ", numbered in title order\n";
    } else {
      out += "0 (in title order, so the run writes nothing";
      if (marked_count > 0) {
        out += "; the " + plural(marked_count, "review", "reviews") + " marked for deletion stay";
      }
      out += ")\n";
    }
  }

  if (latest) {
    out += "\nLatest list:\n";
    out += rewrites ? "  entry  review  after run  title\n" : "  entry  review  title\n";
    for (std::size_t e = 0; e < latest_numbers.size(); ++e) {
      const long number = latest_numbers[e];
      const bool names_review =
          countable && number >= 1 && static_cast<std::uint64_t>(number) <= count;
      out +=
          "  " + right(std::to_string(e + 1), 5) + "  " + right(std::to_string(number), 6) + "  ";
      if (rewrites) {
        long after = names_review ? new_number[static_cast<std::size_t>(number)] : number;
        out += right(std::to_string(after), 9) + "  ";
      }
      out += names_review ? shown_title(by_number[static_cast<std::size_t>(number) - 1])
                          : std::string("(names no review)");
      out += "\n";
    }
  }

  if (log) {
    out += "\nError log " + log->name() + ": " + log_message;
    if (!log_description.empty()) out += "; " + log_description;
    out += "\n";
  }
  if (!temporaries.empty()) {
    out += "\nLeft by an unfinished run:";
    for (const std::string& name : temporaries) out += " " + name;
    out +=
        "\nIf the error log says NEW FILES KEPT, these hold the sorted database: see the\n"
        "RECOVERY section of ze-dero(1) before running ze-dero again.\n";
  }
  return without_trailing_spaces(out);
}

}  // namespace zedero::listing
