// A real full disk: a small tmpfs that holds the database but not its temporaries as well.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/failure.h"
#include "tests/faults/fault_support.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    // 64 pages: the 200-review database takes about 40, its temporaries about 30 more.
    if (::mount("tmpfs", disk_.path().c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
    std::string command = std::string(MAKE_SAMPLE_DATABASE) + " " + disk_.path() +
                          " --reviews 200 --order random --deleted-every 4 >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "the database does not fit";
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk_.path().c_str(), MNT_DETACH);
  }

  ScratchDir disk_;
  bool mounted_ = false;
};

// The log of an earlier run is there: overwriting its record 1 needs no space.
TEST_F(FullDisk, ARewriteThatRunsOutOfSpaceChangesNothing) {
  disk_.write("ZE-DERO.ERR", Bytes(128, ' '));
  const Files before = read_files(disk_);
  RunResult run = run_binary(disk_.path());
  Judgement judgement = judge(before, before, disk_, run.exit_status);
  EXPECT_EQ(judgement.state, EndState::kBefore) << judgement.why << run.errors;
  ASSERT_TRUE(judgement.log);
  EXPECT_EQ(judgement.log->code, code::kDiskFull) << judgement.log->description;
  EXPECT_NE(judgement.log->description.find("No space left on device"), std::string::npos);
  EXPECT_EQ(unlike_failure_line(run.errors, *judgement.log), "");
  EXPECT_TRUE(judgement.log->step == 880 || judgement.log->step == 881 ||
              judgement.log->step == 900 || judgement.log->step == 940 ||
              judgement.log->step == 980)
      << judgement.log->step;
}

// No room even for the log: exit 2 with the report on standard error, and the temporaries are
// removed all the same, so that the disk is not left fuller. The log that could be created but
// not written is removed too: an empty one would pass for a record.
TEST_F(FullDisk, WithNoRoomForTheLogTheTemporariesAreStillRemoved) {
  const Files before = read_files(disk_);
  RunResult run = run_binary(disk_.path());
  EXPECT_EQ(run.exit_status, 2) << run.errors;
  const std::size_t first_end = run.errors.find('\n');
  ASSERT_NE(first_end, std::string::npos) << run.errors;
  EXPECT_EQ(run.errors.rfind("ze-dero: error 61 at step ", 0), 0u) << run.errors;
  EXPECT_EQ(run.errors.substr(first_end + 1),
            "ze-dero: the failure could not be recorded in ZE-DERO.ERR: No space left on "
            "device\n");
  EXPECT_EQ(differences(read_files(disk_), before), "");
  const fs::space_info space = fs::space(disk_.path());
  EXPECT_GT(space.available, 16u * 4096u) << "the temporaries' space was not given back";
}

}  // namespace
}  // namespace zedero::testing
