// The Windows layer's own promises: the copy through cmd.exe, the names the run holds, links,
// identity, and names in any characters.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "data/commit_record.h"
#include "errors/error_trap.h"
#include "platform/calls_windows.h"
#include "platform/failure.h"
#include "platform/system_calls.h"
#include "tests/platform/fault_injector.h"
#include "tests/support/database.h"
#include "tests/support/scratch.h"
#include "tests/windows/scoped_variables.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

// Whether this is wine, which has no Windows of its own beneath.
bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The system's own cmd.exe.
std::string system_interpreter() {
  wchar_t buffer[MAX_PATH + 1];
  const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH + 1);
  return fs::path(std::wstring(buffer, length) + L"\\cmd.exe").string();
}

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

// Copies the open REVIEW.TMP, handed to the command as `from_name`, over REVIEW.BVX, as a test
// expects to fail, with `fault` planned from the copy on: the failure thrown, or a failure of
// code 0 (and the test failed) when none was. Both files are closed again before it returns, so
// that the test may read or replace them.
Failure failed_copy(
    const std::string& from_name = "REVIEW.TMP", const std::function<void()>& last_look = [] {},
    const std::optional<FaultPlan>& fault = std::nullopt) {
  const int from = platform::open_existing_for_reading("REVIEW.TMP");
  const int to = platform::open_existing("REVIEW.BVX");
  if (fault) set_fault_plan(*fault);
  Failure failed;
  failed.code = 0;
  try {
    platform::copy_file(from, from_name, to, "REVIEW.BVX", platform::DirectoryLock{}, last_look);
    ADD_FAILURE() << "the copy of " << from_name << " succeeded";
  } catch (const Failure& failure) {
    failed = failure;
  }
  clear_fault_plan();
  platform::close(from, "REVIEW.TMP");
  platform::close(to, "REVIEW.BVX");
  return failed;
}

// Every byte, a Ctrl-Z (where a copy in ASCII mode, /a, stops), CR LF and NUL included, over a
// longer file, which must end where the copy ends.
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

// The bytes above are ones a copy that is not binary stops at: cmd's copy /a of them ends at the
// first Ctrl-Z. Whether leaving /b out makes such a copy is cmd.exe's to say: where it does, the
// test above tells /b from its absence; where one file is copied whole without /b as well, no copy
// can, and it is said so.
TEST_F(Copy, WhatACopyWithoutBinaryModeLeaves) {
  const std::string bytes = std::string("start\x1a middle\r\n", 15) + "\x1a end";
  dir_.write("REVIEW.TMP", bytes);
  const std::string interpreter = system_interpreter();
  const RunResult ascii = run_program_in(
      interpreter, {"/d", "/c", "copy", "/a", "/y", "REVIEW.TMP", "ASCII.BVX"}, dir_.path());
  ASSERT_EQ(ascii.exit_status, 0) << ascii.output << ascii.errors;
  EXPECT_EQ(dir_.read("ASCII.BVX").substr(0, 6), "start\x1a") << "copy /a copied past a Ctrl-Z";
  EXPECT_LT(dir_.read("ASCII.BVX").size(), bytes.size());

  const RunResult plain = run_program_in(
      interpreter, {"/d", "/c", "copy", "/y", "REVIEW.TMP", "PLAIN.BVX"}, dir_.path());
  ASSERT_EQ(plain.exit_status, 0) << plain.output << plain.errors;
  if (dir_.read("PLAIN.BVX") == bytes) {
    GTEST_SKIP() << "this cmd.exe copies one file whole without /b too (binary is its default "
                    "unless it joins files; wine's cmd alike), so no copy tells /b from its "
                    "absence here; CopiesEveryByteOverALongerFile tells it from /a";
  }
  EXPECT_NE(dir_.read("PLAIN.BVX"), bytes);
}

// A relative %ComSpec% would be looked for in the database's folder, where anyone who may write
// there can plant a cmd.exe: the system's cmd.exe copies instead. The one planted here is a
// program that fails on cmd.exe's arguments (ze-dero-list, which takes them for two folders).
TEST_F(Copy, ARelativeComSpecIsNotRun) {
  dir_.write("REVIEW.TMP", "new");
  dir_.write("REVIEW.BVX", "old");
  fs::copy_file(ZE_DERO_LIST_BINARY, dir_.file("cmd.exe"));
  for (const char* comspec : {"cmd.exe", ".\\cmd.exe"}) {
    SCOPED_TRACE(comspec);
    const ScopedVariables set({{"ComSpec", comspec}});
    dir_.write("REVIEW.BVX", "old");
    const int from = platform::open_existing_for_reading("REVIEW.TMP");
    const int to = platform::open_existing("REVIEW.BVX");
    EXPECT_NO_THROW(platform::copy_file(from, "REVIEW.TMP", to, "REVIEW.BVX",
                                        platform::DirectoryLock{}, [] {}));
    platform::close(from, "REVIEW.TMP");
    platform::close(to, "REVIEW.BVX");
    EXPECT_EQ(dir_.read("REVIEW.BVX"), "new");
    const auto named = platform::copy_command_path().cp;
    ASSERT_TRUE(named);
    EXPECT_NE(fs::weakly_canonical(fs::path(*named)), fs::weakly_canonical(dir_.file("cmd.exe")))
        << *named;
  }
}

// A copy that fails is code 90, with what the command said.
TEST_F(Copy, AFailedCopyIsCode90) {
  dir_.write("REVIEW.TMP", "new");
  dir_.write("REVIEW.BVX", "old");
  // A name that stands for no file: cmd.exe's copy finds nothing to copy.
  const Failure failure = failed_copy("GONE.TMP");
  EXPECT_EQ(failure.code, code::kReplacement);
  EXPECT_EQ(failure.file, "GONE.TMP to REVIEW.BVX");
  EXPECT_EQ(failure.detail.rfind("copy failed with status 1", 0), 0u) << failure.detail;
  EXPECT_EQ(dir_.read("REVIEW.BVX"), "old");
}

// Names that cmd.exe would read as more than a name are never handed to it.
TEST_F(Copy, RefusesNamesTheCommandInterpreterWouldExpand) {
  dir_.write("REVIEW.TMP", "new");
  dir_.write("REVIEW.BVX", "old");
  for (const char* name : {"%PATH%.TMP", "A&B.TMP", "A B.TMP", "A\"B.TMP", "A^B.TMP", "!X!.TMP"}) {
    SCOPED_TRACE(name);
    bool looked = false;
    EXPECT_EQ(failed_copy(name, [&] { looked = true; }).code, code::kReplacement);
    EXPECT_FALSE(looked) << "handed to cmd.exe";
  }
  EXPECT_EQ(dir_.read("REVIEW.BVX"), "old");
}

// The fault seam's failure of the copy is a copy that could not be started: code 90.
TEST_F(Copy, AFailureToStartIsCode90) {
  dir_.write("REVIEW.TMP", "new");
  dir_.write("REVIEW.BVX", "old");
  const Failure failure = failed_copy(
      "REVIEW.TMP", [] {}, FaultPlan{1, EAGAIN, false});
  EXPECT_EQ(failure.code, code::kReplacement);
  EXPECT_EQ(failure.system_error, EAGAIN);
  EXPECT_EQ(dir_.read("REVIEW.BVX"), "old");
}

// Whether process `pid` has ended within `seconds`.
bool ended(DWORD pid, DWORD milliseconds) {
  platform::Handle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  return !process.valid() || ::WaitForSingleObject(process.get(), milliseconds) == WAIT_OBJECT_0;
}

// A command that never ends, having touched the file or not, is stopped at the bound with the
// process it started (the job holds both), and the failure says which of the two it was; the
// file is left as the command left it, for the next run to judge.
TEST_F(Copy, ACommandThatNeverEndsIsStoppedWithAllItStartedAtTheBound) {
  struct Case {
    const char* mode;
    const char* said;
    const char* left;
  };
  fs::copy_file(STAND_IN_INTERPRETER, dir_.file("stand-in.exe"));
  for (const Case& c : {Case{"stuck", "copy had not begun the copy after 1 s: ", "old"},
                        Case{"stuck-begun", "copy was still running after 1 s, ", "partial"}}) {
    SCOPED_TRACE(c.mode);
    dir_.write("REVIEW.TMP", "new");
    dir_.write("REVIEW.BVX", "old");
    fs::remove(dir_.file("pids"));
    const ScopedVariables set(
        {{"ComSpec", fs::absolute(dir_.file("stand-in.exe")).string()},
         {"ZE_DERO_STAND_IN", c.mode},
         {"ZE_DERO_STAND_IN_PIDS", fs::absolute(dir_.file("pids")).string()}});
    set_copy_time_limit(std::chrono::milliseconds(1500));
    const auto started = std::chrono::steady_clock::now();
    const Failure failure = failed_copy();
    const auto took = std::chrono::steady_clock::now() - started;
    set_copy_time_limit(std::nullopt);
    EXPECT_EQ(failure.code, code::kReplacement);
    EXPECT_EQ(failure.detail.rfind(c.said, 0), 0u) << failure.detail;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(15));
    DWORD command = 0;
    DWORD child = 0;
    std::ifstream(dir_.file("pids")) >> command >> child;
    ASSERT_NE(child, 0u) << "the stand-in never started its child";
    EXPECT_TRUE(ended(command, 5000)) << "the command still runs";
    EXPECT_TRUE(ended(child, 5000)) << "what the command started still runs";
    EXPECT_EQ(dir_.read("REVIEW.BVX"), c.left);
  }
}

// A command that writes more than a pipe holds on its error output is read while it runs: it
// ends, and its failure keeps the first line only.
TEST_F(Copy, OfACommandThatFloodsItsErrorOutputOnlyTheFirstLineIsKept) {
  dir_.write("REVIEW.TMP", "new");
  dir_.write("REVIEW.BVX", "old");
  fs::copy_file(STAND_IN_INTERPRETER, dir_.file("stand-in.exe"));
  const ScopedVariables set({{"ComSpec", fs::absolute(dir_.file("stand-in.exe")).string()},
                             {"ZE_DERO_STAND_IN", "flood"}});
  const auto started = std::chrono::steady_clock::now();
  const Failure failure = failed_copy();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(failure.code, code::kReplacement);
  EXPECT_EQ(failure.detail, "copy failed with status 3: first line of the complaint");
}

// The Windows errors that say there is no room are code 61, as ENOSPC and EDQUOT are on POSIX;
// a few others, for contrast.
TEST(Errors, NoRoomIsCode61) {
  struct Case {
    DWORD error;
    int code;
  };
  for (const Case& c :
       {Case{ERROR_DISK_FULL, code::kDiskFull}, Case{ERROR_HANDLE_DISK_FULL, code::kDiskFull},
        Case{1295 /* ERROR_DISK_QUOTA_EXCEEDED */, code::kDiskFull}, Case{ERROR_ACCESS_DENIED, 70},
        Case{ERROR_TOO_MANY_OPEN_FILES, 67}, Case{ERROR_FILE_NOT_FOUND, 53}}) {
    SCOPED_TRACE(c.error);
    const Failure failure = platform::windows_failure(c.error, "write", "REVIEW.TMP");
    EXPECT_EQ(failure.code, c.code);
  }
}

// A write that finds no room, as the system reports it: under wine, its Z: drive's /dev/full.
TEST(Errors, AWriteWithNoRoomIsCode61) {
  platform::Handle full(::CreateFileW(L"Z:\\dev\\full", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
  if (!full.valid()) {
    GTEST_SKIP() << "no device that is always full here (wine has Z:\\dev\\full; Windows "
                    "none): the table of NoRoomIsCode61 stands for it";
  }
  const int fd = platform::descriptor_for(full, 0, "open", "full");
  try {
    platform::write_at(fd, "abc", 3, 0, "full");
    ADD_FAILURE() << "a write to a full device succeeded";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code, code::kDiskFull) << failure.reason();
  }
  platform::close_quietly(fd);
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

// Whether a data file's times, a minute older than the run's look, can tell a later write by
// another program, or the file is judged by its contents at every look, by the volume it is on.
// FAT and exFAT keep no change time: a write whose times are set back leaves no trace in them.
struct VolumeCase {
  const char* name;
  UINT drive_type;
  const wchar_t* file_system;
  bool times_tell;
};

void PrintTo(const VolumeCase& c, std::ostream* out) {
  *out << c.name;
}

class VolumeTimes : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(VolumeTimes, TellAWriteOnlyWhereTheVolumeKeepsChangeTimes) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t look = platform::clock_now();
  data::FileIdentity seen;
  seen.modified_seconds = look / kSecond - 60;
  seen.modified_nanoseconds = 123'456'700;
  const std::int64_t resolution =
      platform::time_resolution_on(GetParam().drive_type, GetParam().file_system);
  EXPECT_EQ(data::times_tell_changes(seen, look, resolution), GetParam().times_tell);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, VolumeTimes,
    ::testing::Values(VolumeCase{"NtfsDisk", DRIVE_FIXED, L"NTFS", true},
                      VolumeCase{"ReFSDisk", DRIVE_FIXED, L"ReFS", true},
                      VolumeCase{"Fat16Stick", DRIVE_REMOVABLE, L"FAT", false},
                      VolumeCase{"Fat32Stick", DRIVE_REMOVABLE, L"FAT32", false},
                      VolumeCase{"Fat32Disk", DRIVE_FIXED, L"FAT32", false},
                      VolumeCase{"ExfatCard", DRIVE_REMOVABLE, L"exFAT", false},
                      VolumeCase{"NtfsShare", DRIVE_REMOTE, L"NTFS", false},
                      VolumeCase{"UnnamedFileSystem", DRIVE_FIXED, L"", false}),
    [](const ::testing::TestParamInfo<VolumeCase>& param_info) {
      return std::string(param_info.param.name);
    });

// What a run says of a link under INDEX.BVX.
void expect_link_refused(const ScratchDir& dir) {
  const Files before = read_files(dir);
  const RunResult run = run_binary(dir.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.errors.rfind("ze-dero: error 75 at step 851: open INDEX.BVX: not a regular file "
                             "(a symbolic link)",
                             0),
            0u)
      << run.errors;
  Files after = read_files(dir);
  after.erase("ZE-DERO.ERR");
  EXPECT_EQ(differences(after, before), "");
}

bool shown_as_link(const std::wstring& name) {
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A symbolic link to a file under a database name: opened without following it, it is seen for
// what it is, and refused.
TEST(Links, AFileLinkUnderADatabaseNameIsRefused) {
  ScratchDir dir;
  write_files(dir, file_set({"B", "A"}));
  dir.write("TARGET.BVX", dir.read("INDEX.BVX"));
  fs::remove(dir.file("INDEX.BVX"));
  const std::wstring link = fs::path(dir.file("INDEX.BVX")).wstring();
  const bool made = ::CreateSymbolicLinkW(link.c_str(), L"TARGET.BVX",
                                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
  if (!made || !shown_as_link(link)) {
    GTEST_SKIP() << "this system makes no symbolic link to a file that it shows as one (wine's "
                    "CreateSymbolicLinkW makes nothing, and wine shows a Unix link to a file as "
                    "the file), so that files are opened without following links is left to a "
                    "real Windows machine (developer mode, or the privilege to make links)";
  }
  expect_link_refused(dir);
}

// Starts a Unix program under wine, in `directory`, and waits until `done` (5 s at most): wine's
// handle on a Unix program does not say when it ends.
bool run_unix(std::wstring command, const std::string& directory,
              const std::function<bool()>& done) {
  const std::wstring working_directory = fs::path(directory).wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        working_directory.c_str(), &startup, &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  for (int tries = 0; tries < 500; ++tries) {
    if (done()) return true;
    ::Sleep(10);
  }
  return done();
}

// A link to a directory under a database name, refused by what the name shows. Windows makes one
// with CreateSymbolicLinkW; wine, which cannot, shows a Unix link to a directory as one, made
// here by the Unix ln, which wine starts as any program.
TEST(Links, ADirectoryLinkUnderADatabaseNameIsRefused) {
  ScratchDir dir;
  write_files(dir, file_set({"B", "A"}));
  fs::remove(dir.file("INDEX.BVX"));
  fs::create_directory(dir.file("TARGET"));
  const std::wstring link = fs::path(dir.file("INDEX.BVX")).wstring();
  bool unix_link = false;
  bool made = ::CreateSymbolicLinkW(link.c_str(), L"TARGET",
                                    SYMBOLIC_LINK_FLAG_DIRECTORY |
                                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
              shown_as_link(link);
  if (!made && under_wine() && fs::exists("Z:\\bin\\ln")) {
    unix_link = made = run_unix(L"Z:\\bin\\ln -s TARGET INDEX.BVX", dir.path(),
                                [&] { return shown_as_link(link); });
  }
  // Removed from the Windows side, wine's link would take its directory with it and stay, which
  // no removal of the scratch directory then gets past: the Unix rm removes it, whatever happens.
  struct UnixLinkRemoved {
    const ScratchDir& dir;
    bool unix_link;
    ~UnixLinkRemoved() {
      if (!unix_link) return;
      const std::wstring link = fs::path(dir.file("INDEX.BVX")).wstring();
      EXPECT_TRUE(run_unix(L"Z:\\bin\\rm -f INDEX.BVX", dir.path(), [&] {
        return ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES;
      }));
    }
  } removed{dir, unix_link};
  if (!made) {
    GTEST_SKIP() << "this system makes no symbolic link to a directory that it shows as one "
                    "(Windows needs developer mode or the privilege; wine, a Unix ln)";
  }
  const Bytes reviews = dir.read("REVIEW.BVX");
  const Bytes titles = dir.read("TITLE.BVX");
  const RunResult run = run_binary(dir.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.errors.rfind("ze-dero: error 75 at step 851: open INDEX.BVX: not a regular file "
                             "(a symbolic link)",
                             0),
            0u)
      << run.errors;
  EXPECT_EQ(dir.read("REVIEW.BVX"), reviews);
  EXPECT_EQ(dir.read("TITLE.BVX"), titles);
  EXPECT_TRUE(shown_as_link(link));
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

// A folder this user may not add files to: everyone is denied FILE_ADD_FILE on it, and allowed
// the rest. Put back as it was when the object goes.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(const ScratchDir& dir) : path_(fs::path(dir.path()).wstring()) {
    set(L"D:(D;;0x2;;;WD)(A;OICI;FA;;;WD)");
  }
  ~UnwritableFolder() { set(L"D:(A;OICI;FA;;;WD)"); }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  // Whether the system really refuses a new file there.
  bool refuses_new_files() const {
    const std::wstring probe = path_ + L"\\probe.new";
    HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_ACCESS_DENIED;
    ::CloseHandle(file);
    ::DeleteFileW(probe.c_str());
    return false;
  }

 private:
  void set(const wchar_t* descriptor) {
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                &security, nullptr)) {
      return;
    }
    ::SetFileSecurityW(path_.c_str(), DACL_SECURITY_INFORMATION, security);
    ::LocalFree(security);
  }

  std::wstring path_;
};

struct ReadOnlyFolderCase {
  const char* name;
  bool in_order;
};

// Named in a failure's report, not shown as the bytes of the case.
void PrintTo(const ReadOnlyFolderCase& folder_case, std::ostream* out) {
  *out << folder_case.name;
}

class ReadOnlyFolder : public ::testing::TestWithParam<ReadOnlyFolderCase> {};

// The lock is a file in the folder, which cannot be made there: a database in order is still
// left alone with exit 0, as on Linux, and a rewrite fails as there, 70 at step 880, before it
// writes anything; the lister foretells both.
TEST_P(ReadOnlyFolder, InOrderExitsZeroAndARewriteFailsAt880) {
  ScratchDir dir;
  write_files(dir, sample_database(12));
  if (GetParam().in_order) {
    ASSERT_EQ(run_binary(dir.path()).exit_status, 0);
  }
  const Files before = read_files(dir);
  const UnwritableFolder unwritable(dir);
  if (!unwritable.refuses_new_files()) {
    GTEST_SKIP() << "this system lets the user add files to a folder whose access list denies "
                    "it (wine runs as root here and keeps no access lists), so a folder that may "
                    "not be written cannot be shown";
  }
  const RunResult listing = run_program_in(ZE_DERO_LIST_BINARY, {dir.path()}, dir.path());
  ASSERT_EQ(listing.exit_status, 0) << listing.errors;
  const RunResult run = run_binary(dir.path());
  EXPECT_EQ(differences(read_files(dir), before), "");
  if (GetParam().in_order) {
    EXPECT_NE(listing.output.find("in title order, so the run writes nothing"), std::string::npos)
        << listing.output;
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
  } else {
    EXPECT_NE(listing.output.find("fails with code 70 at step 880"), std::string::npos)
        << listing.output;
    // The log cannot be written either.
    EXPECT_EQ(run.exit_status, 2) << run.errors;
    EXPECT_EQ(run.errors.rfind("ze-dero: error 70 at step 880: ", 0), 0u) << run.errors;
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, ReadOnlyFolder,
                         ::testing::Values(ReadOnlyFolderCase{"InOrder", true},
                                           ReadOnlyFolderCase{"OutOfOrder", false}),
                         [](const ::testing::TestParamInfo<ReadOnlyFolderCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace zedero::testing
