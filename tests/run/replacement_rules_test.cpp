// The rules a committed replacement is finished by, on facts held in memory: what is done with a
// data file and with the latest list, what is asked to find out, and what stops the run.
#include "run/plan/replacement_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zedero {
namespace {

// A data file's facts, and which of them the rules asked for.
struct Facts {
  bool untouched = false;
  bool holds_new = false;
  std::optional<int> temporary_failure;  // the code check_temporary throws, if any
  data::CopyState against = data::CopyState::kOther;
  bool holds_old = true;
};

struct DataCase {
  const char* name;
  Facts facts;
  std::optional<FileAction> action;  // nothing: the run stops
  int code;                          // the code it stops with
  std::vector<std::string> asked;
};

void PrintTo(const DataCase& data_case, std::ostream* out) {
  *out << data_case.name;
}

// The facts as the rules see them, each question written down as it is asked.
class FakeLook final : public DataFileLook {
 public:
  FakeLook(const Facts& facts, std::vector<std::string>& asked) : facts_(facts), asked_(asked) {}
  const std::string& name() const override { return name_; }
  bool untouched() override { return ask("untouched", facts_.untouched); }
  bool holds_new() override { return ask("holds new", facts_.holds_new); }
  bool holds_old() override { return ask("holds old", facts_.holds_old); }
  void check_temporary() override {
    asked_.push_back("temporary");
    if (facts_.temporary_failure) {
      throw Failure{*facts_.temporary_failure, "", "INDEX.TMP", 0, "bad"};
    }
  }
  data::CopyState against_temporary() override {
    asked_.push_back("contents");
    return facts_.against;
  }

 private:
  bool ask(const char* what, bool answer) {
    asked_.push_back(what);
    return answer;
  }
  const Facts& facts_;
  std::vector<std::string>& asked_;
  std::string name_ = "INDEX.BVX";
};

class DataFileRule : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataFileRule, DecidesAskingOnlyWhatItNeeds) {
  const DataCase& c = GetParam();
  std::vector<std::string> asked;
  FakeLook look(c.facts, asked);
  std::optional<FileAction> action;
  int code = 0;
  try {
    action = judge_data_file(look);
  } catch (const Failure& failure) {
    code = failure.code;
  }
  EXPECT_EQ(action, c.action);
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(asked, c.asked);
}

using data::CopyState;
INSTANTIATE_TEST_SUITE_P(
    Cases, DataFileRule,
    ::testing::Values(DataCase{"Untouched",
                               {true, false, {}, CopyState::kOther},
                               FileAction::kCopy,
                               0,
                               {"untouched", "holds old", "temporary"}},
                      DataCase{"UntouchedTemporaryGone",
                               {true, false, 94, CopyState::kOther},
                               {},
                               94,
                               {"untouched", "holds old", "temporary"}},
                      // Its status as recorded, its contents not: edited within the second.
                      DataCase{"UntouchedStatusEditedContents",
                               {true, false, {}, CopyState::kOther, false},
                               {},
                               94,
                               {"untouched", "holds old", "holds new", "temporary", "contents"}},
                      // Already replaced: the temporary may be gone, and is not asked for.
                      DataCase{"HoldsItsNewContents",
                               {false, true, 94, CopyState::kOther},
                               FileAction::kKeep,
                               0,
                               {"untouched", "holds new"}},
                      DataCase{"OnTheWay",
                               {false, false, {}, CopyState::kOnTheWay},
                               FileAction::kCopy,
                               0,
                               {"untouched", "holds new", "temporary", "contents"}},
                      DataCase{"OnTheWayTemporaryChanged",
                               {false, false, 94, CopyState::kOnTheWay},
                               {},
                               94,
                               {"untouched", "holds new", "temporary"}},
                      DataCase{"ChangedByAnotherProgram",
                               {false, false, {}, CopyState::kOther},
                               {},
                               94,
                               {"untouched", "holds new", "temporary", "contents"}}),
    [](const ::testing::TestParamInfo<DataCase>& param) { return param.param.name; });

// Two entries, renumbered in their number fields: "   12" becomes "    1", "    3" becomes "    2".
data::CommitRecord latest_record() {
  data::CommitRecord record;
  record.latest_existed = true;
  record.latest_before = std::string(58, 'a') + "   12" + std::string(58, 'b') + "    3";
  record.latest_after = std::string(58, 'a') + "    1" + std::string(58, 'b') + "    2";
  record.latest_length = record.latest_before.size();
  return record;
}

struct LatestCase {
  const char* name;
  std::string found;
  std::optional<LatestAction> action;
};

void PrintTo(const LatestCase& latest_case, std::ostream* out) {
  *out << latest_case.name;
}

class LatestRule : public ::testing::TestWithParam<LatestCase> {};

TEST_P(LatestRule, AcceptsOnlyTheOldTheNewOrAStartOfTheNewThenTheOld) {
  const data::CommitRecord record = latest_record();
  std::optional<LatestAction> action;
  try {
    action = judge_latest(record, true, GetParam().found.size(), GetParam().found, "LATEST.BVX");
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code, code::kCannotFinish);
  }
  EXPECT_EQ(action, GetParam().action);
}

const std::string kBefore = latest_record().latest_before;
const std::string kAfter = latest_record().latest_after;
INSTANTIATE_TEST_SUITE_P(
    Cases, LatestRule,
    ::testing::Values(
        LatestCase{"AsItWas", kBefore, LatestAction::kWrite},
        LatestCase{"Renumbered", kAfter, LatestAction::kWrite},
        LatestCase{"CutInTheFirstNumber", kAfter.substr(0, 61) + kBefore.substr(61),
                   LatestAction::kWrite},
        LatestCase{"CutInTheSecondEntry", kAfter.substr(0, 100) + kBefore.substr(100),
                   LatestAction::kWrite},
        // Another program's edit: "   11" is neither the old "   12" nor the new "    1".
        LatestCase{"FirstNumberEdited", std::string(58, 'a') + "   11" + kBefore.substr(63), {}},
        // The new second entry with the old first: not a start of the new list.
        LatestCase{"OnlyTheSecondRenumbered", kBefore.substr(0, 63) + kAfter.substr(63), {}},
        LatestCase{"TextEdited", "x" + kBefore.substr(1), {}},
        LatestCase{"Shortened", kBefore.substr(0, 100), {}}),
    [](const ::testing::TestParamInfo<LatestCase>& param) { return param.param.name; });

TEST(LatestRule, AMissingListIsCreatedOnlyWhenThereWasNone) {
  data::CommitRecord record = latest_record();
  EXPECT_THROW(judge_latest(record, false, 0, "", "LATEST.BVX"), Failure);
  record.latest_existed = false;
  record.latest_before.clear();
  record.latest_after.clear();
  EXPECT_EQ(judge_latest(record, false, 0, "", "LATEST.BVX"), LatestAction::kCreate);
}

// Who may leave a record or temporary that a run honours.
struct MakerCase {
  const char* name;
  std::uint64_t owner;  // of the leftover
  bool mediums;         // the medium shows one owner for every file
  std::uint64_t directory_owner;
  std::vector<std::uint64_t> file_owners;
  unsigned file_mode;  // of every data file and the latest list; the directory is 0777
  bool honoured;
};

void PrintTo(const MakerCase& c, std::ostream* out) {
  *out << c.name;
}

class Makers : public ::testing::TestWithParam<MakerCase> {};

TEST_P(Makers, HonourOnlyThoseWhoCouldHaveWrittenTheFiles) {
  const MakerCase& c = GetParam();
  zedero::Makers makers;
  makers.user = 1000;
  makers.owners_are_the_mediums = c.mediums;
  makers.directory.owner = c.directory_owner;
  makers.directory.mode = 0777;
  for (std::uint64_t owner : c.file_owners) {
    platform::FileStatus file;
    file.owner = owner;
    file.mode = c.file_mode;
    makers.files.push_back(file);
  }
  EXPECT_EQ(made_by_a_run(c.owner, makers), c.honoured);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, Makers,
    ::testing::Values(
        MakerCase{"TheUsersOwn", 1000, false, 1000, {2000, 2000}, 0666, true},
        MakerCase{"Roots", 0, false, 2000, {2000, 2000}, 0666, true},
        // The owner of every file and the directory, where owners are real: still another user.
        MakerCase{"TheFilesOwners", 2000, false, 2000, {2000, 2000}, 0666, false},
        MakerCase{"OneOwnerForAllOnAMediumWithout", 2000, true, 2000, {2000, 2000}, 0777, true},
        MakerCase{"NotTheDirectorysOnAMediumWithout", 2000, true, 3000, {2000, 2000}, 0777, false},
        MakerCase{"NotEveryFilesOnAMediumWithout", 2000, true, 2000, {2000, 3000}, 0777, false},
        // A read-only file there (the DOS attribute): not everyone who left the record could
        // write it.
        MakerCase{"AFileLessWritableThanTheDirectory", 2000, true, 2000, {2000}, 0555, false}),
    [](const ::testing::TestParamInfo<MakerCase>& param_info) {
      return std::string(param_info.param.name);
    });

// The source of a finishing copy: each check in its order, the first that fails thrown, and what
// comes after it never asked (a temporary not a run's is never read).
struct TemporaryCase {
  const char* name;
  bool there;
  std::optional<int> read_failure;  // the code reading it fails with, if it does
  std::uint64_t owner;
  bool matches;
  std::string detail;  // of the failure thrown; empty: none
  std::vector<std::string> asked;
};

void PrintTo(const TemporaryCase& c, std::ostream* out) {
  *out << c.name;
}

class TemporaryRule : public ::testing::TestWithParam<TemporaryCase> {};

TEST_P(TemporaryRule, ChecksInOrderAskingNothingPastTheFirstFailure) {
  const TemporaryCase& c = GetParam();
  zedero::Makers makers;
  makers.user = 1000;
  std::vector<std::string> asked;
  const TemporaryFound found{"INDEX.TMP", c.there,
                             [&] {
                               asked.push_back("owner");
                               if (c.read_failure)
                                 throw Failure{*c.read_failure, "open", "INDEX.TMP", 0, ""};
                               return c.owner;
                             },
                             [&] {
                               asked.push_back("matches");
                               return c.matches;
                             }};
  std::string detail;
  try {
    judge_temporary(found, "INDEX.BVX", makers);
  } catch (const Failure& failure) {
    detail = failure.code == code::kCannotFinish ? failure.detail : failure.operation;
  }
  EXPECT_EQ(detail.substr(0, c.detail.size()), c.detail);
  EXPECT_EQ(detail.empty(), c.detail.empty()) << detail;
  EXPECT_EQ(asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Temporaries, TemporaryRule,
    ::testing::Values(
        TemporaryCase{"Good", true, std::nullopt, 1000, true, "", {"owner", "matches"}},
        TemporaryCase{"Missing", false, std::nullopt, 1000, true, "missing, INDEX.BVX", {}},
        TemporaryCase{"Unreadable", true, code::kPermission, 1000, true, "open", {"owner"}},
        TemporaryCase{"AnotherUsers", true, std::nullopt, 2000, true, "owned by", {"owner"}},
        TemporaryCase{
            "Differs", true, std::nullopt, 0, false, "does not match", {"owner", "matches"}}),
    [](const ::testing::TestParamInfo<TemporaryCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace zedero

namespace zedero {
namespace {

platform::FileStatus modified_at(std::int64_t nanoseconds) {
  platform::FileStatus status;
  status.modified_seconds = nanoseconds / 1'000'000'000;
  status.modified_nanoseconds = nanoseconds % 1'000'000'000;
  return status;
}

// Where the lock does not reach other mounts: what a run left is left alone while it, or a data
// file, changed within the bound; nothing left, or all quiet long enough, is no failure.
TEST(LeftoversInUse, WhileTheyOrTheDataFilesChangedWithinTheBound) {
  constexpr std::int64_t kNow = 1'800'000'000LL * 1'000'000'000;
  const auto old = modified_at(kNow - kLeftoversQuiet);
  const auto fresh = modified_at(kNow - kLeftoversQuiet + 1);
  EXPECT_FALSE(leftovers_in_use({}, {fresh}, kNow).has_value());
  EXPECT_FALSE(leftovers_in_use({old}, {old, old}, kNow).has_value());
  const std::optional<Failure> leftover_fresh = leftovers_in_use({fresh}, {old}, kNow);
  ASSERT_TRUE(leftover_fresh.has_value());
  EXPECT_EQ(leftover_fresh->code, code::kLocked);
  EXPECT_TRUE(leftovers_in_use({old}, {old, fresh}, kNow).has_value());
  // A time ahead of this machine's clock: another machine's, and fresh for all it can tell.
  EXPECT_TRUE(leftovers_in_use({modified_at(kNow + 60'000'000'000)}, {old}, kNow).has_value());
}

}  // namespace
}  // namespace zedero
