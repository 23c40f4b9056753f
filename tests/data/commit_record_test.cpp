// The commit record's own layout: what is encoded is decoded again, and anything less than a
// whole, intact record decodes as none. And when a data file still counts as the one it was.
#include "data/commit_record.h"

#include <gtest/gtest.h>

#include <string>

namespace zedero::data {
namespace {

CommitRecord sample_record() {
  CommitRecord record;
  record.files.push_back({{691 * 3, 0x01020304}, {7, 1234567, 691 * 4, 1766371200, 5}});
  record.files.push_back({{30, 0xfffffffe}, {7, 1234568, 40, 1766371201, 999999999}});
  record.files.push_back({{0, 0}, {7, 1234569, 0, -1, 0}});
  record.latest_existed = true;
  record.latest_length = 700;
  record.latest_before = std::string(kLatestRegion, 'b');
  record.latest_after = std::string(63, 'a');
  return record;
}

TEST(CommitRecord, DecodesWhatWasEncoded) {
  const CommitRecord record = sample_record();
  const std::string bytes = encode(record);
  ASSERT_EQ(bytes.size(), commit_record_length(3));
  const auto decoded = decode(bytes);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->files.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decoded->files[i].temporary, record.files[i].temporary) << i;
    EXPECT_EQ(decoded->files[i].before, record.files[i].before) << i;
  }
  EXPECT_EQ(decoded->latest_existed, true);
  EXPECT_EQ(decoded->latest_length, 700u);
  EXPECT_EQ(decoded->latest_before, record.latest_before);
  EXPECT_EQ(decoded->latest_after, record.latest_after);
}

TEST(CommitRecord, AnythingButAWholeIntactRecordIsNone) {
  const std::string bytes = encode(sample_record());
  EXPECT_FALSE(decode(""));
  EXPECT_FALSE(decode(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(decode(bytes + '\0'));
  for (std::size_t at = 0; at < bytes.size(); at += 37) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    EXPECT_FALSE(decode(damaged)) << "a byte changed at " << at;
  }
}

struct IdentityCase {
  const char* name;
  FileIdentity now;
  bool unchanged;
};

class Identity : public ::testing::TestWithParam<IdentityCase> {};

constexpr FileIdentity kBefore = {7, 100, 691, 1766371200, 5};

TEST_P(Identity, UnchangedSinceBefore) {
  EXPECT_EQ(GetParam().now.unchanged_since(kBefore), GetParam().unchanged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Identity,
    ::testing::Values(IdentityCase{"Same", kBefore, true},
                      IdentityCase{"OtherInode", {7, 101, 691, 1766371200, 5}, false},
                      IdentityCase{"Longer", {7, 100, 692, 1766371200, 5}, false},
                      IdentityCase{"Touched", {7, 100, 691, 1766371200, 6}, false},
                      // After a reboot the file system may have another device number, and with
                      // it other inode numbers: length and time decide.
                      IdentityCase{"RemountedElsewhere", {9, 555, 691, 1766371200, 5}, true},
                      IdentityCase{"RemountedAndTouched", {9, 555, 691, 1766371201, 5}, false}),
    [](const ::testing::TestParamInfo<IdentityCase>& param) { return param.param.name; });

}  // namespace
}  // namespace zedero::data
