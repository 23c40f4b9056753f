// What ze-dero-list foretells against what ze-dero then does, over the states the crash and fault
// tests leave: a run killed at a call, stopped inside a copy, or failed by an injected fault, each
// state also with its leftovers given a second name, handed to another owner, or short of a file.
// The forecast must name the run's outcome exactly: its code and step, or success, and whether it
// finishes an interrupted replacement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/crash/crash_states.h"
#include "tests/crash/crash_support.h"
#include "tests/platform/fault_injector.h"
#include "tests/tools/listing_support.h"

namespace zedero::testing {
namespace {

constexpr char kFinished[] = "ze-dero: finished the replacement an interrupted run began";

// How a run ends, as both programs are made to say it: "code 94 at step 845", "success",
// "success, finishing an interrupted replacement".
std::string success(bool finishes) {
  return finishes ? "success, finishing an interrupted replacement" : "success";
}

std::string failure(int code, int step) {
  return "code " + std::to_string(code) + " at step " + std::to_string(step);
}

std::string foretold_outcome(const std::string& listing) {
  const ForetoldFailure foretold = foretold_failure(listing);
  if (foretold.code != 0) return failure(foretold.code, foretold.step);
  return success(contains(listing, "the next run finishes this replacement"));
}

// From the run's first line on standard error, "ze-dero: error 94 at step 845: ...".
std::string met_outcome(const RunResult& ran) {
  const std::string start = "ze-dero: error ";
  if (ran.errors.rfind(start, 0) == 0) {
    std::istringstream words(ran.errors.substr(start.size()));
    int code = 0;
    int step = 0;
    std::string at, word;
    words >> code >> at >> word >> step;
    return failure(code, step);
  }
  if (ran.exit_status != 0) {
    return "exit " + std::to_string(ran.exit_status) + ": " + ran.errors;
  }
  return success(ran.errors.find(kFinished) != std::string::npos);
}

// What the listing foretells of `command` ("ze-dero --finish") for a replacement the next run
// cannot finish: "settled", or "refused with code N"; "" when it foretells nothing of it.
std::string foretold_settlement(const std::string& listing, const std::string& command) {
  const std::string line = line_after(listing, "  " + command + " ");
  const std::string refused = "is refused (code ";
  if (line.rfind(refused, 0) == 0) {
    return "refused with code " + line.substr(refused.size(), line.find(')') - refused.size());
  }
  return contains(listing, "\n  " + command + " ") ? "settled" : "";
}

// What ze-dero --finish or --abandon did, in the same words.
std::string met_settlement(const RunResult& ran) {
  const std::string start = "ze-dero: error ";
  if (ran.errors.rfind(start, 0) == 0) {
    const std::size_t end = ran.errors.find(' ', start.size());
    return "refused with code " + ran.errors.substr(start.size(), end - start.size());
  }
  if (ran.exit_status == 0) return "settled";
  return "exit " + std::to_string(ran.exit_status) + ": " + ran.errors;
}

// What is done to a state before both programs meet it.
struct Variant {
  const char* name;
  // Changes the directory; false when the state has nothing it applies to.
  std::function<bool(const ScratchDir&)> apply;
  bool needs_root = false;
};

bool has(const ScratchDir& dir, const char* name) {
  return dir.exists(name);
}

// Sets or clears the immutable flag of `path`: a file even root may not open for writing.
bool set_immutable(const std::string& path, bool immutable) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// Clears the flag on every file of a directory when it goes, so that the directory can go too.
struct Mutable {
  const ScratchDir& dir;
  ~Mutable() {
    for (const std::string& name : dir.names()) set_immutable(dir.file(name), false);
  }
};

// The leftovers a run may leave, the commit record first.
std::vector<std::string> leftovers(const ScratchDir& dir) {
  std::vector<std::string> found;
  for (const char* name : {"ZE-DERO.JNL", "REVIEW.TMP", "INDEX.TMP", "TITLE.TMP"}) {
    if (has(dir, name)) found.push_back(name);
  }
  return found;
}

const std::vector<Variant>& variants() {
  static const std::vector<Variant> all = {
      {"as_left", [](const ScratchDir&) { return true; }},
      {"first_leftover_second_name",
       [](const ScratchDir& dir) {
         const auto left = leftovers(dir);
         if (left.empty()) return false;
         return ::link(dir.file(left.front()).c_str(), dir.file("SECOND.NAM").c_str()) == 0;
       }},
      {"leftovers_of_another_owner",
       [](const ScratchDir& dir) {
         const auto left = leftovers(dir);
         for (const std::string& name : left) {
           if (::chown(dir.file(name).c_str(), kNobody, kNogroup) != 0) return false;
         }
         return !left.empty();
       },
       true},
      {"a_temporary_missing",
       [](const ScratchDir& dir) {
         for (const char* name : {"INDEX.TMP", "REVIEW.TMP", "TITLE.TMP"}) {
           if (has(dir, name)) return ::unlink(dir.file(name).c_str()) == 0;
         }
         return false;
       }},
      // A data file the run may not write before one whose temporary is gone: which it meets
      // first is the run's order of looking.
      {"reviews_unwritable_and_an_index_temporary_missing",
       [](const ScratchDir& dir) {
         if (!has(dir, "ZE-DERO.JNL") || !has(dir, "REVIEW.BVX") || !has(dir, "INDEX.TMP")) {
           return false;
         }
         return ::unlink(dir.file("INDEX.TMP").c_str()) == 0 &&
                set_immutable(dir.file("REVIEW.BVX"), true);
       },
       true},
      {"a_data_file_missing_under_a_record",
       [](const ScratchDir& dir) {
         if (!has(dir, "ZE-DERO.JNL") || !has(dir, "TITLE.BVX")) return false;
         return ::unlink(dir.file("TITLE.BVX").c_str()) == 0;
       }},
  };
  return all;
}

// The tally of one sweep, and the states that disagreed, one a line.
struct Tally {
  int states = 0;
  int disagreed = 0;
  int settlements = 0;                  // of those states, --finish and --abandon met on them
  std::map<std::string, int> outcomes;  // how often the run met each
  std::string disagreements;
};

// Both programs on the state `make` leaves, in each variant. `what` names the state.
// With `only`, the state is made there, as it is, and met once.
void compare_in_every_variant(const std::string& what,
                              const std::function<bool(const ScratchDir&)>& make, Tally& tally,
                              const ScratchDir* only = nullptr) {
  for (const Variant& variant : variants()) {
    if (variant.needs_root && ::geteuid() != 0) continue;
    if (only && &variant != &variants().front()) return;
    ScratchDir own;
    const ScratchDir& dir = only ? *only : own;
    const Mutable made_mutable{dir};
    if (!make(dir)) return;
    if (!variant.apply(dir)) continue;
    const RunResult listing = run(ZE_DERO_LIST_BINARY, dir.path(), {.arguments = {dir.path()}});
    ASSERT_EQ(listing.exit_status, 0) << what << ", " << variant.name << ": " << listing.errors;
    const std::string foretold = foretold_outcome(listing.output);
    const std::string met = met_outcome(run(kProgram, dir.path()));
    ++tally.states;
    ++tally.outcomes[met];
    if (foretold != met) {
      ++tally.disagreed;
      tally.disagreements +=
          what + ", " + variant.name + ": foretold " + foretold + ", met " + met + "\n";
    }
    if (only || met != failure(94, 845)) continue;
    // A replacement only a person can settle: each way, on the same state made once more.
    for (const std::string option : {"--finish", "--abandon"}) {
      const std::string settling = foretold_settlement(listing.output, "ze-dero " + option);
      ScratchDir again;
      const Mutable again_mutable{again};
      if (!make(again) || !variant.apply(again)) continue;
      const std::string settled =
          met_settlement(run(kProgram, again.path(), {.arguments = {option}}));
      ++tally.settlements;
      if (settling != settled) {
        ++tally.disagreed;
        tally.disagreements += what + ", " + variant.name + ", " + option + ": foretold " +
                               settling + ", met " + settled + "\n";
      }
    }
  }
}

void report(const char* sweep, const Tally& tally) {
  std::cout << "[ forecast ] " << sweep << ": " << tally.states << " states and "
            << tally.settlements << " settlements of them, " << tally.disagreed
            << " foretold wrongly; the runs met:";
  for (const auto& [outcome, times] : tally.outcomes)
    std::cout << " " << outcome << " (" << times << ")";
  std::cout << "\n";
  EXPECT_GT(tally.states, 0);
  EXPECT_EQ(tally.disagreements, "");
}

// Every how-many-th call is tried: enough to meet each phase of the run several times.
constexpr long kCallSample = 3;

TEST(ForecastAgreement, RunsKilledAtSampledCalls) {
  const long calls = static_cast<long>(crash_trace().calls.size());
  ASSERT_GT(calls, 100);
  Tally tally;
  for (long n = 1; n <= calls; n += kCallSample) {
    ASSERT_NO_FATAL_FAILURE(compare_in_every_variant(
        "killed at call " + std::to_string(n),
        [n](const ScratchDir& dir) {
          write_files(dir, crash_database());
          const RunResult killed =
              run(kKillable, dir.path(), {.environment = {{"ZE_DERO_KILL_AT", std::to_string(n)}}});
          return killed.exit_status == kKilled && wait_until_unlocked(dir.path());
        },
        tally));
  }
  report("kill points", tally);
}

TEST(ForecastAgreement, RunsStoppedInsideTheReplacement) {
  Tally tally;
  for (const StopPoint& point :
       {kBeforeTheCopies, kReviewsCopied, kReviewHalfCopied, kIndexHalfCopied, kAllCopied,
        kLatestWritten, kReviewTemporaryRemoved}) {
    ASSERT_NO_FATAL_FAILURE(compare_in_every_variant(
        point.name,
        [&point](const ScratchDir& dir) {
          write_files(dir, crash_database());
          stop_past_the_commit(dir, point);
          return !::testing::Test::HasFatalFailure();
        },
        tally));
  }
  report("stop points", tally);
}

// A run in this process with one call made to fail, its standard error kept off the test's.
// Returns how many calls it made.
long run_with_fault(const ScratchDir& dir, const FaultPlan& plan) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  std::FILE* null = std::fopen("/dev/null", "w");
  ::dup2(::fileno(null), 2);
  set_fault_plan(plan);
  run_in_process(dir.path());
  const long calls = static_cast<long>(recorded_calls().size());
  clear_fault_plan();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(null);
  return calls;
}

TEST(ForecastAgreement, RunsFailedByAnInjectedFault) {
  long calls = 0;
  {
    ScratchDir dir;
    write_files(dir, crash_database());
    calls = run_with_fault(dir, {});
  }
  ASSERT_GT(calls, 100);
  Tally tally;
  for (long n = 1; n <= calls; n += kCallSample) {
    // A disk that fills up and stays full at every fourth point, a single failure elsewhere.
    const bool full = n % (4 * kCallSample) == 1;
    const FaultPlan plan{n, full ? ENOSPC : EIO, full};
    ASSERT_NO_FATAL_FAILURE(compare_in_every_variant(
        std::string(full ? "disk full" : "EIO") + " from call " + std::to_string(n),
        [plan](const ScratchDir& dir) {
          write_files(dir, crash_database());
          run_with_fault(dir, plan);
          return wait_until_unlocked(dir.path());
        },
        tally));
  }
  report("injected faults", tally);
}

// The states a power loss can leave at any moment of a run (the crash-state explorer's), each
// written as new files: the data files' identities are then never the record's, and a run judges
// them by what they hold.
TEST(ForecastAgreement, StatesAPowerLossLeaves) {
  std::vector<RecordedEffect> effects;
  {
    ScratchDir dir;
    write_files(dir, crash_database());
    std::fflush(stderr);
    const int saved = ::dup(2);
    std::FILE* null = std::fopen("/dev/null", "w");
    ::dup2(::fileno(null), 2);
    clear_fault_plan();
    start_recording_effects();
    const int status = run_in_process(dir.path());
    effects = stop_recording_effects();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(null);
    ASSERT_EQ(status, 0);
  }
  const CrashStates states = build_crash_states(crash_database(), effects);
  ASSERT_GT(states.distinct.size(), 50U);
  // A hundred of them at most, spread over the whole run.
  const std::size_t every = states.distinct.size() / 100 + 1;
  Tally tally;
  for (std::size_t n = 0; n < states.distinct.size(); n += every) {
    const CrashState& state = states.distinct[n];
    ASSERT_NO_FATAL_FAILURE(compare_in_every_variant(
        "power lost at point " + std::to_string(state.point) + " (state " + std::to_string(n) + ")",
        [&state](const ScratchDir& dir) {
          for (const auto& [name, file] : state.image) dir.write(name, file.content);
          return true;
        },
        tally));
  }
  report("power losses", tally);
}

// A disk that fills up as the rewrite writes, the full disk test's state: a tmpfs of its own
// holding a database of `reviews` in random order, filled up to `left` free blocks. With
// `leftover` bytes of a stale REVIEW.TMP (no commit record) that the run removes first.
bool on_a_full_disk(const ScratchDir& dir, int reviews, std::uint64_t left,
                    std::size_t leftover = 0) {
  const std::string command = std::string(MAKE_SAMPLE_DATABASE) + " " + dir.path() + " --reviews " +
                              std::to_string(reviews) +
                              " --order random --deleted-every 4 >/dev/null";
  struct statvfs room {};
  if (std::system(command.c_str()) != 0) return false;
  if (leftover > 0) dir.write("REVIEW.TMP", std::string(leftover, 't'));
  if (::statvfs(dir.path().c_str(), &room) != 0 || room.f_bavail < left) return false;
  dir.write("FILLER", std::string((room.f_bavail - left) * room.f_frsize, 'f'));
  return ::statvfs(dir.path().c_str(), &room) == 0 && room.f_bavail == left;
}

TEST(ForecastAgreement, RewritesOnADiskThatFillsUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  struct Disk {
    int reviews;
    const char* size;
    std::uint64_t most_left;  // free blocks, the most tried: past what the rewrite takes
    std::uint64_t every;
  };
  Tally tally;
  for (const Disk& disk : {Disk{200, "size=1m", 40, 1}, Disk{2000, "size=4m", 300, 6}}) {
    for (std::uint64_t left = 0; left <= disk.most_left; left += disk.every) {
      ScratchDir mount_point;
      if (::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, disk.size) != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
      }
      compare_in_every_variant(
          std::to_string(disk.reviews) + " reviews, " + std::to_string(left) + " blocks free",
          [&](const ScratchDir&) { return on_a_full_disk(mount_point, disk.reviews, left); }, tally,
          &mount_point);
      ::umount2(mount_point.path().c_str(), MNT_DETACH);
    }
  }
  report("full disks", tally);
}

// The room a stale temporary frees is whole blocks, a part-filled last one included: a disk
// left just that much short of the rewrite is foretold as the run meets it.
TEST(ForecastAgreement, RewritesOnADiskThatFillsUpOnceALeftoverIsRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  Tally tally;
  for (std::uint64_t left = 0; left <= 40; ++left) {
    ScratchDir mount_point;
    if (::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    compare_in_every_variant(
        "200 reviews, a 100-byte leftover, " + std::to_string(left) + " blocks free",
        [&](const ScratchDir&) { return on_a_full_disk(mount_point, 200, left, 100); }, tally,
        &mount_point);
    ::umount2(mount_point.path().c_str(), MNT_DETACH);
  }
  report("full disks with a leftover", tally);
}

}  // namespace
}  // namespace zedero::testing
