// The file set: REVIEW.BVX, INDEX.BVX and TITLE.BVX, parallel by record number. Everything that
// handles the data files one by one (opening, the rewrite, the commit record, the copies, the
// check, the lister, the tests) follows this table; adding a file is one row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "data/file_layouts.h"
#include "errors/steps.h"

namespace zedero {

// A title as TITLE.BVX holds it: the sort key, its first byte the deletion mark.
using TitleKey = std::array<char, data::kTitleRecordLength>;

struct FileSetRow {
  const char* name;
  const char* temporary;
  const char* records;  // what its records are, for a sentence: "index records"
  std::size_t record_length;
  int open_step;  // the step that opens it
  int copy_step;  // the step that copies its records into the temporary
  // Its part beyond being parallel: exactly one file gives the record count, and one the titles,
  // which give the order and the deletion marks.
  bool gives_count = false;
  bool gives_order = false;
};

// In the order of opening, writing and copying.
inline constexpr std::array<FileSetRow, 3> kFileSet = {{
    {data::kReviewFile, data::kReviewTemporary, "reviews", data::kReviewRecordLength,
     step::kOpenReviews, step::kCopyReview, true, false},
    {data::kIndexFile, data::kIndexTemporary, "index records", data::kIndexRecordLength,
     step::kOpenIndex, step::kCopyIndex, false, false},
    {data::kTitleFile, data::kTitleTemporary, "titles", data::kTitleRecordLength, step::kOpenTitles,
     step::kCopyTitle, false, true},
}};
inline constexpr std::size_t kFileCount = kFileSet.size();

// The position in kFileSet of the one file with `role`.
constexpr std::size_t position_with(bool FileSetRow::*role) {
  for (std::size_t i = 0; i < kFileSet.size(); ++i) {
    if (kFileSet[i].*role) return i;
  }
  return kFileSet.size();
}
// The file that gives the record count, opened first: the reviews.
inline constexpr std::size_t kCounting = position_with(&FileSetRow::gives_count);
// The file that gives the order and the deletion marks: the titles.
inline constexpr std::size_t kOrdering = position_with(&FileSetRow::gives_order);
static_assert(kCounting == 0, "the file that gives the count is opened first");
static_assert(kOrdering < kFileSet.size(), "one file gives the order");

// The longest data file a run accepts: as many of its records as the record count can number,
// and a part of one shorter than half a record, which the count rounds away. Longer files are
// refused before anything is read (code 6), so that nothing a run or the lister does costs more
// than a database of that size.
constexpr std::uint64_t longest_file(const FileSetRow& row) {
  return static_cast<std::uint64_t>(data::kMaximumRecordCount) * row.record_length +
         (row.record_length - 1) / 2;
}

// Every name the run reads, writes or creates, in the order it checks them before anything else.
inline std::vector<std::string_view> names_the_run_uses() {
  std::vector<std::string_view> names = {data::kLatestFile, data::kErrorLog, data::kCommitRecord};
  for (const FileSetRow& row : kFileSet) {
    names.push_back(row.name);
    names.push_back(row.temporary);
  }
  return names;
}

// While the temporaries are written, every data file and its temporary are open at once.
inline constexpr std::size_t kMaximumOpenFiles = 2 * kFileCount;

}  // namespace zedero
