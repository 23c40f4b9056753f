// Which PATH directories the copy command may take cp from: only those that nobody but root and
// the running user can write, every directory on the way included, and whose cp, links followed,
// is as closed. A cp planted in any other is
// never run, and ze-dero-list says where cp comes from and what of PATH was left out.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/e2e/copy_path_support.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

struct PathCase {
  const char* name;
  // Makes the PATH directory holding the planted cp under `base` (a directory of root's, 0755)
  // and returns its path as PATH names it.
  std::function<std::string(const std::string& base)> make;
  bool used;  // whether the planted cp is the one the copies run
  // Changes the planted cp, once written (root's, 0755) in that directory, given its path.
  std::function<void(const std::string& cp)> alter = {};
};

void PrintTo(const PathCase& c, std::ostream* out) {
  *out << c.name;
}

uid_t nobody() {
  const passwd* user = ::getpwnam("nobody");
  return user ? user->pw_uid : 65534;
}

class CopyPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CopyPath, TakesCpOnlyFromDirectoriesNoOneElseCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to others";
  const PathCase& c = GetParam();
  ScratchDir base;
  ::chmod(base.path().c_str(), 0755);
  const std::string bin = c.make(base.path());
  const std::string marker = base.file("planted-cp-ran");
  const std::string cp = bin + "/cp";
  write_stand_in_cp(cp, marker);
  if (c.alter) c.alter(cp);

  const ListedAndRun ran = list_and_run(bin + ":/usr/bin:/bin");
  const RunResult& listing = ran.listing;
  ASSERT_EQ(listing.exit_status, 0) << listing.errors;
  const bool warned = listing.output.find(
                          "Warning: PATH was cut for the copy command; left out, "
                          "as others may write them or they are not absolute: " +
                          bin + "\n") != std::string::npos;
  const bool names_planted =
      listing.output.find("The copies use " + cp + ".\n") != std::string::npos;
  EXPECT_EQ(warned, !c.used) << listing.output;
  EXPECT_EQ(names_planted, c.used) << listing.output;
  if (!c.used) {
    EXPECT_NE(listing.output.find("The copies use /"), std::string::npos) << listing.output;
  }

  EXPECT_EQ(ran.run.exit_status, 0) << ran.run.errors;
  EXPECT_EQ(ran.differences, "");
  EXPECT_EQ(fs::exists(marker), c.used)
      << "the planted cp " << (c.used ? "was not" : "was") << " run";
}

INSTANTIATE_TEST_SUITE_P(
    Planted, CopyPath,
    ::testing::Values(
        PathCase{"InRootsOwnDirectory",
                 [](const std::string& base) { return made(base + "/bin", 0755); }, true},
        PathCase{"InADirectoryAnyoneMayWrite",
                 [](const std::string& base) { return made(base + "/bin", 0777); }, false},
        PathCase{"InADirectoryItsGroupMayWrite",
                 [](const std::string& base) { return made(base + "/bin", 0775); }, false},
        PathCase{"InADirectoryOfNobodys",
                 [](const std::string& base) { return made(base + "/bin", 0755, nobody()); },
                 false},
        // Anyone could put another directory in its place.
        PathCase{"BelowADirectoryAnyoneMayWrite",
                 [](const std::string& base) {
                   made(base + "/open", 0777);
                   return made(base + "/open/bin", 0755);
                 },
                 false},
        // Others may add to a sticky directory but not move what root owns in it.
        PathCase{"BelowAStickyDirectory",
                 [](const std::string& base) {
                   made(base + "/sticky", 01777);
                   return made(base + "/sticky/bin", 0755);
                 },
                 true},
        PathCase{"InAStickyDirectoryItself",
                 [](const std::string& base) { return made(base + "/sticky", 01777); }, false},
        // The entry is the directory its last step ends in, also when that step goes up or is a
        // link to where the walk already is.
        PathCase{"UpIntoAStickyDirectory",
                 [](const std::string& base) {
                   made(base + "/sticky", 01777);
                   made(base + "/sticky/bin", 0755);
                   return base + "/sticky/bin/..";
                 },
                 false},
        PathCase{"ThroughALinkToItsOwnStickyDirectory",
                 [](const std::string& base) {
                   made(base + "/sticky", 01777);
                   fs::create_directory_symlink(".", base + "/sticky/here");
                   return base + "/sticky/here";
                 },
                 false},
        PathCase{"UpIntoRootsOwnDirectory",
                 [](const std::string& base) {
                   made(base + "/bin/sub", 0755);
                   ::chmod((base + "/bin").c_str(), 0755);
                   return base + "/bin/sub/..";
                 },
                 true},
        // The link's directory is root's, but the way leads through one anyone may write.
        PathCase{"ThroughALinkToADirectoryAnyoneMayWrite",
                 [](const std::string& base) {
                   made(base + "/open", 0777);
                   fs::create_directory_symlink(base + "/open", base + "/link");
                   return base + "/link";
                 },
                 false},
        PathCase{"ThroughALinkToRootsOwnDirectory",
                 [](const std::string& base) {
                   made(base + "/bin", 0755);
                   fs::create_directory_symlink("bin", base + "/link");
                   return base + "/link";
                 },
                 true},
        // A closed directory, but a cp in it that others may rewrite is theirs.
        PathCase{"AsAFileAnyoneMayWrite",
                 [](const std::string& base) { return made(base + "/bin", 0755); }, false,
                 [](const std::string& cp) { ::chmod(cp.c_str(), 0777); }},
        PathCase{"AsAFileItsGroupMayWrite",
                 [](const std::string& base) { return made(base + "/bin", 0755); }, false,
                 [](const std::string& cp) { ::chmod(cp.c_str(), 0775); }},
        PathCase{"AsAFileOfNobodys",
                 [](const std::string& base) { return made(base + "/bin", 0755); }, false,
                 [](const std::string& cp) { ::chown(cp.c_str(), nobody(), 0); }},
        // cp a link of root's, in root's directory, to a file in one anyone may write.
        PathCase{"AsALinkIntoADirectoryAnyoneMayWrite",
                 [](const std::string& base) { return made(base + "/bin", 0755); }, false,
                 [](const std::string& cp) {
                   const std::string base = fs::path(cp).parent_path().parent_path().string();
                   made(base + "/open", 0777);
                   fs::rename(cp, base + "/open/cp");
                   fs::create_symlink("../open/cp", cp);
                 }},
        PathCase{"AsALinkToRootsOwnFile",
                 [](const std::string& base) { return made(base + "/bin", 0755); }, true,
                 [](const std::string& cp) {
                   const std::string base = fs::path(cp).parent_path().parent_path().string();
                   made(base + "/lib", 0755);
                   fs::rename(cp, base + "/lib/cp");
                   fs::create_symlink(base + "/lib/cp", cp);
                 }}),
    [](const ::testing::TestParamInfo<PathCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace zedero::testing
