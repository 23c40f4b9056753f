// Who may read what a run creates. A temporary, the commit record, a created data file or latest
// list and the log are for those the file whose contents they hold is for: its group, not the
// directory's; no access list entry the directory hands down; the source's own access list.
// Looked at while the run is held at its first copy, when every temporary and the record exist.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "data/checksum.h"
#include "data/commit_record.h"
#include "tests/crash/crash_support.h"

namespace zedero::testing {
namespace {

constexpr gid_t kDirectoryGroup = 4711;
constexpr gid_t kPrivateGroup = 4712;
constexpr gid_t kOtherGroup = 4713;
constexpr gid_t kLatestGroup = 4714;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct Status {
  gid_t group = 0;
  uid_t owner = 0;
  unsigned mode = 0;
};

Status status_of(const ScratchDir& dir, const std::string& name) {
  struct stat s {};
  EXPECT_EQ(::lstat(dir.file(name).c_str(), &s), 0) << name;
  return {s.st_gid, s.st_uid, static_cast<unsigned>(s.st_mode & 07777)};
}

// The number of the run's first copy command on a directory prepared as `prepare` does.
long first_copy(const std::function<void(const ScratchDir&)>& prepare) {
  ScratchDir dir;
  prepare(dir);
  RunResult result;
  const Trace trace = traced_run(dir.path(), result);
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  for (const TracedCall& call : trace.calls) {
    if (call.call == platform::Call::kRunCommand) return call.number;
  }
  ADD_FAILURE() << "the run made no copy";
  return 0;
}

void set_group_and_mode(const ScratchDir& dir, const std::string& name, gid_t group,
                        unsigned mode) {
  ASSERT_EQ(::chown(dir.file(name).c_str(), 0, group), 0) << name;
  ASSERT_EQ(::chmod(dir.file(name).c_str(), mode), 0) << name;
}

// ---------------------------------------------------------------------------------------------
// Groups.

struct Expected {
  const char* name;
  gid_t group;
  unsigned mode;
};

struct GroupCase {
  const char* name;
  // Each data file's group, all at mode 0640; 0: the file is missing, for the run to create.
  gid_t review, index, title, latest;
  std::vector<Expected> held;   // the created files as they are at the first copy
  std::vector<Expected> after;  // and at the end
};

void PrintTo(const GroupCase& c, std::ostream* out) {
  *out << c.name;
}

class GroupsOfCreatedFiles : public ::testing::TestWithParam<GroupCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: to give the files groups of their own";
  }
};

// In a directory that hands its group down (setgid), each created file still gets the group of
// the file whose contents it holds; the commit record, which holds what the reviews and the
// latest list hold, gets no group bits where those two differ in group.
TEST_P(GroupsOfCreatedFiles, AreTheSourcesNotTheDirectorys) {
  const GroupCase& c = GetParam();
  const std::pair<const char*, gid_t> groups[] = {{"REVIEW.BVX", c.review},
                                                  {"INDEX.BVX", c.index},
                                                  {"TITLE.BVX", c.title},
                                                  {"LATEST.BVX", c.latest}};
  auto prepare = [&](const ScratchDir& dir) {
    ASSERT_EQ(::chown(dir.path().c_str(), 0, kDirectoryGroup), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
    Files database = crash_database();
    for (const auto& [name, group] : groups) {
      if (group == 0) database.erase(name);
    }
    write_files(dir, database);
    for (const auto& [name, group] : groups) {
      if (group != 0) set_group_and_mode(dir, name, group, 0640);
    }
  };
  const long copy = first_copy(prepare);
  ASSERT_GT(copy, 0);
  ScratchDir dir;
  prepare(dir);

  HeldRun held(dir.path(), copy);
  ASSERT_TRUE(held.held());
  for (const Expected& e : c.held) {
    const Status s = status_of(dir, e.name);
    EXPECT_EQ(s.group, e.group) << e.name;
    EXPECT_EQ(s.mode, e.mode) << e.name << std::oct << " is " << s.mode;
  }
  const RunResult result = held.release();
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  for (const Expected& e : c.after) {
    const Status s = status_of(dir, e.name);
    EXPECT_EQ(s.group, e.group) << e.name;
    EXPECT_EQ(s.mode, e.mode) << e.name << std::oct << " is " << s.mode;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, GroupsOfCreatedFiles,
    ::testing::Values(
        GroupCase{"PrivateGroupInASetGidDirectory",
                  kPrivateGroup,
                  kPrivateGroup,
                  kPrivateGroup,
                  kPrivateGroup,
                  {{"REVIEW.TMP", kPrivateGroup, 0640},
                   {"INDEX.TMP", kPrivateGroup, 0640},
                   {"TITLE.TMP", kPrivateGroup, 0640},
                   {"ZE-DERO.JNL", kPrivateGroup, 0640}},
                  {{"REVIEW.BVX", kPrivateGroup, 0640}, {"LATEST.BVX", kPrivateGroup, 0640}}},
        GroupCase{"EachFileItsOwnGroup",
                  kPrivateGroup,
                  kOtherGroup,
                  kPrivateGroup,
                  kLatestGroup,
                  {{"REVIEW.TMP", kPrivateGroup, 0640},
                   {"INDEX.TMP", kOtherGroup, 0640},
                   {"TITLE.TMP", kPrivateGroup, 0640},
                   {"ZE-DERO.JNL", kPrivateGroup, 0600}},
                  {{"INDEX.BVX", kOtherGroup, 0640}, {"LATEST.BVX", kLatestGroup, 0640}}},
        GroupCase{"CreatedIndexAndLatestList",
                  kPrivateGroup,
                  0,
                  kOtherGroup,
                  0,
                  {{"INDEX.BVX", kPrivateGroup, 0640},
                   {"INDEX.TMP", kPrivateGroup, 0640},
                   {"TITLE.TMP", kOtherGroup, 0640},
                   {"ZE-DERO.JNL", kPrivateGroup, 0640}},
                  {{"INDEX.BVX", kPrivateGroup, 0640}, {"LATEST.BVX", kPrivateGroup, 0640}}}),
    [](const ::testing::TestParamInfo<GroupCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------------------------
// Access lists.

// What getfacl shows of `path`'s access list, entries only, ids as numbers.
std::string access_list(const std::string& path) {
  const std::string command = "getfacl -cnp '" + path + "' 2>&1";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    ::pclose(pipe);
  }
  // Only the entries, without the "#effective:" remarks getfacl adds.
  std::string entries;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (auto remark = line.find('\t'); remark != std::string::npos) line.erase(remark);
    if (!line.empty()) entries += line + "\n";
    at = end + 1;
  }
  return entries;
}

bool has_access_list(const std::string& path) {
  return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

struct ListCase {
  const char* name;
  // setfacl arguments and the path each applies to ("." for the directory), after the files
  // exist at mode 0640
  std::vector<std::pair<std::string, std::string>> setfacl;
  bool latest = false;  // whether there is a latest list (0640, no list of its own)
  // The created files' lists at the first copy: getfacl's entries, or "" for none beyond the
  // permission bits.
  std::map<std::string, std::string> held;
};

void PrintTo(const ListCase& c, std::ostream* out) {
  *out << c.name;
}

class AccessListsOfCreatedFiles : public ::testing::TestWithParam<ListCase> {};

TEST_P(AccessListsOfCreatedFiles, AreTheSourcesOwnWithoutExecuteRights) {
  const ListCase& c = GetParam();
  if (std::system("command -v setfacl >/dev/null 2>&1 && command -v getfacl >/dev/null 2>&1") !=
      0) {
    GTEST_SKIP() << "needs setfacl and getfacl (package acl)";
  }
  {
    ScratchDir probe;
    probe.write("probe", "");
    if (std::system(("setfacl -m u:65534:r '" + probe.file("probe") + "' 2>/dev/null").c_str()) !=
        0) {
      GTEST_SKIP() << "the scratch directory's file system keeps no access lists";
    }
  }
  Files database = crash_database();
  if (!c.latest) database.erase("LATEST.BVX");
  auto prepare = [&](const ScratchDir& dir) {
    write_files(dir, database);
    for (const auto& [name, content] : database) {
      ASSERT_EQ(::chmod(dir.file(name).c_str(), 0640), 0) << name;
    }
    for (const auto& [arguments, name] : c.setfacl) {
      const std::string path = name == "." ? dir.path() : dir.file(name);
      ASSERT_EQ(std::system(("setfacl " + arguments + " '" + path + "'").c_str()), 0)
          << arguments << " " << name;
    }
  };
  const long copy = first_copy(prepare);
  ASSERT_GT(copy, 0);
  ScratchDir dir;
  prepare(dir);

  HeldRun held(dir.path(), copy);
  ASSERT_TRUE(held.held());
  for (const auto& [name, list] : c.held) {
    if (list.empty()) {
      EXPECT_FALSE(has_access_list(dir.file(name))) << name << ":\n" << access_list(dir.file(name));
    } else {
      EXPECT_EQ(access_list(dir.file(name)), list) << name;
    }
    EXPECT_EQ(status_of(dir, name).mode & 07111, 0u) << name;
  }
  if (c.latest) {
    // The record holds what the reviews and the latest list hold, whose lists differ.
    EXPECT_EQ(status_of(dir, "ZE-DERO.JNL").mode, 0600u);
  }
  const RunResult result = held.release();
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  if (c.latest) return;
  // The latest list the run created is for those the reviews are for.
  const std::string& reviews_list = c.held.at("REVIEW.TMP");
  if (reviews_list.empty()) {
    EXPECT_FALSE(has_access_list(dir.file("LATEST.BVX"))) << access_list(dir.file("LATEST.BVX"));
  } else {
    EXPECT_EQ(access_list(dir.file("LATEST.BVX")), reviews_list);
  }
}

const char kReviewsList[] = "user::rw-\nuser:65534:rw-\ngroup::r--\nmask::rw-\nother::---\n";

INSTANTIATE_TEST_SUITE_P(
    Lists, AccessListsOfCreatedFiles,
    ::testing::Values(
        // A default list on the directory would let nobody read every new file.
        ListCase{"DirectoryHandsDownAList",
                 {{"-d -m u:65534:rw,g::rw,o::r", "."}},
                 false,
                 {{"REVIEW.TMP", ""}, {"INDEX.TMP", ""}, {"TITLE.TMP", ""}, {"ZE-DERO.JNL", ""}}},
        // The reviews' own list goes with them, and with the record and the latest list the run
        // creates, which hold what they hold, without its execute right.
        ListCase{"ReviewsHaveTheirOwnList",
                 {{"-m u:65534:rwx", "REVIEW.BVX"}},
                 false,
                 {{"REVIEW.TMP", kReviewsList},
                  {"INDEX.TMP", ""},
                  {"TITLE.TMP", ""},
                  {"ZE-DERO.JNL", kReviewsList}}},
        // Beside a latest list without one, the record is the owner's alone.
        ListCase{"ReviewsListBesideALatestListWithout",
                 {{"-m u:65534:rwx", "REVIEW.BVX"}},
                 true,
                 {{"REVIEW.TMP", kReviewsList},
                  {"INDEX.TMP", ""},
                  {"TITLE.TMP", ""},
                  {"ZE-DERO.JNL", ""}}},
        ListCase{"BothAtOnce",
                 {{"-m u:65534:r", "TITLE.BVX"}, {"-d -m u:65534:rw", "."}},
                 false,
                 {{"REVIEW.TMP", ""},
                  {"INDEX.TMP", ""},
                  {"TITLE.TMP", "user::rw-\nuser:65534:r--\ngroup::r--\nmask::r--\nother::---\n"},
                  {"ZE-DERO.JNL", ""}}}),
    [](const ::testing::TestParamInfo<ListCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------------------------
// Just after each creation, before the run gives the file its audience.

struct MomentCase {
  const char* name;
  bool needs_root;                                   // to give the files groups of their own
  std::function<void(const ScratchDir&)> directory;  // after the files are written
};

void PrintTo(const MomentCase& c, std::ostream* out) {
  *out << c.name;
}

class JustCreated : public ::testing::TestWithParam<MomentCase> {};

// Held just after each file the run creates: a file in another group than its source has no
// group bits yet, and a list the directory handed down lets no one in (its mask is empty).
TEST_P(JustCreated, LetsNoOneInYet) {
  const MomentCase& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root: to give files groups";
  if (!c.needs_root &&
      std::system("command -v setfacl >/dev/null 2>&1 && command -v getfacl >/dev/null 2>&1") !=
          0) {
    GTEST_SKIP() << "needs setfacl and getfacl (package acl)";
  }
  Files database = crash_database();
  database.erase("INDEX.BVX");
  database.erase("LATEST.BVX");
  auto prepare = [&](const ScratchDir& dir) {
    write_files(dir, database);
    for (const auto& [name, content] : database) {
      ASSERT_EQ(::chmod(dir.file(name).c_str(), 0640), 0) << name;
      if (c.needs_root) {
        ASSERT_EQ(::chown(dir.file(name).c_str(), 0, kPrivateGroup), 0) << name;
      }
    }
    c.directory(dir);
  };
  std::vector<std::pair<std::string, long>> creations;
  {
    ScratchDir dir;
    prepare(dir);
    RunResult result;
    for (const TracedCall& call : traced_run(dir.path(), result).calls) {
      for (const RecordedEffect& effect : call.effects) {
        if (effect.kind == platform::EffectKind::kCreate) {
          creations.emplace_back(effect.name, call.number);
        }
      }
    }
    ASSERT_EQ(result.exit_status, 0) << result.errors;
  }
  ASSERT_EQ(creations.size(), 6u);  // three temporaries, the record, INDEX.BVX, LATEST.BVX
  for (const auto& [name, number] : creations) {
    ScratchDir dir;
    prepare(dir);
    HeldRun held(dir.path(), number + 1);
    ASSERT_TRUE(held.held()) << name;
    const Status s = status_of(dir, name);
    EXPECT_EQ(s.mode & 07177, 0u) << name << " is " << std::oct << s.mode;
    if (s.group != status_of(dir, "REVIEW.BVX").group || has_access_list(dir.file(name))) {
      EXPECT_EQ(s.mode & 0070, 0u)
          << name << " is " << std::oct << s.mode << " in group " << std::dec << s.group << "\n"
          << access_list(dir.file(name));
    }
    held.release();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, JustCreated,
    ::testing::Values(
        MomentCase{"SetGidDirectoryOfAnotherGroup", true,
                   [](const ScratchDir& dir) {
                     ASSERT_EQ(::chown(dir.path().c_str(), 0, kDirectoryGroup), 0);
                     ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
                   }},
        // With a list handed down the group bits are the list's mask.
        MomentCase{"DirectoryHandsDownAList", false,
                   [](const ScratchDir& dir) {
                     ASSERT_EQ(
                         std::system(
                             ("setfacl -d -m u:65534:rw,g::rw,o::r '" + dir.path() + "'").c_str()),
                         0);
                   }}),
    [](const ::testing::TestParamInfo<MomentCase>& param) {
      return std::string(param.param.name);
    });

// In a setgid directory of the data files' own group, a file the run creates under a name that
// lasts has that group from its creation, and so at once the mode a whole run leaves it with:
// a run stopped just after leaves it so, and no later run changes the mode of a file it did not
// create.
TEST(JustCreatedInTheSourcesGroup, HasTheModeOfAWholeRunAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to give files groups";
  Files database = crash_database();
  database.erase("INDEX.BVX");
  database.erase("LATEST.BVX");
  auto prepare = [&](const ScratchDir& dir) {
    write_files(dir, database);
    for (const auto& [name, content] : database) {
      ASSERT_EQ(::chmod(dir.file(name).c_str(), 0640), 0) << name;
      ASSERT_EQ(::chown(dir.file(name).c_str(), 0, kPrivateGroup), 0) << name;
    }
    ASSERT_EQ(::chown(dir.path().c_str(), 0, kPrivateGroup), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
  };
  std::vector<std::pair<std::string, long>> creations;
  std::map<std::string, Status> whole;
  {
    ScratchDir dir;
    prepare(dir);
    RunResult result;
    for (const TracedCall& call : traced_run(dir.path(), result).calls) {
      for (const RecordedEffect& effect : call.effects) {
        if (effect.kind == platform::EffectKind::kCreate) {
          creations.emplace_back(effect.name, call.number);
        }
      }
    }
    ASSERT_EQ(result.exit_status, 0) << result.errors;
    for (const auto& [name, number] : creations) {
      if (dir.exists(name)) whole.emplace(name, status_of(dir, name));
    }
  }
  ASSERT_EQ(whole.size(), 2u);  // INDEX.BVX and LATEST.BVX
  for (const auto& [name, number] : creations) {
    if (!whole.count(name)) continue;
    ScratchDir dir;
    prepare(dir);
    HeldRun held(dir.path(), number + 1);
    ASSERT_TRUE(held.held()) << name;
    const Status s = status_of(dir, name);
    EXPECT_EQ(s.group, whole.at(name).group) << name;
    EXPECT_EQ(s.mode & 07777, whole.at(name).mode & 07777)
        << name << " is " << std::oct << s.mode << ", a whole run leaves it "
        << whole.at(name).mode;
    held.release();
  }
}

// ---------------------------------------------------------------------------------------------
// A planted record.

// In a sticky group directory the data files are nobody's, the latest list root's. Nobody plants a
// valid commit record whose data files already hold their "new" contents and which says that
// there was no latest list, with the list's own bytes as its renumbered entries. Whatever root's
// run then makes of the record, the list keeps its owner and its mode.
TEST(PlantedRecord, SayingThereWasNoLatestListLeavesItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: root runs ze-dero beside nobody's files";
  ScratchDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 0, kNogroup), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 03775), 0);
  const Files database = crash_database();
  write_files(dir, database);
  for (const char* name : {"REVIEW.BVX", "INDEX.BVX", "TITLE.BVX"}) {
    ASSERT_EQ(::chown(dir.file(name).c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(::chmod(dir.file(name).c_str(), 0666), 0);
  }
  ASSERT_EQ(::chmod(dir.file("LATEST.BVX").c_str(), 0644), 0);
  data::CommitRecord record;
  for (const char* name : {"REVIEW.BVX", "INDEX.BVX", "TITLE.BVX"}) {
    data::CommitRecord::DataFile entry;
    entry.temporary.add(database.at(name));
    record.files.push_back(entry);
  }
  record.latest_existed = false;
  record.latest_after = database.at("LATEST.BVX");
  dir.write("ZE-DERO.JNL", data::encode(record));
  ASSERT_EQ(::chown(dir.file("ZE-DERO.JNL").c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chmod(dir.file("ZE-DERO.JNL").c_str(), 0664), 0);

  const RunResult result = run(kProgram, dir.path());

  const Status latest = status_of(dir, "LATEST.BVX");
  EXPECT_EQ(latest.owner, 0u);
  EXPECT_EQ(latest.mode, 0644u) << std::oct << latest.mode << "; exit " << result.exit_status
                                << ": " << result.errors;
}

}  // namespace
}  // namespace zedero::testing
