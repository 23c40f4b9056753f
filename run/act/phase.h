// The replacement's phases (errors/error_trap.h) change only here, through one checked move: the
// trap removes or keeps files by the phase, so a phase a run never passes through could have it
// remove what it must keep. The moves a run makes:
//   none -> writing          the temporaries are about to be created
//   writing -> committed     the commit record is created
//   committed -> copying     the first change to a data file is about to be made
//   none -> copying          the same, in a replacement a later run or --finish carries out
//   copying -> copying       each further copy, and the last look after them
//   copying -> committed     a change by another program found before the first copy began:
//                            nothing is changed after all (the run's own commit)
//   copying -> none          the same, in a replacement a later run carries out
//   committed -> committed,
//   none -> none             the same, found before the first change was begun
//   copying -> cleaning up   every data file is replaced
//   cleaning up -> none      the temporaries and the record are gone
#pragma once

#include "errors/error_trap.h"

namespace zedero {

// Whether a run ever moves from `from` to `to`.
bool phase_may_move(Phase from, Phase to);

// Moves `leftovers` to phase `to`; a move no run makes is a fault of the program: it throws,
// and the trap acts on the phase as it was.
void change_phase(Leftovers& leftovers, Phase to);

}  // namespace zedero
