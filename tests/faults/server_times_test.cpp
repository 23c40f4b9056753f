// A share's server (Samba, as Linux's cifs shows it) sets a file's last write time itself, a while
// after a write: when the handle is closed or flushed. So the times of the very files a run wrote
// or opened for writing, and of those its copy command wrote, move under it with no other program
// at work. There a run must judge its own files by what they hold, never by their times: it sorts
// as on a disk, and the next run finishes one that was cut off. (That a write by another program is
// still caught there, by contents: the outside-write sweep's case OnAShare.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/faults/fault_support.h"

namespace zedero::testing {
namespace {

using platform::Call;

constexpr char kRecordName[] = "ZE-DERO.JNL";

class ServerTimes : public ::testing::Test {
 protected:
  void SetUp() override { set_times_from_a_server(true); }
  void TearDown() override {
    clear_fault_plan();
    set_times_from_a_server(false);
  }

  // A plain run in `dir` with the server setting times as it goes.
  QuietRun run_on_the_share(const ScratchDir& dir, ShareServer& server) {
    set_call_hook([&](Call, long) { server.at_call(); });
    QuietRun run = run_quietly(dir);
    set_call_hook(nullptr);
    return run;
  }
};

TEST_F(ServerTimes, ARunSortsAsOnADisk) {
  for (int reviews : {40, 700}) {
    SCOPED_TRACE(std::to_string(reviews) + " reviews");
    const Files original = sample_database(reviews);
    ScratchDir dir;
    write_files(dir, original);
    ShareServer server(dir);
    const QuietRun run = run_on_the_share(dir, server);
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_EQ(differences(read_files(dir), expected_run(original).files), "");
    // The run's own writes were retimed under it: the temporaries, the copies, the latest list.
    EXPECT_GE(server.retimed(), 7);
  }
}

// A server may set a file's last write time when it pleases: at an open, at a close, with no
// write at all. Each data file given a new time at every call of the run, it still sorts as on a
// disk: it never takes a time that moved for a change on such a medium.
TEST_F(ServerTimes, TimesMovedAtEveryCallAreNoChange) {
  const Files original = sample_database(40);
  ScratchDir dir;
  write_files(dir, original);
  long moved = 0;
  set_call_hook([&](Call, long) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    for (const char* name : {"REVIEW.BVX", "INDEX.BVX", "TITLE.BVX", "LATEST.BVX"}) {
      if (::utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0) == 0) ++moved;
    }
  });
  const QuietRun run = run_quietly(dir);
  set_call_hook(nullptr);
  EXPECT_GT(moved, 0);
  EXPECT_EQ(run.exit_status, 0) << run.errors;
  EXPECT_EQ(differences(read_files(dir), expected_run(original).files), "");
}

// A temporary another program edits in place, keeping its length, once the run has written it: on
// the share its identity and length still look as the run left them, and the times the server
// gives it say nothing, so only what it holds against the record's seal shows the change. Edited
// once the commit record is written, it is seen before anything is copied: the run undoes its
// commit (93) and the database is as it was. Edited as its copy command starts, it is what cp
// copies: the run stops there (94), naming it, rather than end as if all were its own.
struct TemporaryEdit {
  const char* name;
  bool at_the_copy;  // else just after the commit record's creation
  int code;
};

void PrintTo(const TemporaryEdit& edit, std::ostream* out) {
  *out << edit.name;
}

class TemporaryEditedOnTheShare : public ServerTimes,
                                  public ::testing::WithParamInterface<TemporaryEdit> {};

TEST_P(TemporaryEditedOnTheShare, IsNotCopiedAsTheRunsOwn) {
  const TemporaryEdit& edit = GetParam();
  const Files original = sample_database(40);
  const std::vector<TracedCall> calls = traced_clean_run(original);
  const long commit = call_with_effect(calls, platform::EffectKind::kCreate, kRecordName);
  ASSERT_GT(commit, 0);
  ScratchDir dir;
  write_files(dir, original);
  ShareServer server(dir);
  bool edited = false;
  int commands = 0;
  set_call_hook([&](Call call, long number) {
    server.at_call();
    // The copies go REVIEW.BVX, INDEX.BVX, TITLE.BVX: INDEX.TMP's is the second command.
    if (call == Call::kRunCommand) ++commands;
    const bool now =
        edit.at_the_copy ? call == Call::kRunCommand && commands == 2 : number == commit + 1;
    if (!now || edited) return;
    edited = true;
    const int fd = ::open(dir.file("INDEX.TMP").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, 0), 1);
    byte = static_cast<char>(byte ^ 1);
    ASSERT_EQ(::pwrite(fd, &byte, 1, 0), 1);
    ASSERT_EQ(::close(fd), 0);
  });
  const QuietRun run = run_quietly(dir);
  set_call_hook(nullptr);
  ASSERT_TRUE(edited);
  EXPECT_EQ(run.exit_status, 1) << run.errors;
  const Files after = read_files(dir);
  const std::optional<LogRecord> log = read_log(after);
  ASSERT_TRUE(log.has_value()) << run.errors;
  EXPECT_EQ(log->code, edit.code) << log->description;
  EXPECT_NE(log->description.find("INDEX.TMP"), std::string::npos) << log->description;
  if (edit.code == 93) {
    EXPECT_EQ(differences(without_log(after), original), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, TemporaryEditedOnTheShare,
                         ::testing::Values(TemporaryEdit{"AfterTheCommitRecord", false, 93},
                                           TemporaryEdit{"AsItsCopyStarts", true, 94}),
                         [](const ::testing::TestParamInfo<TemporaryEdit>& param) {
                           return std::string(param.param.name);
                         });

// A run cut off anywhere from its commit on (a call of its failing), then a plain run on the
// share: that run finishes the replacement, whatever times the server gave the files the runs
// wrote, and leaves exactly what one clean run leaves.
TEST_F(ServerTimes, ARunCutOffAfterItsCommitIsFinishedByTheNext) {
  const Files original = sample_database(40);
  const Files clean = expected_run(original).files;
  const std::vector<TracedCall> calls = traced_clean_run(original);
  const long commit = call_with_effect(calls, platform::EffectKind::kCreate, kRecordName);
  ASSERT_GT(commit, 0);
  long finished = 0;
  for (long at = commit + 1; at <= static_cast<long>(calls.size()); ++at) {
    SCOPED_TRACE("the run cut off at call " + std::to_string(at) + " (" +
                 platform::call_name(calls[static_cast<std::size_t>(at - 1)].call) + ")");
    ScratchDir dir;
    write_files(dir, original);
    ShareServer server(dir);
    set_fault_plan({at, EIO, false, false});
    set_call_hook([&](Call, long) { server.at_call(); });
    const QuietRun cut = run_quietly(dir);
    clear_fault_plan();
    if (cut.exit_status == 0) continue;
    if (!read_files(dir).contains(kRecordName)) continue;
    const QuietRun next = run_on_the_share(dir, server);
    EXPECT_EQ(next.exit_status, 0) << next.errors;
    EXPECT_EQ(differences(without_log(read_files(dir)), without_log(clean)), "");
    ++finished;
  }
  // Most calls from the commit on leave it unfinished.
  EXPECT_GT(finished, (static_cast<long>(calls.size()) - commit) / 2);
}

}  // namespace
}  // namespace zedero::testing
