// The replacement's phases move only as a run moves them: a move no run makes is refused, and the
// phase the trap acts on stays what it was.
#include "run/act/phase.h"

#include <gtest/gtest.h>

#include <vector>

namespace zedero {
namespace {

struct Move {
  Phase from;
  Phase to;
};

TEST(Phase, AMoveNoRunMakesIsRefusedAndLeavesThePhase) {
  // Each would have the trap remove what must stay, or keep what must go.
  const std::vector<Move> refused = {
      {Phase::kWriting, Phase::kCopying},    {Phase::kWriting, Phase::kNone},
      {Phase::kNone, Phase::kCommitted},     {Phase::kNone, Phase::kCleaningUp},
      {Phase::kCleaningUp, Phase::kCopying}, {Phase::kCommitted, Phase::kNone},
  };
  for (const Move& move : refused) {
    Leftovers leftovers;
    leftovers.phase = move.from;
    EXPECT_THROW(change_phase(leftovers, move.to), Failure);
    EXPECT_EQ(leftovers.phase, move.from);
  }
}

TEST(Phase, ARunsOwnReplacementGoesThroughEveryPhaseInTurn) {
  Leftovers leftovers;
  for (Phase to : {Phase::kWriting, Phase::kCommitted, Phase::kCopying, Phase::kCopying,
                   Phase::kCleaningUp, Phase::kNone}) {
    change_phase(leftovers, to);
    EXPECT_EQ(leftovers.phase, to);
  }
}

}  // namespace
}  // namespace zedero
