// The Windows layer's own promises: the copy through cmd.exe, the names the run holds, links,
// identity, and names in any characters.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "errors/error_trap.h"
#include "platform/failure.h"
#include "platform/system_calls.h"
#include "tests/platform/fault_injector.h"
#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

// The current directory is `dir` for the test's time, as it is the database's for a run.
class InDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_fault_plan();
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(previous_); }

  ScratchDir dir_;

 private:
  fs::path previous_;
};

using Copy = InDirectory;

// Every byte, a Ctrl-Z (where copy without /b stops), CR LF and NUL included, over a longer file,
// which must end where the copy ends.
TEST_F(Copy, CopiesEveryByteOverALongerFile) {
  std::string bytes = std::string("start\x1a middle\r\n", 15) + '\0' + "\x1a\xff end\x1a";
  bytes.append(std::string(70000, '\x1a'));
  bytes += "tail";
  dir_.write("REVIEW.TMP", bytes);
  dir_.write("REVIEW.BVX", std::string(200000, 'o'));
  const int from = platform::open_existing_for_reading("REVIEW.TMP");
  const int to = platform::open_existing("REVIEW.BVX");
  int looks = 0;
  platform::copy_file(from, "REVIEW.TMP", to, "REVIEW.BVX", platform::DirectoryLock{}, [&] {
    ++looks;
    // Just before the copy: nothing is copied yet.
    EXPECT_EQ(dir_.read("REVIEW.BVX"), std::string(200000, 'o'));
  });
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(platform::status_of(to, "REVIEW.BVX").length, bytes.size());
  platform::close(from, "REVIEW.TMP");
  platform::close(to, "REVIEW.BVX");
  EXPECT_EQ(dir_.read("REVIEW.BVX"), bytes);
}

// A copy that fails is code 90, with what the command said.
TEST_F(Copy, AFailedCopyIsCode90) {
  dir_.write("REVIEW.TMP", "new");
  dir_.write("REVIEW.BVX", "old");
  const int from = platform::open_existing_for_reading("REVIEW.TMP");
  const int to = platform::open_existing("REVIEW.BVX");
  try {
    // A name that stands for no file: cmd.exe's copy finds nothing to copy.
    platform::copy_file(from, "GONE.TMP", to, "REVIEW.BVX", platform::DirectoryLock{}, [] {});
    ADD_FAILURE() << "the copy succeeded";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code, code::kReplacement);
    EXPECT_EQ(failure.file, "GONE.TMP to REVIEW.BVX");
    EXPECT_EQ(failure.detail.rfind("copy failed with status 1", 0), 0u) << failure.detail;
  }
  platform::close(from, "REVIEW.TMP");
  platform::close(to, "REVIEW.BVX");
  EXPECT_EQ(dir_.read("REVIEW.BVX"), "old");
}

// Names that cmd.exe would read as more than a name are never handed to it.
TEST_F(Copy, RefusesNamesTheCommandInterpreterWouldExpand) {
  dir_.write("REVIEW.TMP", "new");
  dir_.write("REVIEW.BVX", "old");
  const int from = platform::open_existing_for_reading("REVIEW.TMP");
  const int to = platform::open_existing("REVIEW.BVX");
  for (const char* name : {"%PATH%.TMP", "A&B.TMP", "A B.TMP", "A\"B.TMP", "A^B.TMP", "!X!.TMP"}) {
    SCOPED_TRACE(name);
    bool looked = false;
    try {
      platform::copy_file(from, name, to, "REVIEW.BVX", platform::DirectoryLock{},
                          [&] { looked = true; });
      ADD_FAILURE() << "handed to cmd.exe";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.code, code::kReplacement);
    }
    EXPECT_FALSE(looked);
  }
  platform::close(from, "REVIEW.TMP");
  platform::close(to, "REVIEW.BVX");
  EXPECT_EQ(dir_.read("REVIEW.BVX"), "old");
}

// The fault seam's failure of the copy is a copy that could not be started: code 90.
TEST_F(Copy, AFailureToStartIsCode90) {
  dir_.write("REVIEW.TMP", "new");
  dir_.write("REVIEW.BVX", "old");
  const int from = platform::open_existing_for_reading("REVIEW.TMP");
  const int to = platform::open_existing("REVIEW.BVX");
  set_fault_plan(FaultPlan{1, EAGAIN, false});
  try {
    platform::copy_file(from, "REVIEW.TMP", to, "REVIEW.BVX", platform::DirectoryLock{}, [] {});
    ADD_FAILURE() << "the copy succeeded";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code, code::kReplacement);
    EXPECT_EQ(failure.system_error, EAGAIN);
  }
  clear_fault_plan();
  platform::close(from, "REVIEW.TMP");
  platform::close(to, "REVIEW.BVX");
  EXPECT_EQ(dir_.read("REVIEW.BVX"), "old");
}

using HeldNames = InDirectory;

// While the run holds a file, for reading or for writing, no one can delete it, rename it or put
// another file under its name; once it is closed, anyone can.
TEST_F(HeldNames, CannotBeRemovedRenamedOrReplacedWhileOpen) {
  for (bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "open for writing" : "open for reading");
    dir_.write("REVIEW.BVX", "held");
    dir_.write("OTHER.BVX", "other");
    const int fd = writing ? platform::open_existing("REVIEW.BVX")
                           : platform::open_existing_for_reading("REVIEW.BVX");
    EXPECT_FALSE(::DeleteFileW(L"REVIEW.BVX"));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(::MoveFileExW(L"REVIEW.BVX", L"MOVED.BVX", 0));
    EXPECT_FALSE(::MoveFileExW(L"OTHER.BVX", L"REVIEW.BVX", MOVEFILE_REPLACE_EXISTING));
    // Others may still read and write it, as the database's other programs do.
    {
      std::fstream other(dir_.file("REVIEW.BVX"), std::ios::in | std::ios::out | std::ios::binary);
      EXPECT_TRUE(other.is_open());
    }
    platform::close(fd, "REVIEW.BVX");
    EXPECT_EQ(dir_.read("REVIEW.BVX"), "held");
    EXPECT_TRUE(::MoveFileExW(L"OTHER.BVX", L"REVIEW.BVX", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(dir_.read("REVIEW.BVX"), "other");
  }
}

using Identity = InDirectory;

// A file's identity tells it from another and from itself once another program wrote to it.
TEST_F(Identity, NamesOneFileAndMovesWithAWrite) {
  dir_.write("REVIEW.BVX", "0123456789");
  dir_.write("INDEX.BVX", "0123456789");
  const int review = platform::open_existing_for_reading("REVIEW.BVX");
  const int again = platform::open_existing_for_reading("REVIEW.BVX");
  const int index = platform::open_existing_for_reading("INDEX.BVX");
  const platform::FileStatus first = platform::status_of(review, "REVIEW.BVX");
  const platform::FileStatus second = platform::status_of(again, "REVIEW.BVX");
  const platform::FileStatus other = platform::status_of(index, "INDEX.BVX");
  EXPECT_EQ(first.kind, platform::FileKind::kRegular);
  EXPECT_EQ(first.length, 10u);
  EXPECT_EQ(first.device, second.device);
  EXPECT_EQ(first.inode, second.inode);
  EXPECT_EQ(first.device, other.device);
  EXPECT_NE(first.inode, other.inode);
  const auto looked_up = platform::look_up("REVIEW.BVX");
  ASSERT_TRUE(looked_up);
  EXPECT_EQ(looked_up->inode, first.inode);
  EXPECT_FALSE(platform::look_up("MISSING.BVX"));

  ::Sleep(20);
  {
    std::fstream other_program(dir_.file("REVIEW.BVX"),
                               std::ios::in | std::ios::out | std::ios::binary);
    other_program.seekp(3);
    other_program.write("x", 1);
  }
  const platform::FileStatus written = platform::status_of(review, "REVIEW.BVX");
  EXPECT_EQ(written.length, first.length);
  EXPECT_TRUE(written.modified_seconds != first.modified_seconds ||
              written.modified_nanoseconds != first.modified_nanoseconds);
  EXPECT_TRUE(written.changed_seconds != first.changed_seconds ||
              written.changed_nanoseconds != first.changed_nanoseconds);
  for (int fd : {review, again, index}) platform::close_quietly(fd);
}

// The run's files are what a run of this user made, as far as Windows can tell.
TEST_F(Identity, EveryFileCountsAsTheRunsOwn) {
  dir_.write("REVIEW.BVX", "x");
  const int fd = platform::open_existing_for_reading("REVIEW.BVX");
  const platform::FileStatus status = platform::status_of(fd, "REVIEW.BVX");
  platform::close_quietly(fd);
  EXPECT_EQ(status.links, 1u);
  EXPECT_EQ(status.owner, platform::effective_user());
  EXPECT_EQ(status.mode, 0644u);
}

// A symbolic link under a database name is refused, as on POSIX, where the system can make one.
TEST(Links, ALinkUnderADatabaseNameIsRefused) {
  ScratchDir dir;
  write_files(dir, file_set({"B", "A"}));
  dir.write("TARGET.BVX", dir.read("INDEX.BVX"));
  fs::remove(dir.file("INDEX.BVX"));
  const std::wstring link = fs::path(dir.file("INDEX.BVX")).wstring();
  const std::wstring target = L"TARGET.BVX";
  const bool made = ::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "this system makes no symbolic link it shows as one (wine does not; Windows "
                    "needs developer mode or the privilege)";
  }
  const Files before = read_files(dir);
  const RunResult run = run_binary(dir.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.errors.rfind("ze-dero: error 75 at step 851: open INDEX.BVX: not a regular file "
                             "(a symbolic link)",
                             0),
            0u)
      << run.errors;
}

// A folder named in any characters, given on the command line: the run and the listing find it.
TEST(Names, ADirectoryNamedInAnyCharacters) {
  ScratchDir parent;
  const std::string name =
      "R\xc3\xa9sum\xc3\xa9s \xe6\x97\xa5\xe6\x9c\xac \xd0\x96 \xf0\x9f\x93\x9a";
  const fs::path directory = fs::path(parent.path()) / fs::u8path(name);
  ASSERT_TRUE(fs::create_directory(directory));
  Files before = file_set({"Delta", ",gone", "Alpha", "Charlie"});
  before["LATEST.BVX"] = latest_list({"4", "2", "1"});
  for (const auto& [file, content] : before) {
    std::ofstream(directory / file, std::ios::binary) << content;
  }
  const std::string argument = parent.path() + "\\" + name;

  const RunResult run = run_program_in(ZE_DERO_BINARY, {argument}, parent.path());
  EXPECT_EQ(run.exit_status, 0) << run.errors;
  Files after;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::ifstream in(entry.path(), std::ios::binary);
    after[entry.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(differences(after, expected_run(before).files), "");

  const RunResult listing = run_program_in(ZE_DERO_LIST_BINARY, {argument}, parent.path());
  EXPECT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_EQ(listing.output.rfind("Database in " + argument + "\n", 0), 0u) << listing.output;
}

// A Windows user has the zip: README.md, not the manual pages. /? asks for help, as it does of
// cmd.exe's own commands, and help and code 94's advice send the user to the README.
TEST(WindowsWords, HelpIsAskedWithASlashQuestionMarkAndPointsAtTheReadme) {
  ScratchDir dir;
  for (const char* spelling : {"/?", "--help", "-h"}) {
    const RunResult help = run_program_in(ZE_DERO_BINARY, {spelling}, dir.path());
    EXPECT_EQ(help.exit_status, 0) << spelling << ": " << help.errors;
    EXPECT_EQ(help.output.rfind("usage: ze-dero [DIRECTORY]\n", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("See README.md beside ze-dero.exe, under Windows.\n"),
              std::string::npos)
        << help.output;
    EXPECT_EQ(help.output.find("ze-dero(1)"), std::string::npos) << help.output;
    const RunResult listing_help = run_program_in(ZE_DERO_LIST_BINARY, {spelling}, dir.path());
    EXPECT_EQ(listing_help.exit_status, 0) << spelling << ": " << listing_help.errors;
    EXPECT_EQ(listing_help.output.rfind("usage: ze-dero-list [DIRECTORY]\n", 0), 0u)
        << listing_help.output;
  }
}

TEST(WindowsWords, CodeNinetyFoursAdviceNamesTheReadme) {
  const Failure failure{code::kCannotFinish, "", "INDEX.BVX", 0, "changed"};
  const std::string line = failure_line(failure, 845, "", true);
  EXPECT_NE(line.find("see Recovery and Windows in README.md\n"), std::string::npos) << line;
  EXPECT_EQ(line.find("ze-dero(1)"), std::string::npos) << line;
}

}  // namespace
}  // namespace zedero::testing
