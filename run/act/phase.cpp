/*
 * Holds the table of allowed phase moves and applies it before the phase is stored; the names
 * serve only the message of a refused move.
 */
#include "run/act/phase.h"

#include <string>

#include "platform/failure.h"

namespace zedero {
namespace {

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::kNone:
      return "none";
    case Phase::kWriting:
      return "writing";
    case Phase::kCommitted:
      return "committed";
    case Phase::kCopying:
      return "copying";
    case Phase::kCleaningUp:
      return "cleaning up";
  }
  return "?";
}

}  // namespace

bool phase_may_move(Phase from, Phase to) {
  switch (from) {
    case Phase::kNone:
      return to == Phase::kNone || to == Phase::kWriting || to == Phase::kCopying;
    case Phase::kWriting:
      // Writing has no move to itself, so starting the temporaries a second time from this phase
      // throws.
      return to == Phase::kCommitted;
    case Phase::kCommitted:
      return to == Phase::kCommitted || to == Phase::kCopying;
    case Phase::kCopying:
      return to == Phase::kCopying || to == Phase::kCommitted || to == Phase::kNone ||
             to == Phase::kCleaningUp;
    case Phase::kCleaningUp:
      return to == Phase::kNone;
  }
  return false;
}

void change_phase(Leftovers& leftovers, Phase to) {
  // Checked before the assignment: committed to cleaning up, for example, throws "cannot move from
  // phase committed to cleaning up" and leaves the phase committed.
  if (!phase_may_move(leftovers.phase, to)) {
    throw Failure{code::kDeviceIo, "", "", 0,
                  std::string("the replacement cannot move from phase ") +
                      phase_name(leftovers.phase) + " to " + phase_name(to)};
  }
  leftovers.phase = to;
}

}  // namespace zedero
