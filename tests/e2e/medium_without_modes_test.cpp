// A medium without Unix modes, as a FAT or exFAT stick mounted for everyone with umask=000 is:
// every file shows 0777 and a change of mode is refused (EPERM). bindfs stands in for it here
// (--perms=0777 --chmod-deny --chown-deny): ze-dero sorts there, as root and as an ordinary user,
// and logs a failure there, its files as open as every file on the medium and no more.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

std::string first_executable(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

unsigned mode_of(const std::string& path) {
  struct stat s {};
  EXPECT_EQ(::lstat(path.c_str(), &s), 0) << path;
  return s.st_mode & 07777;
}

Files rewriting_database() {
  Files files = file_set({"Delta", ",Gone", "Alpha", "Charlie", "Bravo"});
  files["LATEST.BVX"] = latest_list({"1", "2", "3", "5"});
  return files;
}

class MediumWithoutModes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: to mount the stand-in medium with FUSE";
    bindfs_ = first_executable({"/usr/bin/bindfs", "/bin/bindfs"});
    if (bindfs_.empty()) GTEST_SKIP() << "needs bindfs (package bindfs) for the stand-in medium";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    fusermount_ = first_executable(
        {"/usr/bin/fusermount3", "/bin/fusermount3", "/usr/bin/fusermount", "/bin/fusermount"});
    ASSERT_EQ(::chmod(under_.path().c_str(), 0755), 0);
    const std::string mount = bindfs_ + " -o allow_other --perms=0777 --chmod-deny --chown-deny '" +
                              under_.path() + "' '" + medium_.path() + "' 2>&1";
    if (std::system(mount.c_str()) != 0) {
      GTEST_SKIP() << "bindfs could not mount here (no FUSE in this container?)";
    }
    mounted_ = true;
    // The medium as the run sees it: every file 0777, no mode can be set.
    medium_.write("probe", "");
    const bool refuses = ::chmod(medium_.file("probe").c_str(), 0644) != 0;
    const unsigned shown = mode_of(medium_.file("probe"));
    ASSERT_EQ(::unlink(medium_.file("probe").c_str()), 0);
    ASSERT_TRUE(refuses) << "bindfs let the mode be changed";
    ASSERT_EQ(shown, 0777u);
  }

  void TearDown() override {
    if (!mounted_) return;
    const std::string unmount =
        (fusermount_.empty() ? std::string("umount") : fusermount_ + " -u") + " -z '" +
        medium_.path() + "'";
    EXPECT_EQ(std::system(unmount.c_str()), 0) << unmount;
  }

  // The real binary on the medium, as root or as nobody.
  RunResult run_ze_dero(bool as_nobody) const {
    if (!as_nobody) return run_binary(medium_.path());
    const std::string setpriv = first_executable({"/usr/bin/setpriv", "/bin/setpriv"});
    if (setpriv.empty()) return RunResult{};
    return run_program_in(setpriv,
                          {"--reuid=65534", "--regid=65534", "--clear-groups", ZE_DERO_BINARY},
                          medium_.path());
  }

  ScratchDir under_;
  ScratchDir medium_;

 private:
  std::string bindfs_;
  std::string fusermount_;
  bool mounted_ = false;
};

class SortOnAMedium : public MediumWithoutModes, public ::testing::WithParamInterface<bool> {};

// The run sorts as on any disk; what it created and left (a latest list) shows 0777 as every file
// there does.
TEST_P(SortOnAMedium, SortsAndLeavesFilesAsOpenAsTheMediumsOwn) {
  const bool as_nobody = GetParam();
  if (as_nobody && first_executable({"/usr/bin/setpriv", "/bin/setpriv"}).empty()) {
    GTEST_SKIP() << "needs setpriv to run as nobody";
  }
  Files database = rewriting_database();
  database.erase("LATEST.BVX");
  write_files(under_, database);
  const ExpectedRun expected = expected_run(database);
  ASSERT_TRUE(expected.rewritten);

  const RunResult result = run_ze_dero(as_nobody);

  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(differences(read_files(medium_), expected.files), "");
  for (const std::string& name : medium_.names()) {
    EXPECT_EQ(mode_of(medium_.file(name)), 0777u) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Users, SortOnAMedium, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "nobody" : "root");
                         });

// A failure is logged there: the log, which cannot be given a mode, is written all the same.
TEST_F(MediumWithoutModes, LogsAFailure) {
  write_files(under_, {{"REVIEW.BVX", review_record(1)}});
  fs::create_directory(under_.file("INDEX.BVX"));

  const RunResult result = run_ze_dero(false);

  EXPECT_EQ(result.exit_status, 1) << result.errors;
  EXPECT_NE(result.errors.find("error 75 at step 851"), std::string::npos) << result.errors;
  ASSERT_TRUE(medium_.exists("ZE-DERO.ERR")) << result.errors;
  EXPECT_EQ(medium_.read("ZE-DERO.ERR").substr(0, 20), "Error 75 in line 851");
  EXPECT_EQ(mode_of(medium_.file("ZE-DERO.ERR")), 0777u);
}

}  // namespace
}  // namespace zedero::testing
