// The file set: REVIEW.BVX, INDEX.BVX and TITLE.BVX, parallel by record number. Everything that
// handles the data files one by one (opening, the rewrite, the commit record, the copies, the
// check, the lister, the tests) follows this table; adding a file is one row.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "data/file_layouts.h"
#include "errors/steps.h"

namespace zedero {

struct DataFile {
  const char* name;
  const char* temporary;
  std::size_t record_length;
  int open_step;  // the step that opens it
  int copy_step;  // the step that copies its records into the temporary
};

// In the order of opening, writing and copying. The reviews come first: they give the record
// count. The titles give the order and the deletion marks.
inline constexpr std::array<DataFile, 3> kFileSet = {{
    {data::kReviewFile, data::kReviewTemporary, data::kReviewRecordLength, step::kOpenReviews,
     step::kCopyReview},
    {data::kIndexFile, data::kIndexTemporary, data::kIndexRecordLength, step::kOpenIndex,
     step::kCopyIndex},
    {data::kTitleFile, data::kTitleTemporary, data::kTitleRecordLength, step::kOpenTitles,
     step::kCopyTitle},
}};
inline constexpr std::size_t kFileCount = kFileSet.size();
inline constexpr std::size_t kReviews = 0;
inline constexpr std::size_t kTitles = 2;

// Every name the run reads, writes or creates, in the order it checks them before anything else.
inline std::vector<std::string_view> names_the_run_uses() {
  std::vector<std::string_view> names = {data::kLatestFile, data::kErrorLog, data::kCommitRecord};
  for (const DataFile& row : kFileSet) {
    names.push_back(row.name);
    names.push_back(row.temporary);
  }
  return names;
}

// While the temporaries are written, every data file and its temporary are open at once.
inline constexpr std::size_t kMaximumOpenFiles = 2 * kFileCount;

}  // namespace zedero
