// A database inside a container's layers: kernel overlayfs, the database in the lower layer, the
// upper one, or both. Opening a lower layer's file for writing copies it up, which gives it a new
// status change time; that is the run's own doing and must never count as a change by another
// program. Needs root to mount; the mounts live in a mount namespace of the test's own, so they
// go when the test does, however it ends.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

void write_into(const std::string& directory, const Files& files) {
  for (const auto& [name, content] : files) {
    std::ofstream(directory + "/" + name, std::ios::binary) << content;
  }
}

Files read_from(const std::string& directory) {
  Files files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Where each data file starts out.
enum class Layer { kLower, kUpper, kReviewsUpperRestLower };

struct LayerCase {
  const char* name;
  Layer layer;
};

void PrintTo(const LayerCase& layer_case, std::ostream* out) {
  *out << layer_case.name;
}

class OverlayTest : public ::testing::TestWithParam<LayerCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an overlay";
    if (::unshare(CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "cannot make the mounts private: " << std::strerror(errno);
    }
    if (::mount("tmpfs", base_.path().c_str(), "tmpfs", 0, nullptr) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    for (const char* part : {"lower", "upper", "work", "merged"}) {
      fs::create_directory(base_.file(part));
    }
  }

  // Mounts the overlay; false with the reason when the kernel has none.
  bool mount_overlay(std::string& why) {
    const std::string options = "lowerdir=" + lower() + ",upperdir=" + base_.file("upper") +
                                ",workdir=" + base_.file("work");
    if (::mount("overlay", merged().c_str(), "overlay", 0, options.c_str()) == 0) return true;
    why = std::strerror(errno);
    return false;
  }

  std::string lower() const { return base_.file("lower"); }
  std::string merged() const { return base_.file("merged"); }
  std::string upper() const { return base_.file("upper"); }

  ScratchDir base_;
};

TEST_P(OverlayTest, AFirstRunSortsAsOnAnyDisk) {
  const Files before = sample_database(60);
  Files lower_files = before;
  Files upper_files;
  if (GetParam().layer == Layer::kUpper) std::swap(lower_files, upper_files);
  if (GetParam().layer == Layer::kReviewsUpperRestLower) {
    upper_files["REVIEW.BVX"] = lower_files["REVIEW.BVX"];
    lower_files["REVIEW.BVX"] = "stale bytes the upper layer hides";
  }
  write_into(lower(), lower_files);
  std::string why;
  if (!mount_overlay(why)) GTEST_SKIP() << "cannot mount an overlay: " << why;
  write_into(merged(), upper_files);

  const ExpectedRun expected = expected_run(before);
  ASSERT_TRUE(expected.rewritten);
  const RunResult result = run_binary(merged());
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(differences(read_from(merged()), expected.files), "");
  // The lower layer is as it was: everything the run wrote went to the upper one.
  EXPECT_EQ(differences(read_from(lower()), lower_files), "");
}

INSTANTIATE_TEST_SUITE_P(Layers, OverlayTest,
                         ::testing::Values(LayerCase{"Lower", Layer::kLower},
                                           LayerCase{"Upper", Layer::kUpper},
                                           LayerCase{"ReviewsUpperRestLower",
                                                     Layer::kReviewsUpperRestLower}),
                         [](const auto& layer) { return std::string(layer.param.name); });

// A database in order is only read: nothing is copied up.
TEST_F(OverlayTest, ARunThatWritesNothingCopiesNothingUp) {
  Files before = file_set({title("Apple"), title("Banana"), title("Cherry")});
  before["LATEST.BVX"] = latest_list({"    1", "    3"});
  write_into(lower(), before);
  std::string why;
  if (!mount_overlay(why)) GTEST_SKIP() << "cannot mount an overlay: " << why;
  const RunResult result = run_binary(merged());
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(differences(read_from(merged()), before), "");
  EXPECT_TRUE(fs::is_empty(upper())) << "the run copied files up";
}

}  // namespace
}  // namespace zedero::testing
