// Every file the program reads or writes: its name, record length and fields. Other programs read
// these files byte for byte, so nothing here may change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zedero::data {

// The most reviews a run sorts: the size of its sort table.
inline constexpr int kMaximumReviews = 5000;

inline constexpr char kReviewFile[] = "REVIEW.BVX";
inline constexpr char kIndexFile[] = "INDEX.BVX";
inline constexpr char kTitleFile[] = "TITLE.BVX";
inline constexpr char kReviewTemporary[] = "REVIEW.TMP";
inline constexpr char kIndexTemporary[] = "INDEX.TMP";
inline constexpr char kTitleTemporary[] = "TITLE.TMP";
inline constexpr char kLatestFile[] = "LATEST.BVX";
inline constexpr char kErrorLog[] = "ZE-DERO.ERR";
// The commit record of a replacement in progress (see run/act/replacement.h).
inline constexpr char kCommitRecord[] = "ZE-DERO.JNL";

inline constexpr std::size_t kIndexRecordLength = 10;
inline constexpr std::size_t kTitleRecordLength = 64;
inline constexpr std::size_t kLatestEntryLength = 63;
// The default record length: the error log's.
inline constexpr std::size_t kDefaultRecordLength = 128;

// Review record: fields 1 to 15 and 17 take 78 bytes, field 16 is 29 wide and fields 18 to 25
// are 73 each: 691 bytes in 25 fields.
inline constexpr std::array<std::size_t, 25> kReviewFieldWidths = {
    15, 25, 1, 2, 6, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 29, 10, 73, 73, 73, 73, 73, 73, 73, 73};
inline constexpr std::size_t kReviewRecordLength = [] {
  std::size_t length = 0;
  for (std::size_t width : kReviewFieldWidths) length += width;
  return length;
}();
static_assert(kReviewRecordLength == 691);
// An index record is two fields of 2 and 8 bytes and a title record one field, the title; both
// are copied whole, never split.

// The latest list: only entries 1 to 10 are looked at. An entry holds text, then the number of
// the review it names, right-aligned.
inline constexpr int kLatestEntries = 10;
inline constexpr std::array<std::size_t, 2> kLatestFieldWidths = {58, 5};

// Error log record: the message, then a plain description of what failed.
inline constexpr std::size_t kMessageFieldWidth = 25;
inline constexpr std::array<std::size_t, 2> kErrorLogFieldWidths = {
    kMessageFieldWidth, kDefaultRecordLength - kMessageFieldWidth};

// The deletion mark: the first byte of a title.
inline constexpr char kDeletionMark = ',';

// The record count is a 16-bit signed number.
inline constexpr long kMaximumRecordCount = 32767;

// Whether a file may give `count` as its record count, which the run, the survey and the plan ask.
constexpr bool count_in_range(std::uint64_t count) {
  return count <= static_cast<std::uint64_t>(kMaximumRecordCount);
}

}  // namespace zedero::data
