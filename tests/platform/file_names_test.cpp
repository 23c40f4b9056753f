#include "platform/file_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "tests/support/scratch.h"

namespace zedero::platform {
namespace {

struct LookupCase {
  const char* name;
  std::vector<std::string> entries;  // made in the directory, in this order
  std::optional<std::string> found;  // what find_on_disk("REVIEW.BVX") gives
  // When two entries match: the two names the failure gives, in byte order.
  std::optional<std::string> clash;
};

void PrintTo(const LookupCase& c, std::ostream* out) {
  *out << c.name;
}

class FindOnDiskTest : public ::testing::TestWithParam<LookupCase> {
 protected:
  void SetUp() override { previous_ = std::filesystem::current_path(); }
  void TearDown() override { std::filesystem::current_path(previous_); }
  std::filesystem::path previous_;
};

TEST_P(FindOnDiskTest, FindsMatchIgnoringCase) {
  testing::ScratchDir dir;
  for (const std::string& entry : GetParam().entries) dir.write(entry, "x");
  std::filesystem::current_path(dir.path());
  // The name asked for may itself be in any case.
  for (const char* asked : {"REVIEW.BVX", "review.Bvx"}) {
    if (!GetParam().clash) {
      EXPECT_EQ(find_on_disk(asked), GetParam().found) << asked;
      continue;
    }
    // Which one is meant cannot be known: both are named, and the run is to refuse.
    try {
      find_on_disk(asked);
      ADD_FAILURE() << asked << ": two matching names were not refused";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.code, code::kAmbiguousName);
      EXPECT_EQ(failure.description(),
                "find REVIEW.BVX: " + *GetParam().clash + " both match; rename or remove one");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FindOnDiskTest,
    ::testing::Values(
        LookupCase{"Missing", {"INDEX.BVX", "REVIEW.BV", "REVIEW.BVXX"}, std::nullopt, {}},
        LookupCase{"UpperCase", {"REVIEW.BVX"}, "REVIEW.BVX", {}},
        LookupCase{"LowerCase", {"review.bvx"}, "review.bvx", {}},
        LookupCase{
            "MixedCaseAmongOthers", {"INDEX.BVX", "Review.bvx", "REVIEW.BV"}, "Review.bvx", {}},
        LookupCase{"UpperAndLowerCase",
                   {"review.bvx", "REVIEW.BVX"},
                   std::nullopt,
                   "REVIEW.BVX and review.bvx"},
        // 'R' (82) comes before 'r' (114) in byte order, whatever the directory order.
        LookupCase{"TwoMixedCases",
                   {"review.Bvx", "Review.Bvx"},
                   std::nullopt,
                   "Review.Bvx and review.Bvx"},
        LookupCase{"OnlyLettersFold", {"REVIEW,BVX", "REVIEW.BV\xd8"}, std::nullopt, {}}),
    [](const ::testing::TestParamInfo<LookupCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(FindOnDisk, BytesAboveAsciiAreNotFolded) {
  testing::ScratchDir dir;
  dir.write("caf\xc9.BVX", "x");
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(find_on_disk("caf\xe9.bvx"), std::nullopt);
  EXPECT_EQ(find_on_disk("CAF\xc9.bvx"), "caf\xc9.BVX");
  std::filesystem::current_path(previous);
}

TEST(UpperCaseName, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(upper_case_name("REVIEW.tmp"), "REVIEW.TMP");
  EXPECT_EQ(upper_case_name("ze-dero.err"), "ZE-DERO.ERR");
  EXPECT_EQ(upper_case_name("a\xe9z"), "A\xe9Z");
}

}  // namespace
}  // namespace zedero::platform
