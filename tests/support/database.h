// Building review databases for tests, and working out on its own what a run must leave behind.
//
// The expected-result builder below is a second, deliberately plain account of the program: it
// reads the files as the program must (names ignoring case, short records padded with spaces),
// orders the titles with a literal exchange sort and applies the rewrite and the renumbering to
// byte strings. Tests compare what the real program leaves with it, file by file, byte for byte.
//
// Link tests/support/database.cpp into the test executable that uses it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scratch.h"

namespace zedero::testing {

inline constexpr std::size_t kReviewLength = 691;
inline constexpr std::size_t kIndexLength = 10;
inline constexpr std::size_t kTitleLength = 64;
inline constexpr std::size_t kLatestLength = 63;
inline constexpr std::size_t kLogRecordLength = 128;
inline constexpr std::size_t kLogMessageWidth = 25;

// Standard output of every run whose output is not a terminal.
inline constexpr char kPlainScreen[] = "Brastovelin Sort Program\nSorting files, please wait\n";
// How the error log's description starts when the replacement was committed and not finished.
inline constexpr char kUnfinishedNote[] = "unfinished, run ze-dero again: ";

// Standard error of a run that began by finishing an interrupted replacement.
inline constexpr char kFinishedLine[] =
    "ze-dero: finished the replacement an interrupted run began\n";

// The one line a failure puts on standard error; "(see ZE-DERO.ERR)" only when it was logged.
std::string failure_line(int code, int step, const std::string& description, bool logged = true);

// The entries of a directory: name on disk -> content. Ordered by name in byte order.
using Files = std::map<std::string, Bytes>;

// `text` cut or padded with spaces on the right to `width` bytes.
Bytes padded(std::string_view text, std::size_t width);
// A title record.
inline Bytes title(std::string_view text) {
  return padded(text, kTitleLength);
}
// A review record and an index record that tell which review they belong to and hold bytes of
// every value, so that a record moved to the wrong place or changed in a single byte shows.
Bytes review_record(int review);
Bytes index_record(int review);
// A latest entry: the text field, then `number_field` right-aligned in the 5-byte number field.
Bytes latest_entry(std::string_view text, std::string_view number_field);

// REVIEW.BVX, INDEX.BVX and TITLE.BVX holding one review per title, review n with title n.
Files file_set(const std::vector<Bytes>& titles);
// A LATEST.BVX whose entries name the given number fields, in order.
Bytes latest_list(const std::vector<std::string>& number_fields);
// Concatenates records.
Bytes join(const std::vector<Bytes>& records);

// The name on disk that the program must use for `name`: the exact upper-case spelling when
// present, else the first match ignoring case in byte order.
std::optional<std::string> find_name(const Files& files, std::string_view name);

// The literal exchange sort with early stop, with keys compared as unsigned bytes. Only strictly
// greater keys are exchanged.
struct SortResult {
  std::vector<int> old_numbers;  // per sorted position, the record number it had (from 1)
  bool moved = false;
};
SortResult exchange_sort(std::vector<Bytes> keys);

// What a run must leave. On a logged failure, `files` is what the directory must hold apart from
// ZE-DERO.ERR, whose record 1 must carry `failure_code` and `failure_step`. Exit status 2: the
// failure could not be logged (two names match the log itself).
struct ExpectedRun {
  Files files;
  int exit_status = 0;
  int failure_code = 0;
  int failure_step = 0;
  // When a rewrite happens: the new contents of REVIEW, INDEX and TITLE, in that order, and the
  // LATEST.BVX after renumbering (empty when it did not exist).
  Bytes new_reviews, new_index, new_titles;
  Bytes latest_before, latest_after;
  bool rewritten = false;
};
// The run the program must make on a directory holding `before` (regular files, and entries as
// read_files describes links and other non-files), as long as nothing fails on the system's side.
// Failures that the data themselves cause (two names matching one file, a record count beyond
// 32767, more than 5000 reviews, something not a regular file where a temporary goes) are part of
// the expectation. A ZE-DERO.JNL in `before` is taken to be one cut short: it holds no valid
// commit record, and a run removes it with the stale temporaries.
ExpectedRun expected_run(const Files& before);

// A rewriting database from make-sample-database: `reviews` reviews in random title order, every
// fourth marked deleted, a full latest list.
Files sample_database(int reviews);

// Writes every file into the directory.
void write_files(const ScratchDir& dir, const Files& files);
// Every entry of the directory (non-files described as in ScratchDir::snapshot).
Files read_files(const ScratchDir& dir);

// A readable account of how `actual` differs from `expected` (missing or extra entries, the
// first differing byte of each file); empty when they are equal.
std::string differences(const Files& actual, const Files& expected);

// The error log's message for a failure: "Error 53 in line 850".
std::string error_message(int code, int step);
// The same padded with spaces to the 25-byte message field.
Bytes message_field(int code, int step);

// Record 1 of ZE-DERO.ERR, read back: the code and step its message names, and the message and
// the description without their padding.
struct LogRecord {
  int code = -1;
  int step = -1;
  std::string message;
  std::string description;
};
// From the ZE-DERO.ERR among `files`: nothing when there is none, when it is shorter than one
// record, or when its message is not one the program writes ("Error N in line M", padded).
std::optional<LogRecord> read_log(const Files& files);
// The same from `dir`, for a test that only compares what the log says: an empty record (code
// -1) when read_log finds none.
LogRecord read_log(const ScratchDir& dir);
// `files` less ZE-DERO.ERR.
Files without_log(Files files);

}  // namespace zedero::testing
