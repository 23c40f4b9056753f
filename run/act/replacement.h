// Putting the new file set in place of the old one, so that whatever stops a run (a failure, a
// signal, kill -9, a crash of the machine), the next run leaves exactly the database one clean
// run would have, with no temporary or commit record left.
//
// The phases, what is on disk in each, and what the trap and the next run do:
//
// 1. Writing (step 880, file_set_rewrite.h). REVIEW.TMP, INDEX.TMP and TITLE.TMP are created
//    private, given their data file's mode, written, flushed, and the directory flushed. The data
//    files and LATEST.BVX are untouched.
//    Failure: the trap removes the temporaries. Crash: the next run finds temporaries and no
//    commit record; it removes them and runs as usual.
//
// 2. Committing (step 881). The run checks that no other program changed REVIEW.BVX, INDEX.BVX,
//    TITLE.BVX or LATEST.BVX since it read them (code 93 if one did), then writes ZE-DERO.JNL
//    (data/commit_record.h): each temporary's length and checksum, each data file's identity,
//    length and modification time, and the latest list's entries before and after the
//    renumbering. The record is flushed, then the directory: from then on the replacement is
//    committed.
//    Failure: the trap removes the record, flushes the directory, then removes the temporaries.
//    Crash: a record cut short fails its checksum and counts as none (phase 1); a whole one is
//    finished (phase 3).
//
// 3. Replacing (step 881; step 845 in a later run that finds the record). Each data file is
//    judged first: one that is as the record says it was, or that holds the start of its
//    temporary (a copy cut short), gets `cp` of the temporary, one command a file through
//    /bin/sh, the commands all at once; one that already holds its temporary is left as it is.
//    Once all have ended, each is read back and compared with its temporary byte for byte (or
//    with the temporary's checksum when that is gone) and flushed, in the files' order. Then LATEST.BVX gets the renumbered entries in one write and is flushed.
//    A data file that is none of those, a temporary that does not match the record, or a latest
//    list that is neither as it was nor renumbered, means that another program changed them:
//    nothing is changed, and the failure (code 94) says what was found.
//    Failure: the trap keeps everything, and the log says to run again; the failure is the first
//    file's that failed, the others as their copies left them. Crash: the copies in progress may
//    each be done, cut short or not begun; the next run judges each file on its own, does this
//    phase again, then phase 4, then goes on as a normal run.
//
// 4. Cleaning up (same steps). The temporaries are removed and the directory flushed; then the
//    record is removed and the directory flushed, so that a crash never brings back temporaries
//    without their record. Failure or crash: the next run finds the record, sees every file done,
//    and finishes the cleaning.
//
// SIGINT, SIGTERM and SIGHUP wait from the commit to the end of phase 4. The directory lock,
// which the copy commands inherit, keeps a second run out the whole time.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/commit_record.h"
#include "platform/failure.h"
#include "run/act/run_state.h"
#include "run/plan/replacement_rules.h"
#include "run/survey/survey.h"

namespace zedero {

// Step 845: when an earlier run left anything, what the plan of a survey of the directory
// decides (run/plan/leftovers_plan.h plan_recovery), carried out: the replacement of an
// interrupted run finished, each data file as planned (a look while acting that finds one
// needing another action stops with 93, nothing changed), or what a run left before its commit
// point removed (stale temporaries, a record cut short), or the planned refusal.
// Returns whether it finished an interrupted replacement. `time_resolution` is
// platform::time_resolution(), for the looks at the files while finishing.
bool recover_interrupted_run(RunState& state, std::int64_t time_resolution);

// Step 845 of ze-dero --finish: the committed replacement under `record_name` carried out as
// recorded, whatever the data files now hold, with each data file's action as `planned`
// (run/plan/leftovers_plan.h plan_settlement). A data file the judging while acting finds
// needing another action was changed since the plan's look: code 93, nothing changed.
void finish_as_decided(RunState& state, const data::CommitRecord& record,
                       const std::string& record_name, std::int64_t time_resolution,
                       const std::array<FileAction, kFileCount>& planned);

// Step 881: the latest list renumbered by the plan's `new_numbers` (Plan::new_numbers), the
// commit, the copies and the cleaning up of phases 2 to 4, after write_temporaries. With
// `before_commit` (the plan's stop at 881, run/plan/plan.h plan_rewrite_stop), that failure is
// thrown where the commit would be written, once the files are checked as the run read them.
void replace_data_files(RunState& state, const OpenedSet& opened, const Rewritten& rewritten,
                        const std::vector<int>& new_numbers,
                        const std::optional<Failure>& before_commit);

}  // namespace zedero
