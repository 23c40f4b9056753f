// A medium that cannot overwrite a file in place: fusefat's experimental writing (-o rw+) creates
// files and writes new ones, but a file cut to nothing and written again past its first cluster
// is refused (EPERM), as cp does over a data file. There the lister names such a medium where
// the next run rewrites, learning it from a scratch file of its own that it removes, and foretells
// the run's stop; and a run that rewrites stops just before its commit, with code 90, nothing
// changed, rather than fail in its copies after the commit with a data file broken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kCannotOverwrite[] = "\nThis medium cannot overwrite a file (";

std::string first_executable(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

Files rewriting_database() {
  // Enough reviews for REVIEW.BVX to take more than one cluster of the image.
  std::vector<std::string> titles;
  for (int i = 60; i > 0; --i) titles.push_back("Title " + std::to_string(i));
  titles[7] = "," + titles[7];
  Files files = file_set(titles);
  files["LATEST.BVX"] = latest_list({"1", "2", "3", "5"});
  return files;
}

class MediumWithoutOverwrite : public ::testing::Test {
 protected:
  // The image's FAT16 as mkfs.vfat makes it (`format`: its options), `size` bytes long.
  explicit MediumWithoutOverwrite(std::string format = "-F 16", std::uintmax_t size = 32 << 20)
      : format_(std::move(format)), size_(size) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: to mount fusefat with FUSE";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    const std::string fusefat = first_executable({"/usr/bin/fusefat", "/bin/fusefat"});
    const std::string mkfs = first_executable({"/usr/sbin/mkfs.vfat", "/sbin/mkfs.vfat"});
    fsck_ = first_executable({"/usr/sbin/fsck.fat", "/sbin/fsck.fat"});
    if (fusefat.empty() || mkfs.empty() || fsck_.empty()) {
      GTEST_SKIP() << "needs fusefat (package fusefat), mkfs.vfat and fsck.fat (dosfstools)";
    }
    const std::string image = images_.file("fat.img");
    images_.write("fat.img", "");
    fs::resize_file(image, size_);
    if (std::system((mkfs + " " + format_ + " '" + image + "' >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << "mkfs.vfat failed";
    }
    const std::string mount =
        fusefat + " -o rw+ '" + image + "' '" + medium_.path() + "' >/dev/null 2>&1";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "fusefat could not mount the image";
    mounted_ = true;
  }

  // Whatever the lister and the runs did there, the image is left a sound FAT: fusefat removing
  // a file it failed to overwrite corrupts it, so nothing may try to overwrite one there.
  void TearDown() override {
    if (!mounted_) return;
    const std::string unmount =
        "umount '" + medium_.path() + "' || umount -l '" + medium_.path() + "'";
    ASSERT_EQ(std::system(unmount.c_str()), 0) << unmount;
    const std::string check = fsck_ + " -n '" + images_.file("fat.img") + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << "the FAT image is not sound: " << check;
  }

  RunResult list() const { return run_program_in(ZE_DERO_LIST_BINARY, {}, medium_.path()); }

  std::string format_;
  std::uintmax_t size_;
  std::string fsck_;
  ScratchDir images_;
  ScratchDir medium_;
  bool mounted_ = false;
};

// Clusters of 32 KiB, as large sticks have: fusefat overwrites a file within its first cluster,
// and past it takes the bytes without keeping them, with no error.
class MediumWithoutOverwriteOfLargeClusters : public MediumWithoutOverwrite {
 protected:
  MediumWithoutOverwriteOfLargeClusters() : MediumWithoutOverwrite("-F 16 -s 64", 160 << 20) {}
};

// Named where the next run rewrites, with nothing left behind; not asked where it rewrites
// nothing.
TEST_F(MediumWithoutOverwrite, IsNamedByTheListerWhereARunRewrites) {
  write_files(medium_, rewriting_database());
  const Files before = read_files(medium_);

  const RunResult listing = list();

  EXPECT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_NE(listing.output.find(kCannotOverwrite), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("(fusefat: a file cut and written again"), std::string::npos)
      << listing.output;
  EXPECT_NE(listing.output.find("fails with code 90 at step 881"), std::string::npos)
      << listing.output;
  EXPECT_EQ(differences(read_files(medium_), before), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(medium_.path()), fs::directory_iterator{}), 4);

  // In order: nothing to rewrite, nothing asked.
  Files in_order = expected_run(rewriting_database()).files;
  for (const auto& entry : fs::directory_iterator(medium_.path())) fs::remove(entry.path());
  write_files(medium_, in_order);
  const RunResult quiet = list();
  EXPECT_EQ(quiet.exit_status, 0) << quiet.errors;
  EXPECT_NE(quiet.output.find("In title order: yes"), std::string::npos) << quiet.output;
  EXPECT_EQ(quiet.output.find(kCannotOverwrite), std::string::npos) << quiet.output;
}

// There too the lister names it where a data file (REVIEW.BVX, 41 KiB) spans more than one
// cluster, as the run then fails to overwrite it.
TEST_F(MediumWithoutOverwriteOfLargeClusters, IsNamedByTheListerWhereARunRewrites) {
  write_files(medium_, rewriting_database());
  ASSERT_GT(medium_.read("REVIEW.BVX").size(), 32U << 10);
  const Files before = read_files(medium_);

  const RunResult listing = list();

  EXPECT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_NE(listing.output.find(kCannotOverwrite), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("(fusefat: a file cut and written again"), std::string::npos)
      << listing.output;
  EXPECT_EQ(differences(read_files(medium_), before), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(medium_.path()), fs::directory_iterator{}), 4);

  const RunResult run = run_binary(medium_.path());
  EXPECT_NE(run.exit_status, 0) << "a run ended 0 where the lister named the medium";
}

// The run stops before its commit, as the lister foretold, in the words it foretold, with the
// database as it was and nothing of the run's left but its log; the lister's scratch files and
// the run's are gone.
TEST_F(MediumWithoutOverwrite, RunStopsBeforeItsCommitAsForetold) {
  const Files database = rewriting_database();
  write_files(medium_, database);
  ASSERT_TRUE(expected_run(database).rewritten);
  const RunResult listing = list();
  ASSERT_EQ(listing.exit_status, 0) << listing.errors;

  const RunResult first = run_binary(medium_.path());

  EXPECT_EQ(first.exit_status, 1) << first.errors;
  const std::string line = "error 90 at step 881: overwrite the data files: this medium cannot";
  EXPECT_NE(first.errors.find(line), std::string::npos) << first.errors;
  // The run's description, up to the log's name, is the one the lister gave.
  const std::size_t from = first.errors.find("overwrite the data files");
  const std::size_t to = first.errors.find(" (see ZE-DERO.ERR)");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_NE(listing.output.find(first.errors.substr(from, to - from)), std::string::npos)
      << listing.output << "\n"
      << first.errors;
  EXPECT_EQ(differences(without_log(read_files(medium_)), database), "");
  EXPECT_TRUE(medium_.exists("ZE-DERO.ERR"));
}

}  // namespace
}  // namespace zedero::testing
