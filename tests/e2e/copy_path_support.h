// What the PATH tests share: directories made with a mode, a stand-in cp that leaves a marker, and
// one database listed and then sorted with a given PATH.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/support/scratch.h"

namespace zedero::testing {

// `path` and the directories on the way made, `path` given `mode` (and `owner`, when given).
std::string made(const std::string& path, mode_t mode, std::optional<uid_t> owner = std::nullopt);

// Writes at `path` a cp that touches `marker` and then copies with /bin/cp, with `mode`.
void write_stand_in_cp(const std::string& path, const std::string& marker, mode_t mode = 0755);

// A hook for the programs run: they see `path` as PATH.
std::function<void()> with_path(const std::string& path);

// A database of 12 reviews out of order listed, then sorted, each program seeing `path` as PATH.
struct ListedAndRun {
  RunResult listing;
  RunResult run;
  std::string differences;  // between what the run left and what a clean run leaves
};
ListedAndRun list_and_run(const std::string& path);

}  // namespace zedero::testing
