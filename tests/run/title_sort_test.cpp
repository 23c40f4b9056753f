#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "run/plan/title_order.h"
#include "tests/support/database.h"

namespace zedero {
namespace {

using testing::Bytes;

TitleKey key_of(const Bytes& title) {
  TitleKey key;
  const Bytes record = testing::title(title);
  std::copy(record.begin(), record.end(), key.begin());
  return key;
}

SortTable table_of(const std::vector<Bytes>& titles) {
  SortTable table;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    table.keys.push_back(key_of(titles[i]));
    table.old_numbers.push_back(static_cast<int>(i + 1));
  }
  return table;
}

// Sorts with the program and with the literal exchange sort and demands the same outcome: the
// moved flag, the old number at every position, and each key still beside its old number.
void expect_same_as_exchange_sort(const std::vector<Bytes>& titles) {
  std::vector<Bytes> keys;
  for (const Bytes& t : titles) keys.push_back(testing::title(t));
  const testing::SortResult oracle = testing::exchange_sort(keys);

  SortTable table = table_of(titles);
  const bool moved = sort_titles(table);
  ASSERT_EQ(moved, oracle.moved);
  ASSERT_EQ(table.old_numbers, oracle.old_numbers);
  ASSERT_EQ(table.keys.size(), titles.size());
  for (std::size_t p = 0; p < table.keys.size(); ++p) {
    const auto old_number = static_cast<std::size_t>(table.old_numbers[p]);
    ASSERT_EQ(table.keys[p], key_of(titles[old_number - 1])) << "position " << p + 1;
  }
}

// Titles from a small alphabet, so that many are equal, with bytes above 127, the deletion
// mark and a space among the first bytes, and sometimes a difference only in the last byte.
std::vector<Bytes> random_titles(std::mt19937& random, std::size_t count) {
  static const char kAlphabet[] = {' ', ',', '0', 'A', 'B', 'a', '\x7f', '\x80', '\x82', '\xff'};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 1);
  std::uniform_int_distribution<int> length(0, 3);
  std::vector<Bytes> titles;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes title(64, ' ');
    int used = length(random);
    for (int b = 0; b < used; ++b) title[static_cast<std::size_t>(b)] = kAlphabet[pick(random)];
    if (used == 0) title[63] = kAlphabet[pick(random)];
    titles.push_back(title);
  }
  return titles;
}

TEST(TitleSort, MatchesExchangeSortOnRandomTables) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> size(0, 120);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Bytes> titles = random_titles(random, size(random));
    expect_same_as_exchange_sort(titles);
    if (::testing::Test::HasFatalFailure()) return;
    // Nearly sorted tables stress the early stop: sorted, then one neighbouring pair swapped.
    std::vector<Bytes> nearly = titles;
    std::stable_sort(nearly.begin(), nearly.end());
    if (nearly.size() >= 2) {
      std::size_t at = static_cast<std::size_t>(round) % (nearly.size() - 1);
      std::swap(nearly[at], nearly[at + 1]);
    }
    expect_same_as_exchange_sort(nearly);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

struct SortCase {
  const char* name;
  std::vector<Bytes> titles;
  std::vector<int> order;  // old numbers by sorted position
  bool moved;
};

void PrintTo(const SortCase& c, std::ostream* out) {
  *out << c.name;
}

class TitleSortCaseTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(TitleSortCaseTest, GivesOrderAndMovedFlag) {
  SortTable table = table_of(GetParam().titles);
  EXPECT_EQ(sort_titles(table), GetParam().moved);
  EXPECT_EQ(table.old_numbers, GetParam().order);
  expect_same_as_exchange_sort(GetParam().titles);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TitleSortCaseTest,
    ::testing::Values(
        SortCase{"Empty", {}, {}, false}, SortCase{"One", {"Zebra"}, {1}, false},
        SortCase{"TwoSwapped", {"B", "A"}, {2, 1}, true},
        SortCase{"AllEqual", {"same", "same", "same"}, {1, 2, 3}, false},
        SortCase{
            "SortedWithDeletionMarks", {" x", ",gone", ",gone", "1", "A"}, {1, 2, 3, 4, 5}, false},
        SortCase{"ByteAbove127AfterZ", {"Title\x82", "TitleZ"}, {2, 1}, true},
        SortCase{"EqualTitlesKeepFileOrder",
                 {"M", "Z", "K", "A", "Q", "B", "K", "C"},
                 {4, 6, 8, 3, 7, 1, 5, 2},
                 true},
        SortCase{"SpaceThenMarkThenDigitThenLetter",
                 {"a", "A", "7", ",x", " ,x"},
                 {5, 4, 3, 2, 1},
                 true},
        SortCase{
            "DifferInLastByte", {Bytes(63, 'q') + "\x81", Bytes(63, 'q') + "\x80"}, {2, 1}, true}),
    [](const ::testing::TestParamInfo<SortCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace zedero
