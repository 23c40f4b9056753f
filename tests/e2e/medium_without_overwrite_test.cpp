// A medium that cannot overwrite a file in place: fusefat's experimental writing (-o rw+) creates
// files and writes new ones, but a file cut to nothing and written again past its first cluster
// is refused (EPERM), as cp does over a data file. There the lister names such a medium where
// the next run rewrites, learning it from a scratch file of its own that it removes; and a run
// never ends 0 with the data lost: it stops after its commit with the new files kept, from which
// ze-dero --finish on another medium makes exactly the sorted database.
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
    if (fusefat.empty() || mkfs.empty()) {
      GTEST_SKIP() << "needs fusefat (package fusefat) and mkfs.vfat (dosfstools)";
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

  void TearDown() override {
    if (!mounted_) return;
    const std::string unmount = "umount -l '" + medium_.path() + "'";
    EXPECT_EQ(std::system(unmount.c_str()), 0) << unmount;
  }

  RunResult list() const { return run_program_in(ZE_DERO_LIST_BINARY, {}, medium_.path()); }

  std::string format_;
  std::uintmax_t size_;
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
  EXPECT_NE(listing.output.find("written again in place: refused: Operation not permitted)"),
            std::string::npos)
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
  EXPECT_NE(listing.output.find("written again in place: taken but not kept)"), std::string::npos)
      << listing.output;
  EXPECT_EQ(differences(read_files(medium_), before), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(medium_.path()), fs::directory_iterator{}), 4);

  const RunResult run = run_binary(medium_.path());
  EXPECT_NE(run.exit_status, 0) << "a run ended 0 where the lister named the medium";
}

// The run stops after its commit with the new files kept; copied to a disk that overwrites, one
// run makes exactly what one clean run makes.
TEST_F(MediumWithoutOverwrite, RunNeverEndsZeroWithTheDataLost) {
  const Files database = rewriting_database();
  write_files(medium_, database);
  const ExpectedRun expected = expected_run(database);
  ASSERT_TRUE(expected.rewritten);

  const RunResult first = run_binary(medium_.path());
  EXPECT_NE(first.exit_status, 0) << "a run ended 0 where cp cannot overwrite a data file";
  EXPECT_NE(first.errors.find("error 90 at step 881"), std::string::npos) << first.errors;
  EXPECT_TRUE(medium_.exists("ZE-DERO.JNL")) << first.errors;

  // What the medium still lets be read, the log aside, on a disk that overwrites: the new files
  // are all there, and one run finishing them makes the sorted database. A data file the failed
  // overwrite left unreadable is made anew from its temporary.
  ScratchDir disk;
  for (const auto& entry : fs::directory_iterator(medium_.path())) {
    const std::string name = entry.path().filename().string();
    std::error_code unreadable;
    if (name != "ZE-DERO.ERR") fs::copy_file(entry.path(), disk.file(name), unreadable);
  }
  const RunResult finished = run_program_in(ZE_DERO_BINARY, {"--finish"}, disk.path());
  EXPECT_EQ(finished.exit_status, 0) << finished.errors;
  EXPECT_EQ(differences(read_files(disk), expected.files), "");
}

}  // namespace
}  // namespace zedero::testing
