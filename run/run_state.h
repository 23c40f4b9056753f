// The state of one run, shared by all its stages.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "data/checksum.h"
#include "data/commit_record.h"
#include "data/file_layouts.h"
#include "data/record_file.h"
#include "errors/error_trap.h"
#include "errors/steps.h"
#include "platform/system_calls.h"
#include "run/file_set.h"

namespace zedero {

using TitleKey = std::array<char, data::kTitleRecordLength>;

// Per sorted position (index 0 is position 1): the title and the review's old record number.
struct SortTable {
  std::vector<TitleKey> keys;
  std::vector<int> old_numbers;
};

// The latest list as it was and as the renumbering makes it.
struct LatestList {
  bool existed = false;
  data::FileIdentity seen;   // as it was read
  unsigned mode = 0;         // its permission bits
  std::uint64_t length = 0;  // of the whole file
  std::string before;        // entries 1 to 10 as they were on disk
  std::string after;         // the same entries renumbered
};

struct RunState {
  // The section of the run in progress; the error trap reports it.
  int step = step::kStart;
  std::int16_t record_count = 0;
  bool moved = false;
  SortTable table;
  // Per sorted position: the record number the rewrite gave the review, 0 when it was dropped.
  std::vector<int> new_numbers;
  data::OpenFiles files{kMaximumOpenFiles};
  // The directory lock, held from the start to the end of the run.
  platform::DirectoryLock lock;
  // Each data file as it was opened, and each temporary as it was written.
  std::array<data::FileIdentity, kFileCount> seen{};
  std::array<unsigned, kFileCount> modes{};
  std::array<data::Seal, kFileCount> sealed{};
  // Each temporary as it stood once written and flushed: while this is unchanged, so is what it
  // holds.
  std::array<data::FileIdentity, kFileCount> temporaries{};
  // The permission bits of REVIEW.BVX: no file the run creates is more open.
  unsigned database_mode = 0644;
  LatestList latest;
  // What the error trap must remove, and what it must tell the user.
  Leftovers leftovers;
  // The run began by finishing the replacement of an interrupted run.
  bool finished_interrupted = false;
};

}  // namespace zedero
