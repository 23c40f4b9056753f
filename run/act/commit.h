// The commit record on disk (its layout is data/commit_record.h; the protocol
// run/act/replacement.h): making one from the run's state, writing it as the commit point, reading
// one back, and removing what a run left before its commit point.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "data/commit_record.h"
#include "platform/failure.h"
#include "platform/file_names.h"
#include "run/act/run_state.h"
#include "run/survey/commit_reading.h"

namespace zedero {

// Another program changed `file` during the run, before anything was changed (code 93).
Failure changed_during_run(const std::string& file);

// The record of this run's replacement: the temporaries as written, and each data file read once
// more through the handle it is judged by, still what the run read (code 93 if not), with its
// contents page by page; the latest list as it is and as renumbered.
data::CommitRecord prepare_commit(const OpenedSet& opened, const Rewritten& rewritten,
                                  const LatestList& latest);

// The commit point: `record` written under `name` for `audience`, flushed, and the directory
// flushed.
void write_commit_record(RunState& state, const data::CommitRecord& record, const std::string& name,
                         const platform::Audience& audience);

// What a run that stopped before its commit point left (Plan::stale: a record that failed its
// checksum, temporaries, each as found), removed, and the directory flushed.
void remove_stale_files(const std::vector<std::string>& names);

}  // namespace zedero
