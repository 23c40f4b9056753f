// Every file the program reads or writes: its name, record length and fields. Other programs read
// these files byte for byte, so nothing here may change.
#pragma once

#include <array>
#include <cstddef>

namespace zedero::data {

// The layout parameters, fixed for every run.
struct LayoutParameters {
  int maximum_reviews = 5000;
  std::size_t fields_per_review = 25;
  std::size_t repeated_field_count = 8;
  std::size_t repeated_field_width = 73;
  std::size_t field16_width = 29;

  std::size_t review_record_length() const {
    return repeated_field_count * repeated_field_width + field16_width + 78;
  }
};

inline constexpr char kReviewFile[] = "REVIEW.BVX";
inline constexpr char kIndexFile[] = "INDEX.BVX";
inline constexpr char kTitleFile[] = "TITLE.BVX";
inline constexpr char kReviewTemporary[] = "REVIEW.tmp";
inline constexpr char kIndexTemporary[] = "INDEX.TMP";
inline constexpr char kTitleTemporary[] = "TITLE.TMP";
inline constexpr char kLatestFile[] = "LATEST.BVX";
inline constexpr char kErrorLog[] = "ZE-DERO.ERR";

inline constexpr std::size_t kIndexRecordLength = 10;
inline constexpr std::size_t kTitleRecordLength = 64;
inline constexpr std::size_t kLatestEntryLength = 63;
// A record length of 0 asks for this one.
inline constexpr std::size_t kDefaultRecordLength = 128;

// Review record: fields 1 to 15 and 17 are fixed; 16 and 18 to 25 follow the parameters.
std::array<std::size_t, 25> review_field_widths(const LayoutParameters& layout);
inline constexpr std::array<std::size_t, 2> kIndexFieldWidths = {2, 8};
inline constexpr std::array<std::size_t, 1> kTitleFieldWidths = {kTitleRecordLength};
// Latest entry: text, then the review's record number right-aligned.
inline constexpr std::array<std::size_t, 2> kLatestFieldWidths = {58, 5};
// Error log record: the message, then a plain description of what failed.
inline constexpr std::size_t kMessageFieldWidth = 25;
inline constexpr std::array<std::size_t, 2> kErrorLogFieldWidths = {
    kMessageFieldWidth, kDefaultRecordLength - kMessageFieldWidth};

// The deletion mark: the first byte of a title.
inline constexpr char kDeletionMark = ',';

}  // namespace zedero::data
