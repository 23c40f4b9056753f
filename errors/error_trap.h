// The one failure handler of a run.
//
// Every failure of a run is thrown as a Failure; the run driver catches it, once, and hands it
// here together with what the trap must know of the run, which the run keeps up to date as it
// goes (Leftovers). The trap, in this order:
//  1. stops acting on signals: from now on they are only remembered;
//  2. closes every open file, dropping what it still gathers;
//  3. writes the failure to record 1 of ZE-DERO.ERR, except when another run holds the
//     directory: the log is then that run's;
//  4. removes the files the run made that mean nothing now, as its phase says, flushing the
//     directory after each, so that a crash in between never brings back a later one without the
//     one before it (the commit record goes before the temporaries); a log that could not be
//     written for want of room is written again after that, into the room they freed;
//  5. clears the screen, as the end of every run does, and prints one line on standard error.
// Every action is tried even when one before it failed: a full disk must not be left fuller. A
// failure inside the trap is not trapped again: one more line on standard error says in words
// that the failure could not be recorded in ZE-DERO.ERR and why, another what of the clean-up
// failed, and the exit status is 2.
#pragma once

#include <string>
#include <vector>

#include "data/record_file.h"
#include "platform/failure.h"
#include "platform/system_calls.h"

namespace zedero {

// Where a run stands in replacing its data files (the manual is run/act/replacement.h). The trap
// decides from it what to remove and what to tell the user.
enum class Phase {
  kNone,        // no file of this run's own is there
  kWriting,     // its temporaries exist; the data files are untouched: the temporaries go
  kCommitted,   // its commit record is on disk, nothing changed yet: the record goes, then the rest
  kCopying,     // a data file may have changed: everything stays for the next run to finish
  kCleaningUp,  // every file is replaced: the next run removes what is left
};

// What the trap must know of the run, kept up to date as the run goes.
struct Leftovers {
  Phase phase = Phase::kNone;
  std::vector<std::string> temporaries;  // names on disk, registered as each is created
  std::string record;                    // the commit record's name on disk, once created
  // Who a log that has to be created is for: what the reviews are open to, once they are open.
  platform::Audience log_audience{0644, 0, {}, true};
  // "--finish" or "--abandon" while a person's settlement runs, else empty.
  std::string settling;

  // The files the trap removes, in the order they are to go.
  std::vector<std::string> to_remove() const;
  // What the user is told before the failure's description.
  std::string note(const Failure& failure) const;
};

// `step` is the step the failure happened in. Returns the exit status.
int enter_error_trap(const Failure& failure, int step, data::OpenFiles& files,
                     const Leftovers& leftovers);

// The line a failure puts on standard error: "ze-dero: error 70 at step 851: open INDEX.BVX:
// Permission denied (see ZE-DERO.ERR)". `settling` is the settlement that was refused, if any:
// the advice then offers the other way only.
std::string failure_line(const Failure& failure, int step, const std::string& note, bool logged,
                         const std::string& settling = "");

}  // namespace zedero
