#include "tests/support/database.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace zedero::testing {
namespace {

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upper_case(std::string_view name) {
  std::string result(name);
  for (char& c : result) c = upper(c);
  return result;
}

// Record n (from 1) of `file`, what lies past its end read as spaces.
Bytes record(const Bytes& file, std::size_t n, std::size_t length) {
  std::size_t start = (n - 1) * length;
  Bytes result(length, ' ');
  for (std::size_t i = 0; i < length && start + i < file.size(); ++i) result[i] = file[start + i];
  return result;
}

// Leading spaces, an optional sign, digits; 0 without digits.
long number_in(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  int sign = 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') sign = -1;
    ++i;
  }
  long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9')
    value = value * 10 + (text[i++] - '0');
  return sign * value;
}

Bytes right_aligned(std::string_view text, std::size_t width) {
  if (text.size() >= width) return Bytes(text.substr(0, width));
  return Bytes(width - text.size(), ' ') + Bytes(text);
}

// `name` in `files`, created empty under its upper-case form when missing. Returns the name.
std::string open_or_create(Files& files, std::string_view name) {
  if (auto found = find_name(files, name)) return *found;
  std::string created = upper_case(name);
  files[created] = Bytes();
  return created;
}

// The names a run uses, each of which must match one entry at most.
// In the order the run looks at them.
constexpr const char* kRunNames[] = {"LATEST.BVX", "ZE-DERO.ERR", "ZE-DERO.JNL",
                                     "REVIEW.BVX", "REVIEW.TMP",  "INDEX.BVX",
                                     "INDEX.TMP",  "TITLE.BVX",   "TITLE.TMP"};

// How read_files describes an entry that is not a regular file.
bool is_non_file(const Bytes& content) {
  return content == "(not a file)" || content.rfind("-> ", 0) == 0;
}

}  // namespace

std::string failure_line(int code, int step, const std::string& description, bool logged) {
  return "ze-dero: error " + std::to_string(code) + " at step " + std::to_string(step) + ": " +
         description + (logged ? " (see ZE-DERO.ERR)" : "") + "\n";
}

Bytes padded(std::string_view text, std::size_t width) {
  Bytes result(text.substr(0, std::min(text.size(), width)));
  result.resize(width, ' ');
  return result;
}

Bytes review_record(int review) {
  Bytes result = "review " + std::to_string(review) + ";";
  for (std::size_t i = result.size(); i < kReviewLength; ++i) {
    result.push_back(static_cast<char>((static_cast<std::size_t>(review) * 31 + i * 7) % 256));
  }
  return result;
}

Bytes index_record(int review) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04d", review % 10000);
  Bytes result;
  result.push_back(static_cast<char>(review & 0xff));
  result.push_back(static_cast<char>((review >> 8) & 0xff));
  result += "ix";
  result.push_back('\xff');
  result.push_back('\0');
  result += digits;
  return result;
}

Bytes latest_entry(std::string_view text, std::string_view number_field) {
  return padded(text, 58) + right_aligned(number_field, 5);
}

Files file_set(const std::vector<Bytes>& titles) {
  Files files;
  Bytes& reviews = files["REVIEW.BVX"];
  Bytes& index = files["INDEX.BVX"];
  Bytes& title_file = files["TITLE.BVX"];
  for (std::size_t i = 0; i < titles.size(); ++i) {
    int n = static_cast<int>(i + 1);
    reviews += review_record(n);
    index += index_record(n);
    title_file += padded(titles[i], kTitleLength);
  }
  return files;
}

Bytes latest_list(const std::vector<std::string>& number_fields) {
  Bytes result;
  for (std::size_t i = 0; i < number_fields.size(); ++i) {
    result += latest_entry("latest entry " + std::to_string(i + 1) + " \x80\xfe", number_fields[i]);
  }
  return result;
}

Bytes join(const std::vector<Bytes>& records) {
  Bytes result;
  for (const Bytes& r : records) result += r;
  return result;
}

std::optional<std::string> find_name(const Files& files, std::string_view name) {
  const std::string wanted = upper_case(name);
  if (files.count(wanted)) return wanted;
  for (const auto& [entry, content] : files) {  // in byte order
    if (upper_case(entry) == wanted) return entry;
  }
  return std::nullopt;
}

SortResult exchange_sort(std::vector<Bytes> keys) {
  const std::size_t count = keys.size();
  SortResult result;
  for (std::size_t i = 0; i < count; ++i) result.old_numbers.push_back(static_cast<int>(i + 1));
  auto greater = [](const Bytes& a, const Bytes& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      auto x = static_cast<unsigned char>(a[i]);
      auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x > y;
    }
    return a.size() > b.size();
  };
  // Positions count from 1: pass i carries the smallest remaining key down to position i.
  for (std::size_t i = 1; i + 1 <= count; ++i) {
    bool pass_flag = false;
    for (std::size_t j = count - 1; j >= i; --j) {
      if (greater(keys[j - 1], keys[j])) {
        pass_flag = true;
        result.moved = true;
        std::swap(keys[j - 1], keys[j]);
        std::swap(result.old_numbers[j - 1], result.old_numbers[j]);
      }
    }
    if (!pass_flag) break;
  }
  return result;
}

// The step a refusal of the file `name` is reported at: the step that opens it (the temporaries
// are created at 880, the record read at 845, the latest list at 845 when a record is there to
// finish, else at 880, where the rewrite checks that it can write it); the log has none.
static int step_of_name(const Files& files, const std::string& name) {
  static const std::map<std::string, int> steps = {
      {"REVIEW.BVX", 850}, {"INDEX.BVX", 851}, {"TITLE.BVX", 852},  {"REVIEW.TMP", 880},
      {"INDEX.TMP", 880},  {"TITLE.TMP", 880}, {"ZE-DERO.JNL", 845}};
  if (name == "LATEST.BVX") return find_name(files, "ZE-DERO.JNL") ? 845 : 880;
  auto found = steps.find(name);
  return found == steps.end() ? 0 : found->second;
}

ExpectedRun expected_run(const Files& before) {
  ExpectedRun run;
  run.files = before;
  Files& files = run.files;

  // Which of two spellings is meant cannot be known: the run refuses before reading anything.
  for (const char* name : kRunNames) {
    int matches = 0;
    for (const auto& [entry, content] : files) matches += upper_case(entry) == name;
    if (matches < 2) continue;
    run.exit_status = std::string(name) == "ZE-DERO.ERR" ? 2 : 1;
    run.failure_code = 95;
    run.failure_step = step_of_name(files, name);
    return run;
  }
  // Without a valid commit record, temporaries and a record cut short were never committed.
  for (const char* stale : {"REVIEW.TMP", "INDEX.TMP", "TITLE.TMP", "ZE-DERO.JNL"}) {
    auto found = find_name(files, stale);
    if (found && !is_non_file(files.at(*found))) files.erase(*found);
  }

  auto review_name = find_name(files, "REVIEW.BVX");
  if (!review_name) return run;
  const std::size_t length = files[*review_name].size();
  const std::size_t count = (length + kReviewLength / 2) / kReviewLength;
  if (count > 32767) {
    run.exit_status = 1;
    run.failure_code = 6;
    run.failure_step = 850;
    return run;
  }
  if (count == 0) {
    if (length == 0) files.erase(*review_name);
    return run;
  }
  const std::string index_name = open_or_create(files, "INDEX.BVX");
  const std::string title_name = open_or_create(files, "TITLE.BVX");
  if (count > 5000) {
    run.exit_status = 1;
    run.failure_code = 9;
    run.failure_step = 860;
    return run;
  }

  const Bytes old_reviews = files[*review_name];
  const Bytes old_index = files[index_name];
  const Bytes old_titles = files[title_name];
  std::vector<Bytes> keys;
  for (std::size_t n = 1; n <= count; ++n) keys.push_back(record(old_titles, n, kTitleLength));
  const SortResult sorted = exchange_sort(keys);
  if (!sorted.moved) return run;
  // What is left where a temporary goes is not a file the run may remove: the rewrite refuses.
  for (const char* temporary : {"REVIEW.TMP", "INDEX.TMP", "TITLE.TMP"}) {
    if (find_name(files, temporary)) {
      run.exit_status = 1;
      run.failure_code = 58;
      run.failure_step = 880;
      return run;
    }
  }

  // The rewrite: kept reviews in sorted order, numbered without gaps.
  std::vector<int> new_numbers;
  int output_number = 0;
  for (int old_number : sorted.old_numbers) {
    auto n = static_cast<std::size_t>(old_number);
    const Bytes title_record = record(old_titles, n, kTitleLength);
    if (title_record[0] == ',') {
      new_numbers.push_back(0);
      continue;
    }
    new_numbers.push_back(++output_number);
    run.new_titles += title_record;
    run.new_reviews += record(old_reviews, n, kReviewLength);
    run.new_index += record(old_index, n, kIndexLength);
  }
  run.rewritten = true;
  files[*review_name] = run.new_reviews;
  files[index_name] = run.new_index;
  files[title_name] = run.new_titles;

  // The renumbering: entries 1 to 10 that lie at least partly within the list.
  const std::string latest_name = open_or_create(files, "LATEST.BVX");
  Bytes& latest = files[latest_name];
  run.latest_before = latest;
  const std::size_t latest_length = latest.size();
  for (std::size_t e = 1; e <= 10 && (e - 1) * kLatestLength < latest_length; ++e) {
    Bytes entry = record(latest, e, kLatestLength);
    long wanted = number_in(std::string_view(entry).substr(58, 5));
    for (std::size_t k = 0; k < sorted.old_numbers.size(); ++k) {
      if (sorted.old_numbers[k] != wanted) continue;
      // A space where the sign goes, then the digits. Appended rather than prepended: GCC 12
      // warns falsely (-Wrestrict) on `" " + std::string` when optimizing.
      Bytes number(1, ' ');
      number += std::to_string(new_numbers[k]);
      entry.replace(58, 5, right_aligned(number, 5));
      if (latest.size() < e * kLatestLength) latest.resize(e * kLatestLength, ' ');
      latest.replace((e - 1) * kLatestLength, kLatestLength, entry);
      break;
    }
  }
  run.latest_after = latest;
  return run;
}

// The built sample maker, or the copy MAKE_SAMPLE_DATABASE names: for a test run as a user who
// cannot reach a build in a private directory (the FAT script's guest users).
std::string sample_maker() {
  const char* copy = std::getenv("MAKE_SAMPLE_DATABASE");
  return copy != nullptr && *copy != '\0' ? copy : MAKE_SAMPLE_DATABASE;
}

Files sample_database(int reviews) {
  ScratchDir dir;
  const RunResult made = run_program_in(sample_maker(),
                                        {dir.path(), "--reviews", std::to_string(reviews),
                                         "--order", "random", "--deleted-every", "4"},
                                        dir.path());
  if (made.exit_status != 0) throw std::runtime_error("make-sample-database failed");
  return read_files(dir);
}

void write_files(const ScratchDir& dir, const Files& files) {
  for (const auto& [name, content] : files) dir.write(name, content);
}

Files read_files(const ScratchDir& dir) {
  Files files;
  for (auto& [name, content] : dir.snapshot()) files[name] = std::move(content);
  return files;
}

std::string differences(const Files& actual, const Files& expected) {
  std::string report;
  for (const auto& [name, content] : expected) {
    auto found = actual.find(name);
    if (found == actual.end()) {
      report += "missing " + name + "; ";
      continue;
    }
    const Bytes& got = found->second;
    if (got == content) continue;
    std::size_t at = 0;
    while (at < got.size() && at < content.size() && got[at] == content[at]) ++at;
    report += name + " differs at byte " + std::to_string(at) + " (length " +
              std::to_string(got.size()) + ", expected " + std::to_string(content.size()) + "); ";
  }
  for (const auto& [name, content] : actual) {
    if (!expected.count(name)) report += "unexpected " + name + "; ";
  }
  return report;
}

std::string error_message(int code, int step) {
  return "Error " + std::to_string(code) + " in line " + std::to_string(step);
}

Bytes message_field(int code, int step) {
  return padded(error_message(code, step), kLogMessageWidth);
}

namespace {

// The whole number `text` holds, digits only; -1 otherwise.
int whole_number(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(text);
}

std::string without_padding(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

std::optional<LogRecord> read_log(const Files& files) {
  const auto found = files.find("ZE-DERO.ERR");
  if (found == files.end() || found->second.size() < kLogRecordLength) return std::nullopt;
  const Bytes& record = found->second;
  LogRecord log;
  log.message = without_padding(record.substr(0, kLogMessageWidth));
  const std::size_t in_line = log.message.find(" in line ");
  if (log.message.rfind("Error ", 0) != 0 || in_line == std::string::npos) return std::nullopt;
  log.code = whole_number(log.message.substr(6, in_line - 6));
  log.step = whole_number(log.message.substr(in_line + 9));
  if (record.substr(0, kLogMessageWidth) != message_field(log.code, log.step)) return std::nullopt;
  log.description =
      without_padding(record.substr(kLogMessageWidth, kLogRecordLength - kLogMessageWidth));
  return log;
}

LogRecord read_log(const ScratchDir& dir) {
  Files log;
  if (dir.exists("ZE-DERO.ERR")) log["ZE-DERO.ERR"] = dir.read("ZE-DERO.ERR");
  return read_log(log).value_or(LogRecord{});
}

Files without_log(Files files) {
  files.erase("ZE-DERO.ERR");
  return files;
}

}  // namespace zedero::testing
