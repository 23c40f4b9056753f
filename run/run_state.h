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
  bool trap_entered = false;
};

}  // namespace zedero
