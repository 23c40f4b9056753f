// The first look's limits against what a run writes: the longest commit record it allows is the
// record of the longest data files a run accepts, read back whole.
#include "run/survey/first_look.h"

#include <gtest/gtest.h>

#include "data/commit_record.h"
#include "run/act/commit.h"
#include "run/survey/file_set.h"

namespace zedero {
namespace {

TEST(FirstLook, TheLongestRecordARunWritesIsReadWhole) {
  data::CommitRecord record;
  for (const FileSetRow& row : kFileSet) {
    data::CommitRecord::DataFile file;
    file.temporary.length = longest_file(row);
    file.pages.length = longest_file(row);
    file.pages.checksums.assign((file.pages.length + data::kPageSize - 1) / data::kPageSize, 7);
    record.files.push_back(file);
  }
  const std::string bytes = data::encode(record);
  EXPECT_EQ(bytes.size(), longest_commit_record());
  const auto decoded = commit_record_of(bytes, data::kCommitRecord);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->files[kOrdering].pages, record.files[kOrdering].pages);
}

// A record that a checksum passes but that records files longer than a run accepts was made by
// no run: refused, never taken for a torn record to remove.
TEST(FirstLook, ARecordOfFilesTooLongIsRefused) {
  data::CommitRecord record;
  record.files.resize(kFileCount);
  record.files[1].temporary.length = longest_file(kFileSet[1]) + 1;
  try {
    commit_record_of(data::encode(record), data::kCommitRecord);
    ADD_FAILURE() << "accepted";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code, code::kOutOfRange);
    EXPECT_EQ(failure.file, data::kCommitRecord);
  }
}

}  // namespace
}  // namespace zedero
