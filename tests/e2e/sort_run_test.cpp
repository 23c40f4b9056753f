// The real binary on real files: every file it leaves must equal, byte for byte, what the
// expected-result builder works out for the same directory.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

// Titles "Title 20" down to "Title 01": every pair is out of order.
std::vector<Bytes> reversed_titles(int count) {
  std::vector<Bytes> titles;
  for (int i = count; i >= 1; --i) {
    titles.push_back("Title " + std::string(i < 10 ? "0" : "") + std::to_string(i));
  }
  return titles;
}

Files with(Files files, const std::string& name, const Bytes& content) {
  files[name] = content;
  return files;
}

Files without(Files files, const std::string& name) {
  files.erase(name);
  return files;
}

// The file set under lower-case names, as copied from a DOS disk.
Files lower_case(const Files& files) {
  Files result;
  for (const auto& [name, content] : files) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    result[lower] = content;
  }
  return result;
}

// Runs the binary on `before` and compares everything it leaves with the expected run.
ExpectedRun expect_run_as_expected(const Files& before) {
  ScratchDir dir;
  write_files(dir, before);
  ExpectedRun expected = expected_run(before);
  RunResult result = run_binary(dir.path());
  EXPECT_EQ(result.exit_status, expected.exit_status) << result.errors;
  EXPECT_EQ(result.output, kPlainScreen);
  Files after = read_files(dir);
  if (expected.exit_status == 1) {
    // The failures the data ask for: logged, one line on standard error, nothing else changed.
    const Bytes message = message_field(expected.failure_code, expected.failure_step);
    EXPECT_EQ(after["ZE-DERO.ERR"].substr(0, message.size()), message) << result.errors;
    EXPECT_EQ(result.errors.rfind("ze-dero: error " + std::to_string(expected.failure_code) +
                                      " at step " + std::to_string(expected.failure_step) + ": ",
                                  0),
              0u)
        << result.errors;
    EXPECT_TRUE(result.errors.ends_with(" (see ZE-DERO.ERR)\n")) << result.errors;
    after.erase("ZE-DERO.ERR");
  } else {
    EXPECT_EQ(result.errors, "");
  }
  EXPECT_EQ(differences(after, expected.files), "");
  return expected;
}

struct RunCase {
  const char* name;
  std::function<Files()> build;
  bool rewritten;  // whether the case is meant to reorder the file set at all
};

void PrintTo(const RunCase& run_case, std::ostream* out) {
  *out << run_case.name;
}

// Whether the file system of the scratch directories takes two spellings of a name for one
// (Windows): a case with both spellings cannot be set up there.
bool names_fold_case() {
  static const bool folds = [] {
    ScratchDir dir;
    dir.write("CASE.TST", "");
    return dir.exists("case.tst");
  }();
  return folds;
}

bool has_case_twins(const Files& files) {
  std::set<std::string> seen;
  for (const auto& [name, content] : files) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (!seen.insert(upper).second) return true;
  }
  return false;
}

class SortRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(SortRunTest, LeavesExactlyTheExpectedFiles) {
  const Files before = GetParam().build();
  if (has_case_twins(before) && names_fold_case()) {
    GTEST_SKIP() << "two spellings of one name are one file here";
  }
  ExpectedRun expected = expect_run_as_expected(before);
  // Guards the case itself: a case meant to rewrite that does not would test little.
  EXPECT_EQ(expected.rewritten, GetParam().rewritten);
  if (!expected.rewritten) {
    for (const auto& [name, content] : before) {
      // Without a rewrite, the only file that may go is an empty review file.
      auto kept = expected.files.find(name);
      if (kept == expected.files.end()) {
        EXPECT_EQ(content, "") << name << " must not be deleted";
      } else {
        EXPECT_EQ(kept->second, content) << name << " must not change";
      }
    }
  }
}

const Bytes kOldLog = Bytes(128, 'L') + Bytes(128, 'M');

INSTANTIATE_TEST_SUITE_P(
    Databases, SortRunTest,
    ::testing::Values(
        // Nothing is written when the titles are in order, deletion marks or not.
        RunCase{
            "SortedWithDeletionMarks",
            [] {
              Files f = file_set({" lead", ",dropped", ",dropped too", "Alpha", "Alpha", "Beta"});
              f["LATEST.BVX"] = latest_list({"1", "2", "6"});
              f["ZE-DERO.ERR"] = kOldLog;
              return f;
            },
            false},
        RunCase{"OneReview",
                [] { return with(file_set({"Zebra"}), "LATEST.BVX", latest_list({"1"})); }, false},
        // Titles past the end of TITLE.BVX read as spaces: all equal, nothing moves, and the
        // missing files are created empty.
        RunCase{"NoIndexNoTitle",
                [] {
                  return without(without(file_set({"B", "A", "C"}), "INDEX.BVX"), "TITLE.BVX");
                },
                false},
        RunCase{"NoTitle",
                [] {
                  return without(file_set({"B", "A", "C"}), "TITLE.BVX");
                },
                false},
        RunCase{"Reversed",
                [] {
                  Files f = file_set(reversed_titles(20));
                  f["LATEST.BVX"] = latest_list({"1", "20", "10", "11"});
                  f["ZE-DERO.ERR"] = kOldLog;
                  return f;
                },
                true},
        // Long enough that records are read far apart and in long runs backwards.
        RunCase{"LongReversedWithDeletions",
                [] {
                  std::vector<Bytes> titles = reversed_titles(99);
                  for (std::size_t i = 0; i < titles.size(); i += 7) titles[i][0] = ',';
                  Files f = file_set(titles);
                  f["LATEST.BVX"] = latest_list({"1", "99", "8", "50"});
                  return f;
                },
                true},
        // Records are read a batch at a time: runs in reverse order (small batches), a stretch in
        // random order and the deletion marks, which sort first (one large batch), and a last
        // partial record in each file.
        RunCase{"BatchesOfEveryKind",
                [] {
                  std::vector<Bytes> titles;
                  std::mt19937 random(24);
                  for (int i = 0; i < 1500; ++i) {
                    const int key =
                        i >= 600 && i < 1000 ? static_cast<int>(random() % 50000) : 100000 - i;
                    titles.push_back("T" + std::to_string(100000 + key));
                    if (i % 9 == 4) titles.back()[0] = ',';
                  }
                  Files f = file_set(titles);
                  f["REVIEW.BVX"] += Bytes(400, 'p');
                  f["INDEX.BVX"].resize(f["INDEX.BVX"].size() - 5);
                  f["TITLE.BVX"].resize(f["TITLE.BVX"].size() - 64 * 20 - 30);
                  f["LATEST.BVX"] = latest_list({"1", "1500", "5", "700", "1501", "999"});
                  return f;
                },
                true},
        RunCase{"EqualTitlesKeepTheirOrder",
                [] {
                  Files f = file_set({"M", "Z", "K", "A", "Q", "B", "K", "C", "K", "A"});
                  f["LATEST.BVX"] = latest_list({"3", "7", "9", "4", "10"});
                  return f;
                },
                true},
        RunCase{"BytesAbove127",
                [] {
                  return with(file_set({"Caf\xe9", "Cafe", "Caf\x82", "\xff last", "Zed", "caf\xe9",
                                        Bytes(63, 'x') + "\x80", Bytes(63, 'x') + "\x7f"}),
                              "LATEST.BVX", latest_list({"1", "3", "4", "7", "8"}));
                },
                true},
        // Every review dropped: the data files become empty, the entries name no review.
        RunCase{
            "AllDeleted",
            [] {
              return with(file_set({",c", ",b", ",a"}), "LATEST.BVX", latest_list({"1", "2", "3"}));
            },
            true},
        RunCase{"DeletedAmongKeptAndEveryKindOfLatestEntry",
                [] {
                  Files f = file_set(
                      {"Delta", ",gone", "Alpha", ",x", "Charlie", "Bravo", " spaced, comma"});
                  // After the sort: 7 (kept, 1), 2 and 4 (dropped), 3, 6, 5, 1 (kept, 2 to 5).
                  f["LATEST.BVX"] =
                      latest_list({"5", "2", "0", "8", "", "ab", "-1", "+3", " 7x", "4", "1"});
                  return f;
                },
                true},
        RunCase{"LatestPartialEntryWithoutNumber",
                [] {
                  return with(file_set({"C", "B", "A"}), "LATEST.BVX",
                              latest_list({"1", "3"}) + Bytes(30, 't'));
                },
                true},
        RunCase{"LatestPartialEntryWithPartOfANumber",
                [] {
                  // Entry 3 ends two bytes into its number field: " 3" reads as review 3.
                  return with(file_set({"C", "B", "A"}), "LATEST.BVX",
                              latest_list({"1", "2"}) + Bytes(58, 't') + " 3");
                },
                true},
        RunCase{"NoLatest",
                [] {
                  return file_set({"C", "B", "A"});
                },
                true},
        RunCase{"EmptyLatest",
                [] {
                  return with(file_set({"C", "B", "A"}), "LATEST.BVX", "");
                },
                true},
        RunCase{"LowerCaseNames",
                [] {
                  return lower_case(with(file_set({"Delta", ",gone", "Alpha"}), "LATEST.BVX",
                                         latest_list({"1", "2", "3"})));
                },
                true},
        RunCase{"MixedCaseNames",
                [] {
                  Files f;
                  for (auto& [name, content] : file_set({"Q", "P"})) {
                    f[name == "REVIEW.BVX"  ? "Review.Bvx"
                      : name == "TITLE.BVX" ? "title.BVX"
                                            : name] = content;
                  }
                  f["Latest.bvx"] = latest_list({"2"});
                  return f;
                },
                true},
        // Two spellings of one name: which is meant cannot be known, so the run refuses (code
        // 95) before it reads or changes anything.
        RunCase{"UpperAndLowerCaseTwins",
                [] {
                  Files f = file_set({"B", "A"});
                  f["review.bvx"] = Bytes(691 * 3, 'r');
                  f["title.bvx"] = title(",z") + title(",y");
                  f["LATEST.BVX"] = latest_list({"1"});
                  f["latest.bvx"] = latest_list({"2"});
                  return f;
                },
                false},
        RunCase{"TwinsOfATemporary",
                [] {
                  Files f = file_set({"B", "A"});
                  f["INDEX.TMP"] = "stale";
                  f["index.tmp"] = "stale too";
                  return f;
                },
                false},
        RunCase{"ShortIndex",
                [] {
                  Files f = file_set({"D", "C", "B", "A"});
                  f["INDEX.BVX"] = index_record(1);
                  return f;
                },
                true},
        RunCase{"NoIndex",
                [] {
                  return without(file_set({"D", "C", "B", "A"}), "INDEX.BVX");
                },
                true},
        RunCase{"ShortTitle",
                [] {
                  Files f = file_set({"D", "C", "B", "A"});
                  f["TITLE.BVX"] = title("Z") + title("A");
                  return f;
                },
                true},
        RunCase{"PartialTitleRecord",
                [] {
                  Files f = file_set({"D", "C", "B", "A"});
                  f["TITLE.BVX"].resize(3 * 64 + 1);  // title 4 reads as "A" and 63 spaces
                  return f;
                },
                true},
        RunCase{"PartialLastReviewCounts",
                [] {
                  Files f = file_set({"D", "C", "B", "A"});
                  f["REVIEW.BVX"].resize(3 * 691 + 346);
                  f["INDEX.BVX"].resize(3 * 10 + 4);
                  return f;
                },
                true},
        RunCase{"PartialLastReviewIgnored",
                [] {
                  Files f = file_set({"D", "C", "B", "A"});
                  f["REVIEW.BVX"].resize(3 * 691 + 345);
                  return f;
                },
                true},
        RunCase{"NoReviewFile",
                [] {
                  return with(without(file_set({"B", "A"}), "REVIEW.BVX"), "LATEST.BVX",
                              latest_list({"1"}));
                },
                false},
        RunCase{"NothingAtAll", [] { return Files{}; }, false},
        RunCase{"EmptyReviewFile",
                [] {
                  return with(without(file_set({"B", "A"}), "INDEX.BVX"), "REVIEW.BVX", "");
                },
                false},
        RunCase{"EmptyLowerCaseReviewFile",
                [] {
                  return Files{{"review.bvx", ""}};
                },
                false},
        RunCase{"OneByteReviewFile",
                [] {
                  return Files{{"REVIEW.BVX", "x"}};
                },
                false},
        RunCase{"ReviewFileOf345Bytes",
                [] {
                  return Files{{"REVIEW.BVX", review_record(1).substr(0, 345)}};
                },
                false}),
    [](const ::testing::TestParamInfo<RunCase>& param_info) {
      return std::string(param_info.param.name);
    });

// The shapes the cases above pin down must hold for real numbers: a few spot checks of the
// expected run against numbers worked out by hand.
TEST(SortRun, LatestEntriesFollowTheirReviews) {
  Files before = file_set({"Delta", ",gone", "Alpha", "Charlie"});
  before["LATEST.BVX"] = latest_list({"4", "2", "1", "9"});
  ExpectedRun expected = expect_run_as_expected(before);
  const Bytes& latest = expected.files.at("LATEST.BVX");
  ASSERT_EQ(latest.size(), 4 * 63u);
  EXPECT_EQ(latest.substr(58, 5), "    2");        // Charlie: after Alpha
  EXPECT_EQ(latest.substr(63 + 58, 5), "    0");   // dropped
  EXPECT_EQ(latest.substr(126 + 58, 5), "    3");  // Delta
  EXPECT_EQ(latest.substr(189 + 58, 5), "    9");  // no such review: untouched
  EXPECT_EQ(expected.files.at("TITLE.BVX"), title("Alpha") + title("Charlie") + title("Delta"));
  EXPECT_EQ(expected.files.at("REVIEW.BVX"),
            review_record(3) + review_record(4) + review_record(1));
}

// Random databases: many equal titles, deletion marks, bytes above 127, latest entries naming
// reviews anywhere.
TEST(SortRun, RandomDatabases) {
  std::mt19937 random(7321);
  static const char kFirst[] = {',', ' ', 'A', 'B', 'b', '\x82', '\xfe'};
  std::uniform_int_distribution<std::size_t> first(0, sizeof kFirst - 1);
  std::uniform_int_distribution<int> second(0, 3);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::uniform_int_distribution<int> count(2, 300);
    const int reviews = count(random);
    std::vector<Bytes> titles;
    for (int i = 0; i < reviews; ++i) {
      titles.push_back(Bytes(1, kFirst[first(random)]) + static_cast<char>('a' + second(random)));
    }
    Files before = file_set(titles);
    std::uniform_int_distribution<int> named(0, reviews + 2);
    std::vector<std::string> entries;
    for (int e = 0; e < 12; ++e) entries.push_back(std::to_string(named(random)));
    before["LATEST.BVX"] = latest_list(entries);
    expect_run_as_expected(before);
    if (HasFailure()) return;
  }
}

TEST(SortRun, FiveThousandReviewsAreSorted) {
  std::vector<Bytes> titles;
  for (int i = 0; i < 4999; ++i) titles.push_back("Title " + std::to_string(10000 + i));
  titles.push_back("  first");  // one pass carries it to the front, the next stops the sort
  Files before = file_set(titles);
  before["LATEST.BVX"] = latest_list({"5000", "1"});
  ExpectedRun expected = expect_run_as_expected(before);
  EXPECT_EQ(expected.files.at("LATEST.BVX").substr(58, 5), "    1");
  EXPECT_EQ(expected.files.at("LATEST.BVX").substr(63 + 58, 5), "    2");
}

// A second run over the result finds it sorted and writes nothing.
TEST(SortRun, SecondRunChangesNothing) {
  ScratchDir dir;
  Files before = file_set({"C", ",x", "A", "B"});
  before["LATEST.BVX"] = latest_list({"1", "3"});
  write_files(dir, before);
  ASSERT_EQ(run_binary(dir.path()).exit_status, 0);
  const Files after_first = read_files(dir);
  ASSERT_EQ(after_first.at("TITLE.BVX"), title("A") + title("B") + title("C"));
  RunResult second = run_binary(dir.path());
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.output, kPlainScreen);
  EXPECT_EQ(differences(read_files(dir), after_first), "");
}

}  // namespace
}  // namespace zedero::testing
