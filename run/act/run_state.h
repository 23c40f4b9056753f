// The state of one run, shared by all its stages.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "data/checksum.h"
#include "data/commit_record.h"
#include "data/file_layouts.h"
#include "data/record_file.h"
#include "errors/error_trap.h"
#include "errors/steps.h"
#include "platform/system_calls.h"
#include "run/plan/replacement_rules.h"
#include "run/plan/title_order.h"
#include "run/survey/file_set.h"
#include "run/survey/run_survey.h"

namespace zedero {

// The latest list as it was and as the renumbering makes it.
struct LatestList {
  bool existed = false;
  data::FileIdentity seen;      // as it was read
  platform::Audience audience;  // who may use it
  std::uint64_t length = 0;     // of the whole file
  std::string before;           // entries 1 to 10 as they were on disk
  std::string after;            // the same entries renumbered
};

// What the rewrite left (step 880).
struct Rewritten {
  // The numbers it gave the reviews are the plan's (Plan::new_numbers).
  // Each temporary: what it holds, and its identity once written and flushed (while that is
  // unchanged, so is what it holds).
  std::array<data::Seal, kFileCount> sealed{};
  std::array<data::FileIdentity, kFileCount> temporary_identities{};
};

// The state of one run that the error trap needs: its step, its open files, its lock and what it
// leaves; the stages hand each other their results as values, not through this.
struct RunState {
  // The section of the run in progress; the error trap reports it.
  int step = step::kStart;
  data::OpenFiles files{kMaximumOpenFiles};
  // The directory lock, held from the start to the end of the run, the trap's work included.
  platform::DirectoryLock lock;
  // What the error trap must remove, and what it must tell the user.
  Leftovers leftovers;
};

// Sets the step for a part of the run that has a number of its own, and sets the step it was
// back at the end; a failure inside keeps the part's number for the trap to report.
class StepScope {
 public:
  StepScope(int& step, int inner) : step_(step), outer_(step) { step_ = inner; }
  ~StepScope() {
    if (std::uncaught_exceptions() == exceptions_) step_ = outer_;
  }
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

 private:
  int& step_;
  int outer_;
  int exceptions_ = std::uncaught_exceptions();
};

}  // namespace zedero
