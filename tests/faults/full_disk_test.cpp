// A real full disk: a small tmpfs that holds the database but not its temporaries as well.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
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

// No log yet, and the temporaries take the last of the room, so that the log cannot be written
// at first: it is written once they are removed, and the failure is recorded like any other.
TEST_F(FullDisk, WithNoRoomForTheLogAtFirstItIsWrittenOnceTheTemporariesAreGone) {
  const Files before = read_files(disk_);
  RunResult run = run_binary(disk_.path());
  Judgement judgement = judge(before, before, disk_, run.exit_status);
  EXPECT_EQ(run.exit_status, 1) << run.errors;
  EXPECT_EQ(judgement.state, EndState::kBefore) << judgement.why << run.errors;
  ASSERT_TRUE(judgement.log) << run.errors;
  EXPECT_EQ(judgement.log->code, code::kDiskFull) << judgement.log->description;
  EXPECT_EQ(unlike_failure_line(run.errors, *judgement.log), "");
  const fs::space_info space = fs::space(disk_.path());
  EXPECT_GT(space.available, 16u * 4096u) << "the temporaries' space was not given back";
}

// No room even for the log once the temporaries are gone (another file took the rest): exit 2
// with the report on standard error, and the temporaries are removed all the same, so that the
// disk is not left fuller. The log that could be created but not written is removed too: an
// empty one would pass for a record.
TEST_F(FullDisk, WithNoRoomForTheLogEvenAfterTheCleanUpTheFailureIsReported) {
  {
    // Everything left, a page at a time, until the file system says no more.
    std::FILE* filler = std::fopen(disk_.file("filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string page(4096, 'f');
    while (std::fwrite(page.data(), 1, page.size(), filler) == page.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  ASSERT_EQ(fs::space(disk_.path()).available, 0u);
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
}

// The file size limit (ulimit -f) reached while the temporaries are written: an ordinary failure,
// code 61 and logged, with the temporaries removed, not a death by SIGXFSZ that leaves them.
TEST(FileSizeLimit, ReachedByATemporaryIsCode61AndLogged) {
  ScratchDir dir;
  const Files original = sample_database(40);
  write_files(dir, original);
  // Above the log's 128 bytes and the small files, below REVIEW.TMP's 40 records of 691.
  const RunResult run = run_binary(dir.path(), [] {
    const rlimit limit{8192, 8192};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(120);
  });
  ASSERT_NE(run.exit_status, 120) << "setrlimit failed";
  EXPECT_EQ(run.exit_status, 1) << run.errors;
  const Judgement judgement = judge(original, expected_run(original).files, dir, run.exit_status);
  EXPECT_EQ(judgement.state, EndState::kBefore) << judgement.why << run.errors;
  ASSERT_TRUE(judgement.log);
  EXPECT_EQ(judgement.log->code, code::kDiskFull) << judgement.log->description;
  EXPECT_NE(judgement.log->description.find("File too large"), std::string::npos)
      << judgement.log->description;
  EXPECT_EQ(unlike_failure_line(run.errors, *judgement.log), "");
  EXPECT_TRUE(temporaries_in(judgement.after).empty());
}

// Too few descriptors, wherever the run first runs out of them, is code 67 and never another
// code; and whatever it stopped, one plain run leaves the clean result.
TEST(DescriptorLimit, TooFewDescriptorsIsCode67WhereverTheyRunOut) {
  const Files original = sample_database(40);
  const Files clean = expected_run(original).files;
  int failed = 0;
  // Below 6 the dynamic loader itself cannot start the program.
  for (rlim_t count = 6; count <= 16; ++count) {
    SCOPED_TRACE("a limit of " + std::to_string(count) + " descriptors");
    ScratchDir dir;
    write_files(dir, original);
    const RunResult run = run_binary(dir.path(), [count] {
      // As a shell starts it: only the three standard descriptors open.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      const rlimit limit{count, count};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(120);
    });
    ASSERT_NE(run.exit_status, 120) << "setrlimit failed";
    if (run.exit_status == 0) continue;
    ++failed;
    EXPECT_EQ(run.errors.rfind("ze-dero: error 67 at step ", 0), 0u) << run.errors;
    const Judgement judgement = judge(original, clean, dir, run.exit_status, FollowUp::kBinary);
    EXPECT_NE(judgement.state, EndState::kOutside) << judgement.why << run.errors;
    if (judgement.log) {
      EXPECT_EQ(judgement.log->code, code::kTooManyFiles);
    }
  }
  EXPECT_GT(failed, 0) << "no limit was low enough to fail a run";
}

}  // namespace
}  // namespace zedero::testing
