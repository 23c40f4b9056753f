// A medium without Unix modes (FAT, exFAT, NTFS through FUSE) refuses a change of mode with
// EPERM, ENOSYS or EOPNOTSUPP and shows every file with one mode. There a created file is as open
// as the data files, and the run goes on; where the file does not show the data file's mode, the
// modes are real and the refusal stops the run as any failure does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/faults/fault_support.h"

namespace zedero::testing {
namespace {

using platform::Call;
using platform::EffectKind;

struct RefusedModeCase {
  const char* name;
  unsigned reviews;  // the data files' mode
  int error_number;  // what the refused call answers
  int code;          // 0: the run goes through
  Call refused = Call::kMode;  // which of the temporary's calls is refused
};

void PrintTo(const RefusedModeCase& c, std::ostream* out) {
  *out << c.name;
}

void write_database_at(const ScratchDir& dir, const Files& files, unsigned mode) {
  write_files(dir, files);
  for (const auto& [name, content] : files) {
    ASSERT_EQ(::chmod(dir.file(name).c_str(), mode), 0) << name;
  }
}

unsigned mode_of(const ScratchDir& dir, const std::string& name) {
  struct stat s {};
  EXPECT_EQ(::lstat(dir.file(name).c_str(), &s), 0) << name;
  return s.st_mode & 07777;
}

class RefusedTemporaryRights : public ::testing::TestWithParam<RefusedModeCase> {
 protected:
  void TearDown() override { clear_fault_plan(); }
};

// The temporary starts private (0600): with the data files at 0600 too it shows what a medium
// that gives every file 0600 would. A medium whose files all show the mount's owner also refuses
// an ordinary user the removal of an access list it does not keep (EPERM): with no list there,
// the run goes on.
TEST_P(RefusedTemporaryRights, GoOnOnlyWhereNothingIsLost) {
  const RefusedModeCase& c = GetParam();
  const Files original = sample_database(12);
  ScratchDir traced;
  write_database_at(traced, original, c.reviews);
  const auto calls = traced_run_in(traced);
  const Files clean = read_files(traced);
  const long refused_call = nth_call_after(
      calls, c.refused, 1, call_with_effect(calls, EffectKind::kCreate, "REVIEW.TMP"));
  ASSERT_GT(refused_call, 0);

  ScratchDir dir;
  write_database_at(dir, original, c.reviews);
  set_fault_plan({refused_call, c.error_number, false});
  const QuietRun run = run_quietly(dir);
  clear_fault_plan();

  const Files after = read_files(dir);
  if (c.code == 0) {
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_EQ(differences(after, clean), "");
  } else {
    EXPECT_EQ(run.exit_status, 1) << run.errors;
    auto log = read_log(after);
    ASSERT_TRUE(log) << run.errors;
    EXPECT_EQ(log->code, c.code);
    EXPECT_EQ(log->step, 880);
    EXPECT_NE(log->description.find(std::strerror(c.error_number)), std::string::npos)
        << log->description;
    EXPECT_EQ(temporaries_in(after), std::vector<std::string>{});
  }
  for (const auto& [name, content] : original) EXPECT_EQ(mode_of(dir, name), c.reviews) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedTemporaryRights,
    ::testing::Values(
        RefusedModeCase{"PermissionOnTheMediumsMode", 0600, EPERM, 0},
        RefusedModeCase{"NotImplementedOnTheMediumsMode", 0600, ENOSYS, 0},
        RefusedModeCase{"NotSupportedOnTheMediumsMode", 0600, EOPNOTSUPP, 0},
        RefusedModeCase{"PermissionWhereModesAreReal", 0644, EPERM, 70},
        RefusedModeCase{"NotSupportedWhereModesAreReal", 0640, EOPNOTSUPP, 57},
        RefusedModeCase{"InputOutputErrorOnTheMediumsMode", 0600, EIO, 57},
        RefusedModeCase{"ListRemovalPermission", 0644, EPERM, 0, Call::kAccessList},
        RefusedModeCase{"ListRemovalInputOutputError", 0644, EIO, 57, Call::kAccessList}),
    [](const ::testing::TestParamInfo<RefusedModeCase>& param) {
      return std::string(param.param.name);
    });

class RefusedLogMode : public ::testing::TestWithParam<RefusedModeCase> {
 protected:
  void TearDown() override { clear_fault_plan(); }
};

// The log of a failure at step 851 is created with the reviews' read and write bits: with
// reviews at 0644 it shows their mode, with reviews at 0755 (vfat's) it does not.
TEST_P(RefusedLogMode, IsWrittenOnlyWhereItShowsTheReviewsMode) {
  const RefusedModeCase& c = GetParam();
  auto prepare = [&](const ScratchDir& dir) {
    write_database_at(dir, {{"REVIEW.BVX", review_record(1)}}, c.reviews);
    std::filesystem::create_directory(dir.file("INDEX.BVX"));
  };
  ScratchDir plain;
  prepare(plain);
  clear_fault_plan();
  ASSERT_EQ(run_quietly(plain).exit_status, 1);
  const std::vector<Call> calls = recorded_calls();
  const auto log_mode =
      std::find(std::find(calls.rbegin(), calls.rend(), Call::kScanDirectory).base(), calls.end(),
                Call::kMode);
  ASSERT_NE(log_mode, calls.end());

  ScratchDir dir;
  prepare(dir);
  set_fault_plan({log_mode - calls.begin() + 1, c.error_number, false});
  const QuietRun run = run_quietly(dir);
  clear_fault_plan();

  const Files after = read_files(dir);
  if (c.code == 0) {
    EXPECT_EQ(run.exit_status, 1) << run.errors;
    auto log = read_log(after);
    ASSERT_TRUE(log) << run.errors;
    EXPECT_EQ(log->code, 75);
    EXPECT_EQ(mode_of(dir, "ZE-DERO.ERR"), c.reviews);
  } else {
    EXPECT_EQ(run.exit_status, 2) << run.errors;
    EXPECT_NE(run.errors.find("could not be recorded in ZE-DERO.ERR: " +
                              std::string(std::strerror(c.error_number))),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(after.count("ZE-DERO.ERR"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedLogMode,
    ::testing::Values(RefusedModeCase{"PermissionOnTheMediumsMode", 0644, EPERM, 0},
                      RefusedModeCase{"PermissionWhereModesAreReal", 0755, EPERM, 70}),
    [](const ::testing::TestParamInfo<RefusedModeCase>& param) {
      return std::string(param.param.name);
    });

constexpr gid_t kDirectoryGroup = 4711;
constexpr gid_t kDataGroup = 4712;

// A database in a set-group-id directory of one group whose files are of another, so that the
// temporaries are created in the directory's group and given the data files' (REVIEW.BVX with an
// access list of its own too, when `access_list`).
void write_grouped_database(const ScratchDir& dir, const Files& original, bool access_list) {
  ASSERT_EQ(::chown(dir.path().c_str(), 0, kDirectoryGroup), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
  write_database_at(dir, original, 0640);
  for (const auto& [name, content] : original) {
    ASSERT_EQ(::chown(dir.file(name).c_str(), 0, kDataGroup), 0) << name;
  }
  if (access_list) {
    ASSERT_EQ(std::system(("setfacl -m u:65534:rw '" + dir.file("REVIEW.BVX") + "'").c_str()), 0);
  }
}

// The call that gives REVIEW.TMP its group, found in a clean run on such a database; what that
// run leaves into `clean`.
long review_group_call(const Files& original, bool access_list, Files& clean) {
  ScratchDir traced;
  write_grouped_database(traced, original, access_list);
  if (::testing::Test::HasFatalFailure()) return 0;
  const auto calls = traced_run_in(traced);
  clean = read_files(traced);
  return nth_call_after(calls, Call::kGroup, 1,
                        call_with_effect(calls, EffectKind::kCreate, "REVIEW.TMP"));
}

// Where the data file's group cannot be given to its temporary (a user outside that group, a
// medium that keeps one group), the temporary keeps the directory's group and gets no group bits.
TEST(RefusedGroup, LeavesTheTemporaryWithoutGroupBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to give the files groups of their own";
  const Files original = sample_database(12);
  Files clean;
  const long group_call = review_group_call(original, false, clean);
  ASSERT_GT(group_call, 0);

  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(write_grouped_database(dir, original, false));
  struct stat seen {};
  bool looked = false;
  set_fault_plan({group_call, EPERM, false});
  set_call_hook([&](Call call, long) {
    if (call != Call::kRunCommand || looked) return;
    looked = true;
    EXPECT_EQ(::lstat(dir.file("REVIEW.TMP").c_str(), &seen), 0);
  });
  const QuietRun run = run_quietly(dir);
  clear_fault_plan();

  EXPECT_EQ(run.exit_status, 0) << run.errors;
  EXPECT_EQ(differences(read_files(dir), clean), "");
  ASSERT_TRUE(looked) << "the run made no copy";
  EXPECT_EQ(seen.st_gid, kDirectoryGroup);
  EXPECT_EQ(seen.st_mode & 07777, 0600u) << std::oct << (seen.st_mode & 07777);
}

// The same refusal where REVIEW.BVX has an access list of its own: the list carried over gives
// the owning group nothing, since the temporary is in another group than the reviews.
TEST(RefusedGroup, LeavesTheOwningGroupNothingInACarriedList) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to give the files groups of their own";
  if (std::system("command -v setfacl >/dev/null 2>&1 && command -v getfacl >/dev/null 2>&1") !=
      0) {
    GTEST_SKIP() << "needs setfacl and getfacl (package acl)";
  }
  const Files original = sample_database(12);
  Files clean;
  const long group_call = review_group_call(original, true, clean);
  ASSERT_GT(group_call, 0);

  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(write_grouped_database(dir, original, true));
  std::string list;
  bool looked = false;
  set_fault_plan({group_call, EPERM, false});
  set_call_hook([&](Call call, long) {
    if (call != Call::kRunCommand || looked) return;
    looked = true;
    const std::string command = "getfacl -cpn '" + dir.file("REVIEW.TMP") + "' 2>/dev/null";
    if (std::FILE* in = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, in)) list += buffer;
      ::pclose(in);
    }
  });
  const QuietRun run = run_quietly(dir);
  clear_fault_plan();

  EXPECT_EQ(run.exit_status, 0) << run.errors;
  ASSERT_TRUE(looked) << "the run made no copy";
  EXPECT_NE(list.find("user:65534:rw-\n"), std::string::npos) << list;
  EXPECT_NE(list.find("group::---\n"), std::string::npos) << list;
}

}  // namespace
}  // namespace zedero::testing
