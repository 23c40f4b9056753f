// A fresh temporary an earlier run left, on a FUSE mount (bindfs over a scratch directory), whose
// directory lock keeps out only the runs through this mount: another mount's run may still be
// writing it, so the lister foretells 92 and the run leaves it alone until it and the data files
// are 5 minutes old, an old leftover too while a data file is fresh beside it. On the disk under
// it, where the lock keeps every run out, the same leftover is removed at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

// A stopped run's temporary: the first record and a part of the second.
void leave_fresh_temporary(const ScratchDir& dir) {
  dir.write("REVIEW.TMP", dir.read("REVIEW.BVX").substr(0, 691));
}

// Sets every file's times in `dir` back by 10 minutes.
void age_files(const ScratchDir& dir) {
  const timespec ten_minutes_ago[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  for (const std::string& name : dir.names()) {
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(name).c_str(), ten_minutes_ago, 0), 0) << name;
  }
}

// Through a bindfs view of a database with a stopped run's temporary, after `freshen` (given the
// view): the lister foretells 92 and the run refuses with it, changing nothing, until every file
// is old; then the run sorts.
void expect_left_alone_until_old(const std::function<void(const ScratchDir&)>& freshen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to mount bindfs with FUSE";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
  if (::access("/usr/bin/bindfs", X_OK) != 0) GTEST_SKIP() << "needs bindfs (package bindfs)";
  const Files original = sample_database(12);
  const Files clean = expected_run(original).files;
  ScratchDir under;
  ScratchDir view;
  write_files(under, original);
  leave_fresh_temporary(under);
  if (std::system(("/usr/bin/bindfs '" + under.path() + "' '" + view.path() + "' 2>&1").c_str()) !=
      0) {
    GTEST_SKIP() << "bindfs could not mount here";
  }
  freshen(view);
  const Files before = read_files(under);

  const RunResult listing = run_program_in(ZE_DERO_LIST_BINARY, {}, view.path());
  const RunResult refused = run_binary(view.path());
  const Files after_refusal = read_files(under);
  // Through the mount, which would keep showing the old times for a while otherwise.
  age_files(view);
  const RunResult old = run_binary(view.path());
  EXPECT_EQ(std::system(("umount -l '" + view.path() + "'").c_str()), 0);

  EXPECT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_NE(listing.output.find("fails with code 92 at step 845"), std::string::npos)
      << listing.output;
  EXPECT_EQ(refused.exit_status, 1) << refused.errors;
  EXPECT_NE(refused.errors.find("error 92 at step 845"), std::string::npos) << refused.errors;
  EXPECT_EQ(differences(after_refusal, before), "") << "the refused run changed something";
  EXPECT_EQ(old.exit_status, 0) << old.errors;
  EXPECT_EQ(differences(read_files(under), clean), "");
}

TEST(FreshLeftover, OnAFuseMountIsLeftAloneUntilItIsOld) {
  expect_left_alone_until_old([](const ScratchDir&) {});
}

// An old leftover beside a data file changed just now: another mount's run may be finishing it,
// copying into the data files.
TEST(FreshLeftover, OldOnAFuseMountIsLeftAloneWhileADataFileIsFresh) {
  expect_left_alone_until_old([](const ScratchDir& view) {
    ASSERT_NO_FATAL_FAILURE(age_files(view));
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ASSERT_EQ(::utimensat(AT_FDCWD, view.file("INDEX.BVX").c_str(), now, 0), 0);
  });
}

TEST(FreshLeftover, OnALocalDiskIsRemovedAtOnce) {
  const Files original = sample_database(12);
  ScratchDir dir;
  write_files(dir, original);
  leave_fresh_temporary(dir);

  const RunResult listing = run_program_in(ZE_DERO_LIST_BINARY, {}, dir.path());
  const RunResult ran = run_binary(dir.path());

  EXPECT_EQ(listing.output.find("fails with code 92"), std::string::npos) << listing.output;
  EXPECT_EQ(ran.exit_status, 0) << ran.errors;
  EXPECT_EQ(differences(read_files(dir), expected_run(original).files), "");
}

}  // namespace
}  // namespace zedero::testing
