// What a run does with what an earlier run left: a committed replacement is finished; a record
// that fails its checksum and temporaries without a record are cleared away; anything that is
// not a regular file where a new file goes is refused; files changed by another program since
// the commit stop the run with nothing changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include "tests/platform/fault_injector.h"
#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

constexpr char kRecord[] = "ZE-DERO.JNL";
constexpr char kFinishedLine[] = "ze-dero: finished the replacement an interrupted run began\n";

Files rewriting_database() {
  Files files = file_set({"Delta", ",Gone", "Alpha", "Charlie", "Bravo"});
  files["LATEST.BVX"] = latest_list({"    1", "    2", "    5"});
  return files;
}

Files in_order_database() {
  return file_set({"Alpha", "Bravo", "Charlie"});
}

// The number of the first call of `kind` in a clean run of `files`.
long first_call(const Files& files, platform::Call kind) {
  ScratchDir dir;
  write_files(dir, files);
  clear_fault_plan();
  run_in_process(dir.path());
  const auto& calls = recorded_calls();
  const auto at = std::find(calls.begin(), calls.end(), kind);
  return at == calls.end() ? 0 : static_cast<long>(at - calls.begin()) + 1;
}

// Leaves `dir` as a run leaves it whose first copy command could not be run: committed, with
// the record and the temporaries kept, the data files and the latest list untouched.
void leave_committed(const ScratchDir& dir, const Files& files) {
  const long command = first_call(files, platform::Call::kRunCommand);
  ASSERT_GT(command, 0);
  write_files(dir, files);
  set_fault_plan({command, EIO, false, false});
  ASSERT_EQ(run_in_process(dir.path()), 1);
  clear_fault_plan();
  ASSERT_TRUE(dir.exists(kRecord));
  ASSERT_TRUE(dir.exists("REVIEW.TMP") && dir.exists("INDEX.TMP") && dir.exists("TITLE.TMP"));
}

Files clean_result(const Files& files) {
  ScratchDir dir;
  write_files(dir, files);
  EXPECT_EQ(run_binary(dir.path()).exit_status, 0);
  return read_files(dir);
}

TEST(Committed, IsFinishedByThePlainNextRun) {
  const Files before = rewriting_database();
  ScratchDir dir;
  leave_committed(dir, before);
  Files left = read_files(dir);
  const RunResult result = run_binary(dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(result.errors, kFinishedLine);
  Files after = read_files(dir);
  after.erase("ZE-DERO.ERR");  // the failing run's log stays until a person removes it
  EXPECT_EQ(differences(after, clean_result(before)), "");
}

struct DamageCase {
  const char* name;
  std::function<void(const ScratchDir&)> damage;
  bool finished;  // the replacement is finished, else the record counts as never committed
};

class DamagedRecord : public ::testing::TestWithParam<DamageCase> {};

// A record that fails its checksum was never committed: the data files are as they were, so the
// next run clears the leftovers and sorts afresh. The result is the same clean database.
TEST_P(DamagedRecord, EndsInTheCleanResult) {
  const Files before = rewriting_database();
  ScratchDir dir;
  leave_committed(dir, before);
  GetParam().damage(dir);
  const RunResult result = run_binary(dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(result.errors, GetParam().finished ? kFinishedLine : "");
  Files after = read_files(dir);
  after.erase("ZE-DERO.ERR");
  EXPECT_EQ(differences(after, clean_result(before)), "");
}

void flip_byte(const ScratchDir& dir, std::size_t at) {
  Bytes record = dir.read(kRecord);
  record[at] = static_cast<char>(record[at] ^ 0x01);
  dir.write(kRecord, record);
}

INSTANTIATE_TEST_SUITE_P(
    Records, DamagedRecord,
    ::testing::Values(
        DamageCase{"Whole", [](const ScratchDir&) {}, true},
        DamageCase{
            "CutShort",
            [](const ScratchDir& dir) { dir.write(kRecord, dir.read(kRecord).substr(0, 700)); },
            false},
        DamageCase{"Empty", [](const ScratchDir& dir) { dir.write(kRecord, ""); }, false},
        DamageCase{"OneByteInItsMiddle", [](const ScratchDir& dir) { flip_byte(dir, 600); }, false},
        DamageCase{"OneByteOfItsChecksum",
                   [](const ScratchDir& dir) { flip_byte(dir, dir.read(kRecord).size() - 8); },
                   false},
        DamageCase{"TemporariesGoneAfterTheCopies",
                   [](const ScratchDir& dir) {
                     // As a run leaves it that crashed after removing the temporaries.
                     for (const char* name : {"REVIEW", "INDEX", "TITLE"}) {
                       const std::string temporary = std::string(name) + ".TMP";
                       dir.write(std::string(name) + ".BVX", dir.read(temporary));
                       ::unlink(dir.file(temporary).c_str());
                     }
                   },
                   true}),
    [](const ::testing::TestParamInfo<DamageCase>& param) {
      return std::string(param.param.name);
    });

struct ChangeCase {
  const char* name;
  std::function<void(const ScratchDir&)> change;
};

class ChangedSinceTheCommit : public ::testing::TestWithParam<ChangeCase> {};

// Another program changed a file after the commit: which copy is right cannot be known, so the
// run changes nothing and says so (code 94, at the recovery's step).
TEST_P(ChangedSinceTheCommit, StopsTheRunWithNothingChanged) {
  const Files before = rewriting_database();
  ScratchDir dir;
  leave_committed(dir, before);
  GetParam().change(dir);
  Files left = read_files(dir);
  left.erase("ZE-DERO.ERR");
  const RunResult result = run_binary(dir.path());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.errors.rfind("ze-dero: error 94 at step 845: ", 0), 0u) << result.errors;
  // What a person is to do, since running again does not mend it.
  EXPECT_NE(result.errors.find("\nze-dero: keep ZE-DERO.JNL and the .TMP files; settle it with "
                               "ze-dero --finish or --abandon (ze-dero-list says what each does); "
                               "see RECOVERY in ze-dero(1)\n"),
            std::string::npos);
  Files after = read_files(dir);
  ASSERT_TRUE(after.count("ZE-DERO.ERR"));
  EXPECT_EQ(after["ZE-DERO.ERR"].substr(0, 25), message_field(94, 845));
  after.erase("ZE-DERO.ERR");
  EXPECT_EQ(differences(after, left), "");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedSinceTheCommit,
    ::testing::Values(
        ChangeCase{"ReviewAppended",
                   [](const ScratchDir& dir) {
                     dir.write("REVIEW.BVX", dir.read("REVIEW.BVX") + review_record(9));
                   }},
        ChangeCase{"TitleRewritten",
                   [](const ScratchDir& dir) {
                     Bytes titles = dir.read("TITLE.BVX");
                     titles[0] = 'Z';
                     ::unlink(dir.file("TITLE.BVX").c_str());
                     dir.write("TITLE.BVX", titles);
                   }},
        ChangeCase{"TemporaryChanged",
                   [](const ScratchDir& dir) {
                     Bytes reviews = dir.read("INDEX.TMP");
                     reviews[3] = static_cast<char>(reviews[3] ^ 1);
                     dir.write("INDEX.TMP", reviews);
                   }},
        ChangeCase{"TemporaryGone",
                   [](const ScratchDir& dir) { ::unlink(dir.file("TITLE.TMP").c_str()); }},
        ChangeCase{"LatestChanged",
                   [](const ScratchDir& dir) {
                     dir.write("LATEST.BVX", latest_list({"    4", "    4", "    4"}));
                   }}),
    [](const ::testing::TestParamInfo<ChangeCase>& param) {
      return std::string(param.param.name);
    });

struct LeftoverCase {
  const char* name;
  Files database;
  std::function<void(const ScratchDir&)> leave;
  int exit_status;
  int code;  // in the log, when the run fails
  int step;
};

class Leftovers : public ::testing::TestWithParam<LeftoverCase> {};

// Temporaries without a record come from a run that stopped before its commit point: they are
// removed, or replaced by the rewrite. Anything but a regular file is not ours to remove: it is
// left, and refused when the rewrite needs its name.
TEST_P(Leftovers, AreClearedOrRefused) {
  const LeftoverCase& c = GetParam();
  ScratchDir dir;
  write_files(dir, c.database);
  c.leave(dir);
  const Files left = read_files(dir);
  const RunResult result = run_binary(dir.path());
  EXPECT_EQ(result.exit_status, c.exit_status) << result.errors;
  Files after = read_files(dir);
  if (c.exit_status == 0) {
    Files expected = clean_result(c.database);
    for (const auto& [name, content] : left) {
      // What is not a regular file stays where it was.
      if (content == "(not a file)" || content.rfind("-> ", 0) == 0) expected[name] = content;
    }
    EXPECT_EQ(differences(after, expected), "");
  } else {
    ASSERT_TRUE(after.count("ZE-DERO.ERR"));
    EXPECT_EQ(after["ZE-DERO.ERR"].substr(0, 25), message_field(c.code, c.step));
    after.erase("ZE-DERO.ERR");
    EXPECT_EQ(differences(after, left), "");
  }
}

void stale_temporaries(const ScratchDir& dir) {
  dir.write("REVIEW.TMP", "left by a run that was killed");
  dir.write("index.tmp", Bytes(30, 'x'));
  dir.write("TITLE.TMP", "");
}

void directory_at_review_temporary(const ScratchDir& dir) {
  ASSERT_EQ(::mkdir(dir.file("REVIEW.TMP").c_str(), 0755), 0);
}

void link_at_index_temporary(const ScratchDir& dir) {
  ASSERT_EQ(::symlink("/nonexistent/elsewhere", dir.file("INDEX.TMP").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Leftovers,
    ::testing::Values(
        LeftoverCase{"StaleInOrder", in_order_database(), stale_temporaries, 0, 0, 0},
        LeftoverCase{"StaleRewriting", rewriting_database(), stale_temporaries, 0, 0, 0},
        LeftoverCase{"DirectoryInOrder", in_order_database(), directory_at_review_temporary, 0, 0,
                     0},
        LeftoverCase{"DirectoryRewriting", rewriting_database(), directory_at_review_temporary, 1,
                     58, 880},
        // A link is refused before anything is read, even
        // where nothing is to be written.
        LeftoverCase{"LinkInOrder", in_order_database(), link_at_index_temporary, 1, 75, 880},
        LeftoverCase{"LinkRewriting", rewriting_database(), link_at_index_temporary, 1, 75, 880}),
    [](const ::testing::TestParamInfo<LeftoverCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace zedero::testing
