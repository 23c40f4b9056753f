// The one failure handler of a run.
//
// Every failure of a run is thrown as a Failure; the run driver catches it, once, and hands it
// here together with what the trap must know of the run, which the run keeps up to date as it
// goes (Leftovers). The trap, in this order:
//  1. stops acting on signals: from now on they are only remembered;
//  2. closes every open file, dropping what it still gathers;
//  3. writes the failure to record 1 of ZE-DERO.ERR, except when another run holds the
//     directory: the log is then that run's;
//  4. removes the files the run made that mean nothing now, in the order given, flushing the
//     directory after each, so that a crash in between never brings back a later one without the
//     one before it (the commit record goes before the temporaries);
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

namespace zedero {

struct Leftovers {
  std::vector<std::string> remove;  // names on disk, in the order they are to go
  std::string note;                 // put before the description: what the user is to do
  unsigned log_mode = 0644;         // permission bits of a log that has to be created
};

// `step` is the step the failure happened in. Returns the exit status.
int enter_error_trap(const Failure& failure, int step, data::OpenFiles& files,
                     const Leftovers& leftovers);

// The line a failure puts on standard error: "ze-dero: error 70 at step 851: open INDEX.BVX:
// Permission denied (see ZE-DERO.ERR)".
std::string failure_line(const Failure& failure, int step, const std::string& note, bool logged);

}  // namespace zedero
