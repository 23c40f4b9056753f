// A lock held by a process the user may not see: /proc mounted with hidepid=2, as on a shared
// machine, shows the kernel's table of locks with the holder's pid but hides that process, its
// name and its descriptors from everyone else. The lister and the run then name it by its pid
// alone, in the same words.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/tools/listing_support.h"

namespace zedero::testing {
namespace {

// For `in_child`: a /proc of the child's own that hides other users' processes, then nobody;
// status 124 when that /proc cannot be had, 125 when nobody cannot be become.
void hide_other_users_processes() {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", 0, "hidepid=2") != 0) {
    ::_exit(124);
  }
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    ::_exit(125);
  }
}

TEST(LockHeldUnseen, ByAProcessHiddenFromTheUserIsNamedByItsPidAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a /proc that hides processes";
  // The build may lie where nobody cannot reach it (a clone in a private home): copies nobody
  // may run, outside the database.
  ScratchDir bin;
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  const std::string lister = bin.file("ze-dero-list");
  const std::string program = bin.file("ze-dero");
  std::filesystem::copy_file(ZE_DERO_LIST_BINARY, lister);
  std::filesystem::copy_file(ZE_DERO_BINARY, program);
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(make_sample(dir));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto before = dir.snapshot();
  const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);

  const RunResult listing = run(lister, {}, dir.path(), nullptr, hide_other_users_processes);
  if (listing.exit_status == 124) GTEST_SKIP() << "cannot mount a /proc with hidepid=2 here";
  ASSERT_EQ(listing.exit_status, 0) << listing.errors;
  const ForetoldFailure foretold = foretold_failure(listing.output);
  EXPECT_EQ(foretold.code, 92) << listing.output;
  EXPECT_EQ(foretold.step, 0) << listing.output;
  EXPECT_EQ(foretold.description.rfind("lock the directory: held by process (pid " +
                                           std::to_string(::getpid()) + "): another ze-dero run",
                                       0),
            0u)
      << listing.output;

  const RunResult ran = run(program, {}, dir.path(), nullptr, hide_other_users_processes);
  ::close(held);
  EXPECT_EQ(ran.exit_status, 1) << ran.errors;
  EXPECT_EQ(ran.errors, "ze-dero: error 92 at step 0: " + foretold.description + "\n");
  EXPECT_EQ(dir.snapshot(), before) << "the refused run changed something";
}

}  // namespace
}  // namespace zedero::testing
