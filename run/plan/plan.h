// The next ze-dero run foretold from a snapshot of its directory, step by step: where it stops
// and why, what it does with an interrupted replacement, and how it renumbers. The rules are the
// run's own (run/plan/replacement_rules.h, run/act/title_sort.h, run/numbering.h); nothing here
// changes a file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/steps.h"
#include "platform/failure.h"
#include "run/survey/file_set.h"
#include "run/survey/survey.h"

namespace zedero {

// The failure the next run ends with.
struct Stop {
  int step = step::kStart;
  Failure failure;
  // The run stops before it reads any file: at the lock or at its first look at the names.
  bool before_looking = false;
};

enum class Recovery {
  kNothing,   // nothing is left from an earlier run
  kRemoves,   // a run stopped before its commit point: its files go
  kFinishes,  // a committed replacement is finished
};

struct Plan {
  std::optional<Stop> stop;
  Recovery recovery = Recovery::kNothing;
  // In a committed replacement that can be finished: what happens to each data file and to the
  // latest list.
  std::array<std::string, kFileCount> plans;
  std::string latest_plan;
  std::optional<bool> in_order;  // when the run gets as far as sorting
  bool rewrites = false;         // the temporaries are written and replace the data files
  // By record number (index 0 unused): the number the rewrite gives the review, 0 when dropped.
  std::vector<int> new_numbers;
  std::uint64_t marked = 0;
  std::uint64_t kept = 0;
  // The number each latest entry holds after the run, when the run changes the list.
  std::optional<std::vector<long>> latest_after;
  // When the next run cannot finish a committed replacement (code 94): what ze-dero --finish and
  // ze-dero --abandon would do, or the failure that refuses each.
  struct Settling {
    std::optional<Failure> refused;
    std::string does;
  };
  std::optional<Settling> finish;
  std::optional<Settling> abandon;
};

Plan plan_next_run(const Survey& db);

}  // namespace zedero
