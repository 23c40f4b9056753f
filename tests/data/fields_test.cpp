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
  ASSERT_EQ(fields.size(), offsets.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].data() - record.data(), static_cast<std::ptrdiff_t>(offsets[i]))
        << "field " << i + 1;
  }
  EXPECT_EQ(fields.back().size(), 73u);
  EXPECT_EQ(fields[15].size(), 29u);
  EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), std::size_t{0}), 691u);
}

}  // namespace
}  // namespace zedero::data
