// Another program writes one byte of INDEX.BVX, keeping its length, and sets its modification
// time back to what it was, as a write within one tick of a coarse clock leaves it (FAT keeps
// 2 s, exFAT and sshfs 1 s). At every call of a run in turn: the run either takes the write in,
// stops (93, 94, or 90 for a write into a fresh copy), or the write came after its last look and is
// kept; it never ends with exit 0 and the write lost, but where it lands after the last look and
// before cp has written. On a disk whose status change time moves with every write, the times alone
// catch it; where they cannot (run the test with TMPDIR on such a medium, as scripts/media.sh
// does), the contents must.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

#include "tests/faults/fault_support.h"

namespace zedero::testing {
namespace {

using platform::Call;

// One byte of INDEX.BVX changed in place, its times put back as they were where `times_back`;
// else the write leaves the times it gets, which a medium of coarse times may show as before.
void write_behind_the_run(const ScratchDir& dir, bool times_back) {
  const int fd = ::open(dir.file("INDEX.BVX").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  // A file cp has just emptied has no byte to change: the write then gives it one.
  char byte = 0;
  const ssize_t got = ::pread(fd, &byte, 1, 0);
  ASSERT_GE(got, 0);
  byte = static_cast<char>(byte ^ 1);
  ASSERT_EQ(::pwrite(fd, &byte, 1, 0), 1);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (times_back) {
    ASSERT_EQ(::futimens(fd, times), 0);
  }
  ASSERT_EQ(::close(fd), 0);
}

Files with_first_index_byte_flipped(Files files) {
  files["INDEX.BVX"][0] = static_cast<char>(files["INDEX.BVX"][0] ^ 1);
  return files;
}

// The times as the disk keeps them, set back after the write; as a FAT medium would show them
// (whole 2 s, no status change time of their own), where a write within the same 2 s leaves the
// very times it found and only the contents can tell it; and as a share's server sets them, anew
// a while after every write, the run's own and cp's too, so that there the run judges even its own
// files by contents alone.
struct Medium {
  const char* name;
  std::optional<std::int64_t> coarse_seconds;
  bool share = false;
};

class OutsideWrite : public ::testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    set_coarse_times(GetParam().coarse_seconds);
    set_times_from_a_server(GetParam().share);
  }
  void TearDown() override {
    set_coarse_times(std::nullopt);
    set_times_from_a_server(false);
  }
};

TEST_P(OutsideWrite, AtAnyCallIsNeverLostWithExitZero) {
  const Files original = sample_database(40);
  const Files written = with_first_index_byte_flipped(original);
  const Files taken_in = expected_run(written).files;
  // Written after the run's last look: the sorted files, the byte changed where it landed.
  const Files kept_after = with_first_index_byte_flipped(expected_run(original).files);
  const std::vector<TracedCall> calls = traced_clean_run(original);
  ASSERT_GT(calls.size(), 20u);

  // From the start of INDEX.BVX's copy command on, the run goes on starting the next copy while
  // cp starts: a write that lands before cp has written the file is what cp then copies over,
  // the window between the run's last look and cp's own writing that every copy has. Only there
  // may the write be lost, and only while the file still held its old contents or cp had just
  // emptied it (seen on a busy machine, where cp's open and its writing are far apart). The
  // start is counted in the run the write is made in: where a file's times stand against the
  // clock decides whether the run reads it at its look, so that a run may make a few calls fewer
  // or more than the traced one before that start.
  ASSERT_GT(nth_call_after(calls, Call::kRunCommand, 2, 0), 0);
  long written_runs = 0;
  long inside_the_window = 0;
  for (long at = 1; at <= static_cast<long>(calls.size()); ++at) {
    ScratchDir dir;
    write_files(dir, original);
    clear_fault_plan();
    ShareServer server(dir);
    bool wrote = false;
    bool before_cp_wrote = false;
    int commands_started = 0;
    int started_before_the_write = 0;
    Call written_at = Call::kOpen;
    set_call_hook([&](Call call, long number) {
      if (GetParam().share) server.at_call();
      const bool index_copy_started = commands_started >= 2;
      if (call == Call::kRunCommand) ++commands_started;
      if (number != at || wrote) return;
      wrote = true;
      written_at = call;
      started_before_the_write = commands_started;
      // Still the old contents, or emptied by cp and not yet written: cp has not written it.
      const std::string seen = dir.read("INDEX.BVX");
      before_cp_wrote = index_copy_started && (seen == original.at("INDEX.BVX") || seen.empty());
      write_behind_the_run(dir, !GetParam().coarse_seconds.has_value());
    });
    const QuietRun run = run_quietly(dir);
    clear_fault_plan();
    // Where the times cannot tell, a run reads more, and a clean run's last calls may not come.
    if (!wrote) continue;
    SCOPED_TRACE("the write at call " + std::to_string(at) + " (" +
                 platform::call_name(written_at) + ", " + std::to_string(started_before_the_write) +
                 " copy commands started by then)");
    ++written_runs;
    Files after = read_files(dir);
    if (run.exit_status == 0) {
      if (before_cp_wrote && after == expected_run(original).files) {
        ++inside_the_window;
        continue;
      }
      EXPECT_TRUE(after == taken_in || after == kept_after)
          << "exit 0 with the write lost: " << differences(after, taken_in);
      continue;
    }
    const std::optional<LogRecord> log = read_log(after);
    ASSERT_TRUE(log.has_value()) << run.errors;
    // 90: the write landed between the end of cp and the run's first look at its copy, where it
    // cannot be told from a copy gone wrong; the run says so and stops.
    EXPECT_TRUE(log->code == 93 || log->code == 94 || log->code == 90) << run.errors;
    if (log->code == 93) {
      after.erase("ZE-DERO.ERR");
      EXPECT_EQ(differences(after, written), "") << run.errors;
    }
  }
  EXPECT_GT(written_runs, static_cast<long>(calls.size()) * 9 / 10);
  // The window is a command's start: a few calls of the next copy's start, never the run's.
  EXPECT_LE(inside_the_window, 12);
  std::cout << "[ window ] " << inside_the_window << " of " << written_runs
            << " writes landed before cp wrote INDEX.BVX\n";
}

// The whole second of INDEX.BVX's modification time, as the disk keeps it.
std::int64_t index_modified_second(const ScratchDir& dir) {
  struct stat status {};
  EXPECT_EQ(::stat(dir.file("INDEX.BVX").c_str(), &status), 0);
  return static_cast<std::int64_t>(status.st_mtim.tv_sec);
}

// On a medium of coarse times, a write that lands once the last copy is verified and flushed,
// and before the run's look at every data file once more, must stop the run rather than let it
// end as if all were as it copied. Within the 2 s the copy's own time stands for, the write
// leaves the very times the copy left, and only the contents show it; later it leaves times of
// its own. The write keeps the times it gets: put back, they would stand for no write such a
// medium can show once its next 2 s have begun, and a run carried past them by a busy machine
// then rightly trusts them. Tried again until one write fell within the copy's 2 s, the case
// only the contents tell. The write is made at the call after TITLE.BVX's flush in this very
// run, whatever calls the clock made it make before.
TEST(OutsideWriteAfterTheCopies, OnAFatMediumStopsTheRunAndIsKept) {
  static constexpr std::int64_t kCoarse = 2;
  struct CoarseTimes {
    CoarseTimes() { set_coarse_times(kCoarse); }
    ~CoarseTimes() { set_coarse_times(std::nullopt); }
  } coarse;
  const Files original = sample_database(40);
  const std::string kept_index =
      with_first_index_byte_flipped(expected_run(original).files).at("INDEX.BVX");
  bool within_the_copys_time = false;
  for (int attempt = 1; attempt <= 8 && !within_the_copys_time; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ScratchDir dir;
    write_files(dir, original);
    clear_fault_plan();
    bool title_copied = false;
    bool title_flushed = false;
    bool wrote = false;
    set_call_hook([&](Call, long) {
      // What was recorded by now belongs to the calls before this one.
      for (const RecordedEffect& effect : stop_recording_effects()) {
        title_copied = title_copied || (effect.kind == platform::EffectKind::kCommand &&
                                        effect.name == "exec cp 'TITLE.TMP' 'TITLE.BVX'");
        title_flushed =
            title_flushed || (title_copied && effect.kind == platform::EffectKind::kSync &&
                              effect.name == "TITLE.BVX");
      }
      start_recording_effects();
      if (!title_flushed || wrote) return;
      wrote = true;
      const std::int64_t copy_second = index_modified_second(dir);
      write_behind_the_run(dir, false);
      within_the_copys_time = index_modified_second(dir) / kCoarse == copy_second / kCoarse;
    });
    start_recording_effects();
    const QuietRun run = run_quietly(dir);
    stop_recording_effects();
    clear_fault_plan();
    ASSERT_TRUE(wrote);
    EXPECT_EQ(run.exit_status, 1) << run.errors;
    Files after = read_files(dir);
    const std::optional<LogRecord> log = read_log(after);
    ASSERT_TRUE(log.has_value()) << run.errors;
    EXPECT_EQ(log->code, 94) << log->description;
    EXPECT_EQ(after.at("INDEX.BVX"), kept_index);
  }
  EXPECT_TRUE(within_the_copys_time) << "no write fell within the 2 s of the copy's time";
}

// A run cut off anywhere once its commit record is written leaves a replacement the next run
// finishes. Another program that then edits INDEX.BVX in place and puts its times back leaves,
// on a medium of coarse times, the very status the record holds: the next run must judge the file
// by its contents too, stop (94) and keep the edit, never copy the temporary over it with exit 0.
TEST(OutsideWriteAfterTheCommit, OnAFatMediumIsNeverCopiedOver) {
  struct CoarseTimes {
    CoarseTimes() { set_coarse_times(2); }
    ~CoarseTimes() {
      clear_fault_plan();
      set_coarse_times(std::nullopt);
    }
  } coarse;
  const Files original = sample_database(40);
  const std::vector<TracedCall> calls = traced_clean_run(original);
  const long commit = call_with_effect(calls, platform::EffectKind::kCreate, "ZE-DERO.JNL");
  ASSERT_GT(commit, 0);
  long edited = 0;
  for (long at = commit + 1; at <= static_cast<long>(calls.size()); ++at) {
    SCOPED_TRACE("the run cut off at call " + std::to_string(at));
    ScratchDir dir;
    write_files(dir, original);
    set_fault_plan({at, EIO, false, false});
    const QuietRun cut = run_quietly(dir);
    clear_fault_plan();
    if (cut.exit_status == 0 || !read_files(dir).contains("ZE-DERO.JNL")) continue;
    const std::string index_before = dir.read("INDEX.BVX");
    if (index_before.empty()) continue;
    write_behind_the_run(dir, true);
    ++edited;
    const QuietRun next = run_quietly(dir);
    EXPECT_EQ(next.exit_status, 1) << next.errors;
    const Files after = read_files(dir);
    const std::optional<LogRecord> log = read_log(after);
    ASSERT_TRUE(log.has_value()) << next.errors;
    EXPECT_EQ(log->code, 94) << log->description;
    std::string edit = index_before;
    edit[0] = static_cast<char>(edit[0] ^ 1);
    EXPECT_EQ(after.at("INDEX.BVX"), edit);
  }
  // Most calls from the commit on leave it unfinished.
  EXPECT_GT(edited, (static_cast<long>(calls.size()) - commit) / 2);
}

INSTANTIATE_TEST_SUITE_P(Times, OutsideWrite,
                         ::testing::Values(Medium{"OfTheDisk", std::nullopt},
                                           Medium{"OfAFatMedium", 2},
                                           Medium{"OfAShare", std::nullopt, true}),
                         [](const ::testing::TestParamInfo<Medium>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace zedero::testing
