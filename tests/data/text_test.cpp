/*
 * Checks the text helpers at their edges: writing a number and reading it back, ordering two
 * texts, rounding a quotient and showing raw bytes. Four tables of input and expected result each
 * feed one parameterized test, while the negative overflow, the round trip and the readable text
 * have tests of their own. Zero bytes and bytes above 127 appear as ordinary input.
 */
#include "data/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tests/support/test_names.h"

namespace zedero::data {
namespace {

using ::zedero::testing::parameter_name;

struct NumberTextCase {
  long number;
  const char* text;
};

class NumberTextTest : public ::testing::TestWithParam<NumberTextCase> {};

TEST_P(NumberTextTest, LeadsWithSpaceOrMinus) {
  EXPECT_EQ(number_text(GetParam().number), GetParam().text);
}

// Zero counts as not negative and gets the space. The last row spells out LONG_MAX for a long of
// 64 bits.
INSTANTIATE_TEST_SUITE_P(Numbers, NumberTextTest,
                         ::testing::Values(NumberTextCase{0, " 0"}, NumberTextCase{12, " 12"},
                                           NumberTextCase{5000, " 5000"}, NumberTextCase{-5, "-5"},
                                           NumberTextCase{-850, "-850"},
                                           NumberTextCase{LONG_MAX, " 9223372036854775807"}),
                         [](const ::testing::TestParamInfo<NumberTextCase>& case_info) {
                           return parameter_name(case_info.index, case_info.param.text);
                         });

struct TextNumberCase {
  std::string text;
  long number;
};

class TextToNumberTest : public ::testing::TestWithParam<TextNumberCase> {};

TEST_P(TextToNumberTest, ReadsLeadingNumber) {
  EXPECT_EQ(text_to_number(GetParam().text), GetParam().number)
      << "text: [" << GetParam().text << "]";
}

// Leading spaces are skipped, then one sign may stand directly before the digits, and reading ends
// at the first other byte: "1 2" gives 1, "- 5" and "+-5" give 0. A tab is not skipped. The
// literal with the zero byte is split because "\02" would be read as one octal escape, and the
// length of 3 keeps all its bytes. A value past the limit stays at LONG_MAX instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextToNumberTest,
    ::testing::Values(TextNumberCase{"", 0}, TextNumberCase{"     ", 0}, TextNumberCase{"12", 12},
                      TextNumberCase{"   12", 12}, TextNumberCase{"    7", 7},
                      TextNumberCase{" 12ab", 12}, TextNumberCase{"1 2", 1},
                      TextNumberCase{"abc", 0}, TextNumberCase{"x12", 0}, TextNumberCase{"-3", -3},
                      TextNumberCase{"  -42", -42}, TextNumberCase{"+7", 7},
                      TextNumberCase{" 0012", 12}, TextNumberCase{"-", 0}, TextNumberCase{"- 5", 0},
                      TextNumberCase{"+-5", 0}, TextNumberCase{"\t5", 0}, TextNumberCase{"\xb2", 0},
                      TextNumberCase{std::string("4\0"
                                                 "2",
                                                 3),
                                     4},
                      TextNumberCase{"9223372036854775807", LONG_MAX},
                      TextNumberCase{"9223372036854775808", LONG_MAX},
                      TextNumberCase{"123456789012345678901234567890", LONG_MAX}),
    [](const ::testing::TestParamInfo<TextNumberCase>& case_info) {
      return parameter_name(case_info.index, case_info.param.text);
    });

TEST(TextToNumber, NegativeOverflowStaysNegativeAtTheLimit) {
  // Accepts both -LONG_MAX and LONG_MIN, which is one lower.
  EXPECT_LE(text_to_number("-123456789012345678901234567890"), -LONG_MAX);
}

TEST(TextToNumber, ReadsBackNumberText) {
  for (long n : {0L, 1L, 9L, 10L, 4999L, 5000L, -1L, -32768L}) {
    // number_text puts a space before 4999, so this holds only because text_to_number skips it.
    EXPECT_EQ(text_to_number(number_text(n)), n);
  }
}

struct CompareCase {
  std::string a;
  std::string b;
  int sign;  // of compare_text(a, b)
};

class CompareTextTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareTextTest, OrdersAsUnsignedBytes) {
  const CompareCase& c = GetParam();
  // Reduces a result to -1, 0 or 1, so compare_text may return a difference of any size.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  EXPECT_EQ(sign(compare_text(c.a, c.b)), c.sign);
  EXPECT_EQ(sign(compare_text(c.b, c.a)), -c.sign);
}

// Where char is signed, \xff is -1 and would sort before \x01; as an unsigned byte it is 255 and
// comes after. When one text begins the other, the shorter comes first, and a trailing space
// counts. A zero byte does not end a text: "a\0b" and "a\0c" differ in their third byte.
INSTANTIATE_TEST_SUITE_P(
    Pairs, CompareTextTest,
    ::testing::Values(CompareCase{"", "", 0}, CompareCase{"abc", "abc", 0},
                      CompareCase{"abc", "abd", -1}, CompareCase{"B", "A", 1},
                      CompareCase{"\x82", "Z", 1},  // 130 after 90
                      CompareCase{"\xff", "\x01", 1}, CompareCase{"\x80", "\x7f", 1},
                      CompareCase{"a\xe9", "az", 1}, CompareCase{" ,", ",", -1},
                      CompareCase{",", "0", -1}, CompareCase{"abc", "abcd", -1},
                      CompareCase{"", "a", -1}, CompareCase{"ab", "ab ", -1},
                      CompareCase{"b", "abcd", 1},
                      CompareCase{std::string("a\0b", 3), std::string("a\0c", 3), -1},
                      CompareCase{std::string("a\0", 2), "a", 1}),
    [](const ::testing::TestParamInfo<CompareCase>& case_info) {
      return parameter_name(case_info.index, case_info.param.a + " and " + case_info.param.b);
    });

struct RoundCase {
  std::uint64_t numerator;
  std::uint64_t denominator;
  std::uint64_t whole;
};

class RoundToWholeTest : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundToWholeTest, RoundsToNearest) {
  EXPECT_EQ(round_to_whole(GetParam().numerator, GetParam().denominator), GetParam().whole);
}

// 691 is odd, so no length lies exactly halfway: 345 is just below half and gives 0, 346 just
// above and gives 1. The same edge is tried after one whole record, at 1036 and 1037, and after
// 32767 of them.
INSTANTIATE_TEST_SUITE_P(
    ReviewFileLengths, RoundToWholeTest,
    ::testing::Values(RoundCase{0, 691, 0}, RoundCase{1, 691, 0}, RoundCase{345, 691, 0},
                      RoundCase{346, 691, 1}, RoundCase{691, 691, 1}, RoundCase{691 + 345, 691, 1},
                      RoundCase{691 + 346, 691, 2}, RoundCase{32767ULL * 691 + 345, 691, 32767},
                      RoundCase{32767ULL * 691 + 346, 691, 32768}, RoundCase{1, 3, 0},
                      RoundCase{2, 3, 1}, RoundCase{7, 1, 7}),
    [](const ::testing::TestParamInfo<RoundCase>& case_info) {
      return parameter_name(case_info.index, std::to_string(case_info.param.numerator) + " by " +
                                                 std::to_string(case_info.param.denominator));
    });

// How the lister shows the bytes of a title: nothing hidden, nothing that can be misread.
struct ReadableCase {
  // A std::string, since a zero byte would end a plain C string.
  std::string bytes;
  std::string shown;
};

TEST(ReadableText, ShowsEveryByteUnambiguously) {
  // Bytes from space to ~ stand as they are, except the backslash; the others become \x and two
  // lowercase hex digits, so a tab, which is 9, shows as \x09.
  for (const ReadableCase& c : {
           ReadableCase{"Plain title", "Plain title"},
           ReadableCase{"Trailing   ", "Trailing"},
           ReadableCase{"   Leading and  inner", "   Leading and  inner"},
           ReadableCase{std::string(64, ' '), ""},
           ReadableCase{std::string("a\0b", 3), "a\\x00b"},
           ReadableCase{"Caf\xe9", "Caf\\xe9"},
           ReadableCase{"\x7f\x1f\xff", "\\x7f\\x1f\\xff"},
           ReadableCase{"tab\there", "tab\\x09here"},
           // A backslash is doubled, so that text which looks like an escape is told apart.
           ReadableCase{"\\x41", "\\\\x41"},
           // Only spaces are trimmed; a byte shown escaped at the end stays.
           ReadableCase{std::string("end\0  ", 6), "end\\x00"},
           ReadableCase{"~ !", "~ !"},
       }) {
    EXPECT_EQ(readable_text(c.bytes), c.shown) << c.bytes;
  }
}

}  // namespace
}  // namespace zedero::data
