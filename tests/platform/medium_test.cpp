// What the program makes of the file system a database is on: whether its change times tell a
// write after a look from the one before it, whether its locks reach other mounts, and whether it
// keeps each file's owner and mode. Each
// medium is mounted in a mount namespace of the test's own (root only), so it goes with the test.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/system_calls.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

struct MediumCase {
  const char* name;
  const char* type;   // as mount(2) names it
  bool image;         // made with mke2fs and mounted through a loop device
  bool fine_grained;  // its change times tell writes apart since Linux 6.13
};

void PrintTo(const MediumCase& medium, std::ostream* out) {
  *out << medium.name;
}

bool kernel_at_least(int major_wanted, int minor_wanted) {
  struct utsname name {};
  int major_number = 0;
  int minor_number = 0;
  if (::uname(&name) != 0 ||
      std::sscanf(name.release, "%d.%d", &major_number, &minor_number) != 2) {
    return false;
  }
  return major_number > major_wanted ||
         (major_number == major_wanted && minor_number >= minor_wanted);
}

class MediumTest : public ::testing::TestWithParam<MediumCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    if (::unshare(CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "cannot make the mounts private: " << std::strerror(errno);
    }
    fs::create_directory(mount_point());
    const MediumCase& medium = GetParam();
    if (medium.image) {
      const std::string image = scratch_.file("image");
      const std::string make =
          std::string("mke2fs -q -F -t ") + medium.type + " " + image + " 8M >/dev/null 2>&1";
      if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot make an " << medium.type;
      const std::string mount = "mount -o loop -t " + std::string(medium.type) + " " + image + " " +
                                mount_point() + " 2>/dev/null";
      if (std::system(mount.c_str()) != 0) {
        GTEST_SKIP() << "cannot mount an " << medium.type << " image through a loop device";
      }
    } else if (::mount(medium.type, mount_point().c_str(), medium.type, 0, nullptr) != 0) {
      GTEST_SKIP() << "cannot mount a " << medium.type << ": " << std::strerror(errno);
    }
    mounted_ = true;
  }

  void TearDown() override {
    // Unmounted at once, so that the loop device goes too.
    if (mounted_) {
      EXPECT_EQ(::umount(mount_point().c_str()), 0) << std::strerror(errno);
    }
  }

  std::string mount_point() const { return scratch_.file("medium"); }

  ScratchDir scratch_;
  bool mounted_ = false;
};

TEST_P(MediumTest, TimesLocksOwnersAndModesAreJudgedByTheFileSystemItIs) {
  const fs::path before = fs::current_path();
  fs::current_path(mount_point());
  const std::int64_t resolution = platform::time_resolution();
  const bool reaches = platform::lock_reaches_other_mounts();
  const bool owners_are_the_mediums = platform::owners_are_the_mediums();
  const bool modes_not_kept = platform::modes_not_kept().has_value();
  fs::current_path(before);

  const bool fine_grained = GetParam().fine_grained && kernel_at_least(6, 13);
  EXPECT_EQ(resolution, fine_grained ? 0 : 1'000'000'000);
  EXPECT_TRUE(reaches) << "a kernel file system's locks are the kernel's, seen by every mount";
  EXPECT_FALSE(owners_are_the_mediums) << "each of these keeps every file's own owner";
  EXPECT_FALSE(modes_not_kept) << "each of these keeps the modes a file is given";
}

// ext2 and ext4 share statfs's magic number: only the table of mounts tells them apart.
INSTANTIATE_TEST_SUITE_P(Media, MediumTest,
                         ::testing::Values(MediumCase{"tmpfs", "tmpfs", false, true},
                                           MediumCase{"ramfs", "ramfs", false, false},
                                           MediumCase{"ext2", "ext2", true, false},
                                           MediumCase{"ext3", "ext3", true, false},
                                           MediumCase{"ext4", "ext4", true, true}),
                         [](const ::testing::TestParamInfo<MediumCase>& medium) {
                           return std::string(medium.param.name);
                         });

}  // namespace
}  // namespace zedero::testing
