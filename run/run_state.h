// The state of one run, shared by all its stages.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "data/file_layouts.h"
#include "data/record_file.h"

namespace zedero {

using TitleKey = std::array<char, data::kTitleRecordLength>;

// Per sorted position (index 0 is position 1): the title and the review's old record number.
struct SortTable {
  std::vector<TitleKey> keys;
  std::vector<int> old_numbers;
};

// The latest list as it was and as the renumbering makes it. It is written whole, just before the
// data files are replaced. A failure before the first copy puts it back; from the first copy on
// it stays renumbered, to match the new file set that is then in place or kept in the
// temporaries.
struct LatestList {
  bool existed = false;
  std::uint64_t length = 0;  // of the whole file
  std::string before;        // entries 1 to 10 as they were on disk
  std::string after;         // the same entries renumbered
  bool changing = false;     // written, and the data files not yet replaced and verified
};

struct RunState {
  data::LayoutParameters layout;
  // The section of the run in progress; the error trap reports it.
  int step = 0;
  std::int16_t record_count = 0;
  bool moved = false;
  SortTable table;
  // Per sorted position: the record number the rewrite gave the review, 0 when it was dropped.
  std::vector<int> new_numbers;
  data::OpenFiles files;
  // Names on disk of the temporaries this run created; the trap removes only these.
  std::vector<std::string> created_temporaries;
  // From the first copy over a data file until every copy is verified on disk, the temporaries
  // may be the only complete copy of the database: the trap must keep them.
  bool keep_temporaries = false;
  LatestList latest;
  bool trap_entered = false;
};

}  // namespace zedero
