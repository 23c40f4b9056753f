// A medium without Unix modes, as a FAT or exFAT stick mounted for everyone with umask=000 is:
// every file shows 0777 and a change of mode is refused (EPERM). bindfs stands in for it here
// (--perms=0777 --chmod-deny --chown-deny): ze-dero sorts there, as root and as an ordinary user,
// and logs a failure there, its files as open as every file on the medium and no more; and the
// lister names such a medium where the next run creates files there.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The stand-in media: bindfs over a scratch directory (every file 0777, chmod and chown
// refused), and exFAT through exfat-fuse on a loop device, mounted with umask=000 (every file
// 0777; a change of group refused even to the group a file has).
enum class Medium { kBindfs, kExfat };

struct MediumCase {
  Medium medium;
  bool as_nobody;
};

std::string medium_case_name(const ::testing::TestParamInfo<MediumCase>& param) {
  return std::string(param.param.medium == Medium::kBindfs ? "bindfs" : "exfat") +
         (param.param.as_nobody ? "_nobody" : "_root");
}

std::string output_of(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    ::pclose(pipe);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class MediumWithoutModes : public ::testing::TestWithParam<MediumCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: to mount the stand-in medium with FUSE";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    if (GetParam().as_nobody && first_executable({"/usr/bin/setpriv", "/bin/setpriv"}).empty()) {
      GTEST_SKIP() << "needs setpriv to run as nobody";
    }
    fusermount_ = first_executable(
        {"/usr/bin/fusermount3", "/bin/fusermount3", "/usr/bin/fusermount", "/bin/fusermount"});
    if (GetParam().medium == Medium::kBindfs) {
      mount_bindfs();
    } else {
      mount_exfat();
    }
    if (!mounted_) return;
    // The medium as the run sees it: every file 0777.
    medium_.write("probe", "");
    const unsigned shown = mode_of(medium_.file("probe"));
    ASSERT_EQ(::unlink(medium_.file("probe").c_str()), 0);
    ASSERT_EQ(shown, 0777u);
  }

  void TearDown() override {
    if (mounted_) {
      const std::string unmount =
          (fusermount_.empty() ? std::string("umount") : fusermount_ + " -u") + " -z '" +
          medium_.path() + "'";
      EXPECT_EQ(std::system(unmount.c_str()), 0) << unmount;
    }
    if (!loop_.empty()) {
      // The FUSE driver lets go of the device once it has ended.
      for (int i = 0; i < 50 && std::system(("losetup -d " + loop_ + " 2>/dev/null").c_str()) != 0;
           ++i) {
        ::usleep(100000);
      }
    }
  }

  // Where the database is written before the run: under the bindfs view, or on the medium.
  const ScratchDir& place() const {
    return GetParam().medium == Medium::kBindfs ? under_ : medium_;
  }

  // The real binary on the medium, as root or as nobody.
  RunResult run_ze_dero() const {
    if (!GetParam().as_nobody) return run_binary(medium_.path());
    const std::string setpriv = first_executable({"/usr/bin/setpriv", "/bin/setpriv"});
    return run_program_in(setpriv,
                          {"--reuid=65534", "--regid=65534", "--clear-groups", ZE_DERO_BINARY},
                          medium_.path());
  }

  // The real lister on the medium, as root or as nobody.
  RunResult list_medium() const {
    if (!GetParam().as_nobody) return run_program_in(ZE_DERO_LIST_BINARY, {}, medium_.path());
    const std::string setpriv = first_executable({"/usr/bin/setpriv", "/bin/setpriv"});
    return run_program_in(setpriv,
                          {"--reuid=65534", "--regid=65534", "--clear-groups", ZE_DERO_LIST_BINARY},
                          medium_.path());
  }

  ScratchDir medium_;

 private:
  void mount_bindfs() {
    const std::string bindfs = first_executable({"/usr/bin/bindfs", "/bin/bindfs"});
    if (bindfs.empty()) GTEST_SKIP() << "needs bindfs (package bindfs) for the stand-in medium";
    ASSERT_EQ(::chmod(under_.path().c_str(), 0755), 0);
    const std::string mount = bindfs + " -o allow_other --perms=0777 --chmod-deny --chown-deny '" +
                              under_.path() + "' '" + medium_.path() + "' 2>&1";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "bindfs could not mount here";
    mounted_ = true;
    ASSERT_NE(::chmod(medium_.file(".").c_str(), 0755), 0) << "bindfs let the mode be changed";
  }

  void mount_exfat() {
    const std::string mkfs = first_executable({"/usr/sbin/mkfs.exfat", "/sbin/mkfs.exfat"});
    const std::string mount =
        first_executable({"/usr/sbin/mount.exfat-fuse", "/sbin/mount.exfat-fuse"});
    if (mkfs.empty() || mount.empty()) {
      GTEST_SKIP() << "needs mkfs.exfat (exfatprogs) and mount.exfat-fuse (exfat-fuse)";
    }
    const std::string image = under_.file("exfat.img");
    under_.write("exfat.img", "");
    std::filesystem::resize_file(image, 16 << 20);
    if (std::system((mkfs + " '" + image + "' >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << "mkfs.exfat failed";
    }
    loop_ = output_of("losetup -f --show '" + image + "' 2>/dev/null");
    if (loop_.empty()) GTEST_SKIP() << "no loop device could be set up (losetup)";
    if (std::system((mount + " -o umask=000 " + loop_ + " '" + medium_.path() + "' >/dev/null 2>&1")
                        .c_str()) != 0) {
      GTEST_SKIP() << "exfat-fuse could not mount the loop device";
    }
    mounted_ = true;
  }

  ScratchDir under_;
  std::string fusermount_;
  std::string loop_;
  bool mounted_ = false;
};

// The run sorts as on any disk; what it created and left (a latest list) shows 0777 as every file
// there does.
TEST_P(MediumWithoutModes, SortsAndLeavesFilesAsOpenAsTheMediumsOwn) {
  Files database = rewriting_database();
  database.erase("LATEST.BVX");
  write_files(place(), database);
  const ExpectedRun expected = expected_run(database);
  ASSERT_TRUE(expected.rewritten);

  const RunResult result = run_ze_dero();

  EXPECT_EQ(result.exit_status, 0) << result.errors;
  const Files after = read_files(medium_);
  EXPECT_EQ(differences(after, expected.files), "");
  for (const auto& [name, content] : after) {
    EXPECT_EQ(mode_of(medium_.file(name)), 0777u) << name;
  }
}

// A failure is logged there: the log, which cannot be given a mode of its own, is written all
// the same.
TEST_P(MediumWithoutModes, LogsAFailure) {
  write_files(place(), {{"REVIEW.BVX", review_record(1)}});
  fs::create_directory(place().file("INDEX.BVX"));

  const RunResult result = run_ze_dero();

  EXPECT_EQ(result.exit_status, 1) << result.errors;
  EXPECT_NE(result.errors.find("error 75 at step 851"), std::string::npos) << result.errors;
  ASSERT_TRUE(medium_.exists("ZE-DERO.ERR")) << result.errors;
  EXPECT_EQ(medium_.read("ZE-DERO.ERR").substr(0, 20), "Error 75 in line 851");
  EXPECT_EQ(mode_of(medium_.file("ZE-DERO.ERR")), 0777u);
}

constexpr char kNoModesLine[] = "\nThis medium keeps no Unix modes (a change of mode is ";

// Where the next run creates files, the lister says what they will be: it learns it from a
// scratch file of its own, which it removes. Where the run writes nothing, it does not ask.
TEST_P(MediumWithoutModes, IsNamedByTheListerWhereARunCreatesFiles) {
  write_files(place(), rewriting_database());
  const Files before = read_files(medium_);

  const RunResult listing = list_medium();

  EXPECT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_NE(listing.output.find(kNoModesLine), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("): every file here shows 0777, and so will the files the run "
                                "creates"),
            std::string::npos)
      << listing.output;
  EXPECT_EQ(differences(read_files(medium_), before), "");

  // Sorted: nothing to create, nothing asked.
  ASSERT_EQ(run_ze_dero().exit_status, 0);
  const RunResult sorted = list_medium();
  EXPECT_EQ(sorted.exit_status, 0) << sorted.errors;
  EXPECT_NE(sorted.output.find("In title order: yes"), std::string::npos) << sorted.output;
  EXPECT_EQ(sorted.output.find(kNoModesLine), std::string::npos) << sorted.output;
}

// Through a FUSE driver that keeps modes (bindfs passing every change on) the lister asks as it
// does on any FUSE mount, finds the mode kept, says nothing of it, and leaves nothing behind.
TEST(MediumWithModes, IsNotNamedAsOneWithout) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to mount bindfs with FUSE";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
  const std::string bindfs = first_executable({"/usr/bin/bindfs", "/bin/bindfs"});
  if (bindfs.empty()) GTEST_SKIP() << "needs bindfs (package bindfs)";
  ScratchDir under;
  ScratchDir view;
  write_files(under, rewriting_database());
  if (std::system((bindfs + " '" + under.path() + "' '" + view.path() + "' 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "bindfs could not mount here";
  }
  const Files before = read_files(under);
  const RunResult listing = run_program_in(ZE_DERO_LIST_BINARY, {}, view.path());
  EXPECT_EQ(std::system(("umount -l '" + view.path() + "'").c_str()), 0);
  EXPECT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_NE(listing.output.find("In title order: no"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find(kNoModesLine), std::string::npos) << listing.output;
  EXPECT_EQ(differences(read_files(under), before), "");
}

// Where the file system is one known to keep modes there is nothing to learn: the lister writes
// nothing at all, not even a scratch file it removes at once, which would leave the directory's
// change time moved. Here the test's own scratch disk, when it is ext2/3/4, and a tmpfs.
enum class KeepingModes { kScratchDisk, kTmpfs };

class ListerOnAMediumWithModes : public ::testing::TestWithParam<KeepingModes> {};

TEST_P(ListerOnAMediumWithModes, WritesNothingWhereTheNextRunRewrites) {
  ScratchDir dir;
  bool mounted = false;
  if (GetParam() == KeepingModes::kTmpfs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted = true;
  } else {
    struct statfs medium {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &medium), 0);
    if (medium.f_type != EXT4_SUPER_MAGIC) GTEST_SKIP() << "the scratch disk is not ext2/3/4";
  }
  write_files(dir, rewriting_database());
  struct stat before {};
  ASSERT_EQ(::stat(dir.path().c_str(), &before), 0);

  const RunResult listing = run_program_in(ZE_DERO_LIST_BINARY, {}, dir.path());

  struct stat after {};
  EXPECT_EQ(::stat(dir.path().c_str(), &after), 0);
  if (mounted) {
    EXPECT_EQ(::umount(dir.path().c_str()), 0) << std::strerror(errno);
  }
  EXPECT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_NE(listing.output.find("In title order: no"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find(kNoModesLine), std::string::npos) << listing.output;
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "a file was made or removed there";
}

INSTANTIATE_TEST_SUITE_P(Media, ListerOnAMediumWithModes,
                         ::testing::Values(KeepingModes::kScratchDisk, KeepingModes::kTmpfs),
                         [](const ::testing::TestParamInfo<KeepingModes>& param) {
                           return std::string(param.param == KeepingModes::kTmpfs ? "tmpfs"
                                                                                  : "scratch_disk");
                         });

INSTANTIATE_TEST_SUITE_P(Media, MediumWithoutModes,
                         ::testing::Values(MediumCase{Medium::kBindfs, false},
                                           MediumCase{Medium::kBindfs, true},
                                           MediumCase{Medium::kExfat, false},
                                           MediumCase{Medium::kExfat, true}),
                         medium_case_name);

}  // namespace
}  // namespace zedero::testing
