// Makes the latest-reviews list follow the new record numbers.
#pragma once

#include <vector>

#include "data/commit_record.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "run/act/run_state.h"

namespace zedero {

// Steps 881 and 884: reads the list and works out every renumbered entry by the plan's numbers
// (`new_numbers`, as Plan::new_numbers); nothing is written. The replacement writes the result
// (run/act/replacement.h). Those numbers are the ones the rewrite wrote as long as the titles are
// as the survey read them, which the commit makes sure of before it takes the files into its
// record (run/act/commit.h).
LatestList prepare_latest_renumbering(RunState& state, const std::vector<int>& new_numbers);

// The latest list, open, as a replacement judged it (run/act/replacement.h).
struct OpenLatest {
  platform::File file;
  data::FileIdentity judged;
  std::string held;  // entries 1 to 10 as judged, for when the times cannot tell a change
};

// The latest list must be as it was, renumbered, or on the way between the two
// (run/plan/replacement_rules.h); one that a person wants finished (`forced`) is taken whatever it
// holds.
OpenLatest judge_latest_list(const data::CommitRecord& record, const platform::Listing& listing,
                             bool forced);

// The renumbered entries in one write, flushed: the list is either as it was or wholly renumbered,
// and a crash cuts it at worst. A list made here is given `audience`; one that was there keeps
// its own.
void write_latest_list(const data::CommitRecord& record, OpenLatest& latest,
                       const platform::Audience& audience, bool forced);

}  // namespace zedero
