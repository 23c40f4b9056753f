// The states a crash of the machine can leave a directory in, built from the effects one run
// recorded (start_recording_effects), in the manner of ALICE and CrashMonkey.
//
// The model of the disk, at any moment of the run:
// - What a file held when it was last flushed (fsync) is durable. A file never flushed since the
//   run began holds what it held before the run (a file that existed) or nothing (a new one).
// - The writes and truncations made to a file since its last flush may be lost. Those that
//   survive are a prefix, in order; the last surviving write may be cut short (to its first
//   half). A file that no surviving change touched keeps its old modification time too.
// - The entries made or removed in the directory since its last flush (fsync of the directory)
//   survive as any subset of those changes, in any combination. With more than
//   kExhaustiveDirectoryChanges pending, only the in-order prefixes, each change alone and each
//   left out are tried.
// - Flushing a file does not make its name durable, and a file whose creation was lost is absent
//   whatever was written to it. A file whose removal was lost is there, as its own model says.
// - `exec cp 'X.TMP' 'X.BVX'` (a command effect) cuts X.BVX to nothing, then writes X.TMP's
//   contents to it in kCopyChunk pieces, none of them flushed. Until X.BVX is flushed, a crash
//   may also have kept its pages out of order: the cut lost with the first pages written, the
//   new contents followed by the rest of the old file, each page alone missing or alone written
//   (a file system that keeps no order between a file's length and its pages, as vfat or ext2).
//   The run's three copies are in progress at once and reported together once all have ended;
//   none is flushed before then, so the states after the last of them include every mix of
//   copies done, cut short and not begun.
// Files and directory are independent of one another and of other files: every combination is
// a state (when a point has more than kMostCombinations, each file is varied alone, the others
// wholly kept or wholly lost).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/platform/fault_injector.h"
#include "tests/support/database.h"

namespace zedero::testing {

inline constexpr std::size_t kCopyChunk = 16 * 1024;
inline constexpr std::size_t kExhaustiveDirectoryChanges = 6;
inline constexpr std::size_t kMostCombinations = 4096;

struct CrashFile {
  Bytes content;
  // One of the files that were there before the run, with its old contents and modification
  // time: nothing of what the run did to it survived.
  bool untouched = false;
  friend bool operator==(const CrashFile&, const CrashFile&) = default;
};
// What the directory holds after the crash: name -> file.
using CrashImage = std::map<std::string, CrashFile>;

struct CrashState {
  std::size_t point = 0;  // how many effects had happened: 0 is before the first
  CrashImage image;
};

struct CrashStates {
  std::size_t points = 0;            // crash points: the effects, plus one before the first
  std::size_t built = 0;             // states built, duplicates included
  std::size_t capped_points = 0;     // points where not every combination was built
  std::vector<CrashState> distinct;  // each distinct state once, at the first point it appeared
};

// Every state a crash can leave, at every point of `effects`, for a directory that held
// `before` (regular files only) when the effects began; each file varied alone past
// `most_combinations` at one point.
CrashStates build_crash_states(const Files& before, const std::vector<RecordedEffect>& effects,
                               std::size_t most_combinations = kMostCombinations);

// What the directory holds after `effects` when nothing at all is lost, as a kill -9 of the run
// leaves it: the system keeps every write, flushed or not. A file from before the run is
// untouched when no effect changed it.
CrashImage live_image(const Files& before, const std::vector<RecordedEffect>& effects);

// A hash of the whole image: names, contents, and which files are untouched.
std::uint64_t image_hash(const CrashImage& image);

}  // namespace zedero::testing
