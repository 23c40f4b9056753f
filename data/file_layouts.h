// Every file the program reads or writes: its name, record length and fields. Other programs read
// these files byte for byte, so nothing here may change.
#pragma once

#include <array>
#include <cstddef>

namespace zedero::data {

// The layout parameters, fixed for every run.
struct LayoutParameters {
  static constexpr int maximum_reviews = 5000;
  static constexpr std::size_t fields_per_review = 25;
  static constexpr std::size_t repeated_field_count = 8;
  static constexpr std::size_t repeated_field_width = 73;
  static constexpr std::size_t field16_width = 29;
  // Fields 1 to 15 and 17 take 78 bytes; 16 and 18 to 25 follow the parameters: 691.
  static constexpr std::size_t review_record_length =
      repeated_field_count * repeated_field_width + field16_width + 78;
};

inline constexpr char kReviewFile[] = "REVIEW.BVX";
inline constexpr char kIndexFile[] = "INDEX.BVX";
inline constexpr char kTitleFile[] = "TITLE.BVX";
inline constexpr char kReviewTemporary[] = "REVIEW.TMP";
inline constexpr char kIndexTemporary[] = "INDEX.TMP";
inline constexpr char kTitleTemporary[] = "TITLE.TMP";
inline constexpr char kLatestFile[] = "LATEST.BVX";
inline constexpr char kErrorLog[] = "ZE-DERO.ERR";
// The commit record of a replacement in progress (see run/replacement.h).
inline constexpr char kCommitRecord[] = "ZE-DERO.JNL";

inline constexpr std::size_t kReviewRecordLength = LayoutParameters::review_record_length;
inline constexpr std::size_t kIndexRecordLength = 10;
inline constexpr std::size_t kTitleRecordLength = 64;
inline constexpr std::size_t kLatestEntryLength = 63;
// A record length of 0 asks for this one.
inline constexpr std::size_t kDefaultRecordLength = 128;

// Review record: fields 1 to 15 and 17 are fixed; 16 and 18 to 25 follow the parameters.
using ReviewFieldWidths = std::array<std::size_t, LayoutParameters::fields_per_review>;
constexpr ReviewFieldWidths review_field_widths() {
  using L = LayoutParameters;
  ReviewFieldWidths widths = {15, 25, 1, 2, 6, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, L::field16_width, 10};
  static_assert(17 + L::repeated_field_count == L::fields_per_review);
  for (std::size_t i = 0; i < L::repeated_field_count; ++i) {
    widths[17 + i] = L::repeated_field_width;
  }
  return widths;
}
inline constexpr ReviewFieldWidths kReviewFieldWidths = review_field_widths();
inline constexpr std::array<std::size_t, 2> kIndexFieldWidths = {2, 8};
inline constexpr std::array<std::size_t, 1> kTitleFieldWidths = {kTitleRecordLength};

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

}  // namespace zedero::data
