// What a data file left by a copy cut off by a crash counts as: its temporary, on the way there
// (the next run copies again), or changed by someone else (the next run stops). The states are
// those a file system can leave when it keeps no order between a file's length and its pages.
#include "data/file_contents.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/scratch.h"

namespace zedero::data {
namespace {

using testing::ScratchDir;

// Old and new contents that differ in every page, the new one shorter and not a whole number of
// pages, as a sorted file without its deleted reviews is.
const std::string kOld = [] {
  std::string bytes;
  for (std::size_t i = 0; i < 3 * kPageSize + 700; ++i) bytes += static_cast<char>('a' + i % 23);
  return bytes;
}();
const std::string kNew = [] {
  std::string bytes;
  for (std::size_t i = 0; i < 2 * kPageSize + 300; ++i) bytes += static_cast<char>('A' + i % 19);
  return bytes;
}();

std::string page_of(const std::string& bytes, std::size_t page) {
  return bytes.substr(page * kPageSize, kPageSize);
}

struct StateCase {
  const char* name;
  std::function<std::string()> make;
  CopyState expected;
};

void PrintTo(const StateCase& state_case, std::ostream* out) {
  *out << state_case.name;
}

class CopyStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(CopyStateTest, IsJudgedByContents) {
  ScratchDir dir;
  dir.write("DATA", GetParam().make());
  dir.write("TEMP", kNew);
  dir.write("OLD", kOld);
  Seal sealed;
  sealed.add(kNew);
  // What the commit record keeps of the old contents.
  Pages pages;
  pages.add(kOld);
  platform::File old_file = platform::File::open_for_reading(dir.file("OLD"));
  const std::uint32_t tail = tail_checksum(old_file, sealed.length);

  platform::File data_file = platform::File::open_for_reading(dir.file("DATA"));
  platform::File temporary = platform::File::open_for_reading(dir.file("TEMP"));
  EXPECT_EQ(copy_state(data_file, temporary, sealed, {pages, tail}), GetParam().expected);
  // Without its temporary only the finished copy is known.
  EXPECT_EQ(copy_state(data_file, sealed),
            GetParam().expected == CopyState::kDone ? CopyState::kDone : CopyState::kOther);
}

const std::size_t kTail = kNew.size();
INSTANTIATE_TEST_SUITE_P(
    States, CopyStateTest,
    ::testing::Values(
        StateCase{"Untouched", [] { return kOld; }, CopyState::kOnTheWay},
        StateCase{"Done", [] { return kNew; }, CopyState::kDone},
        StateCase{"CutToNothing", [] { return std::string(); }, CopyState::kOnTheWay},
        StateCase{"StartOfTheNew", [] { return kNew.substr(0, 5000); }, CopyState::kOnTheWay},
        // The cut was lost: the new contents, then the rest of the old file.
        StateCase{"CutLost", [] { return kNew + kOld.substr(kTail); }, CopyState::kOnTheWay},
        // The same, ending with the page where the new contents end.
        StateCase{"CutLostWithinTheLastPage",
                  [] { return kNew + kOld.substr(kTail, 3 * kPageSize - kTail); },
                  CopyState::kOnTheWay},
        // As a page cache writes it back: the new end, zeros to the page's end, then old pages.
        StateCase{"CutLostPageWise",
                  [] {
                    std::string page = kNew.substr(2 * kPageSize);
                    page.resize(kPageSize, '\0');
                    return kNew.substr(0, 2 * kPageSize) + page + page_of(kOld, 3);
                  },
                  CopyState::kOnTheWay},
        StateCase{"CutLostFirstPageOnly", [] { return page_of(kNew, 0) + kOld.substr(kPageSize); },
                  CopyState::kOnTheWay},
        StateCase{"PagesOutOfOrder",
                  [] {
                    return std::string(kPageSize, '\0') + page_of(kNew, 1) +
                           kNew.substr(2 * kPageSize);
                  },
                  CopyState::kOnTheWay},
        StateCase{"LengthAheadOfData",
                  [] { return kNew.substr(0, 100) + std::string(kTail - 100, '\0'); },
                  CopyState::kOnTheWay},
        // What another program may have done instead.
        StateCase{"OneOldByteChanged",
                  [] {
                    std::string bytes = kOld;
                    bytes[5000] = '#';
                    return bytes;
                  },
                  CopyState::kOther},
        StateCase{"OneNewByteChanged",
                  [] {
                    std::string bytes = kNew;
                    bytes[10] = '#';
                    return bytes;
                  },
                  CopyState::kOther},
        StateCase{"Appended", [] { return kOld + "appended"; }, CopyState::kOther},
        // The new contents, then foreign bytes to the end of the page where they end: every page
        // before fits, and only the checksum of the old tail tells these from those of
        // "CutLostWithinTheLastPage".
        StateCase{"NewThenForeignTail",
                  [] { return kNew + std::string(3 * kPageSize - kTail, 'x'); }, CopyState::kOther},
        // Foreign bytes on past that page: the next page alone fits nothing.
        StateCase{"NewThenForeignBytesIntoTheNextPage",
                  [] { return kNew + std::string(kOld.size() - kTail, 'x'); }, CopyState::kOther},
        // Longer than both the old and the new contents, though every page past the new ones
        // is zeros, as pages a crash never wrote are: a copy never makes a file that long.
        StateCase{"NewThenZerosPastTheOldEnd",
                  [] { return kNew + std::string(5 * kPageSize - kTail, '\0'); },
                  CopyState::kOther},
        StateCase{"OldPageMoved", [] { return page_of(kOld, 1) + kOld.substr(kPageSize); },
                  CopyState::kOther}),
    [](const ::testing::TestParamInfo<StateCase>& param) { return param.param.name; });

}  // namespace
}  // namespace zedero::data
