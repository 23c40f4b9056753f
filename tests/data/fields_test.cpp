/*
 * Checks how fixed-width fields are cut from a record, filled and read back. The fields
 * split_fields returns point into the record's own bytes, so the tests store through a field and
 * then look at the whole record, or measure a field's distance from the record's start. The three
 * groups cover padding and truncation, the layout of the 691-byte review record, and the number at
 * the end of a latest entry.
 */
#include "data/fields.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "data/file_layouts.h"
#include "tests/support/test_names.h"

namespace zedero::data {
namespace {

struct StoreCase {
  std::string text;
  std::string left;   // the field after store_left
  std::string right;  // the field after store_right
};

class StoreTest : public ::testing::TestWithParam<StoreCase> {
 protected:
  // A 5-byte field between two others, so that a store that spills shows.
  std::string record = "<<XXXXX>>";
  // The field points into record, so what a test stores through it shows there, in bytes 2 to 6.
  Field middle() {
    static constexpr std::size_t kWidths[] = {2, 5, 2};
    return split_fields(std::span<char>(record), kWidths)[1];
  }
};

TEST_P(StoreTest, LeftAlignedPadsOnTheRightAndTruncatesOnTheRight) {
  store_left(middle(), GetParam().text);
  EXPECT_EQ(record, "<<" + GetParam().left + ">>");
}

TEST_P(StoreTest, RightAlignedPadsOnTheLeftAndTruncatesOnTheRight) {
  store_right(middle(), GetParam().text);
  EXPECT_EQ(record, "<<" + GetParam().right + ">>");
}

// Widths count bytes: the two bytes \xe9\x80 get three spaces. A text's own leading space is kept,
// and seven letters lose their last two under either store.
INSTANTIATE_TEST_SUITE_P(
    Texts, StoreTest,
    ::testing::Values(StoreCase{"", "     ", "     "}, StoreCase{"12", "12   ", "   12"},
                      StoreCase{" 2", " 2   ", "    2"}, StoreCase{"abcde", "abcde", "abcde"},
                      StoreCase{"abcdefg", "abcde", "abcde"},
                      StoreCase{"\xe9\x80", "\xe9\x80   ", "   \xe9\x80"}),
    [](const ::testing::TestParamInfo<StoreCase>& case_info) {
      return ::zedero::testing::parameter_name(case_info.index, case_info.param.text);
    });

TEST(SplitFields, ReviewRecordFieldsLieAtTheirOffsets) {
  ASSERT_EQ(kReviewRecordLength, 691u);
  std::vector<char> record(kReviewRecordLength);
  const auto widths = kReviewFieldWidths;
  auto fields = split_fields(record, widths);
  const std::vector<std::size_t> offsets = {0,   15,  40,  41,  43,  49,  51, 53, 55,
                                            57,  58,  60,  62,  64,  66,  68, 97, 107,
                                            180, 253, 326, 399, 472, 545, 618};
  // Stops on a wrong count, since the loop takes offsets[i] for each field.
  ASSERT_EQ(fields.size(), offsets.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].data() - record.data(), static_cast<std::ptrdiff_t>(offsets[i]))
        << "field " << i + 1;
  }
  // The last field has no next offset to bound it: 618 + 73 = 691.
  EXPECT_EQ(fields.back().size(), 73u);
  EXPECT_EQ(fields[15].size(), 29u);
  EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), std::size_t{0}), 691u);
}

// A latest entry: 58 bytes of text, then the number of the review it names in the last 5.
struct LatestCase {
  std::string name;
  std::string text;    // the entry's first 58 bytes
  std::string number;  // its last 5
  long expected;
};

class LatestEntryTest : public ::testing::TestWithParam<LatestCase> {};

TEST_P(LatestEntryTest, TheNumberIsReadFromTheLastFiveBytesOnly) {
  const LatestCase& c = GetParam();
  // The lengths are checked first, as a text one byte short would move the number's place in the
  // entry.
  ASSERT_EQ(c.text.size(), 58u);
  ASSERT_EQ(c.number.size(), 5u);
  std::string entry = c.text + c.number;
  ASSERT_EQ(entry.size(), kLatestEntryLength);
  EXPECT_EQ(latest_entry_number(std::span<char>(entry)), c.expected);
  // The field comes back with its padding, "   12" and not "12".
  EXPECT_EQ(field_text(latest_number_field(std::span<char>(entry))), c.number);
}

// "abc 1" gives 0 although a digit stands at its end: the number must come first after the spaces.
INSTANTIATE_TEST_SUITE_P(
    Entries, LatestEntryTest,
    ::testing::Values(LatestCase{"RightAligned", std::string(58, 'a'), "   12", 12},
                      LatestCase{"Blank", std::string(58, ' '), "     ", 0},
                      // Digits at the end of the text are not part of the number.
                      LatestCase{"DigitsBeforeTheField", std::string(55, ' ') + "999", "    7", 7},
                      LatestCase{"Negative", std::string(58, 'x'), "   -3", -3},
                      LatestCase{"WholeField", std::string(58, '.'), "32767", 32767},
                      LatestCase{"TextInTheField", std::string(58, ' '), "abc 1", 0}),
    [](const ::testing::TestParamInfo<LatestCase>& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace zedero::data
