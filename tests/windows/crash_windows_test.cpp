// Real processes on Windows: a run ended dead at every call it makes, then one plain run, must
// leave exactly what one clean run leaves; one run at a time, through the lock file.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/scratch.h"
#include "tests/windows/scoped_variables.h"

namespace zedero::testing {
namespace {

constexpr char kKillable[] = ZE_DERO_KILLABLE;
// The stand-in for cmd.exe that, as a copy command, ends its run dead and holds the lock.
constexpr char kStandIn[] = STAND_IN_INTERPRETER;
constexpr int kKilled = 137;
constexpr char kLockFile[] = "ZE-DERO.LCK";

const Files& database() {
  static const Files files = sample_database(30);
  return files;
}

const Files& clean_result() {
  static const Files files = [] {
    ScratchDir dir;
    write_files(dir, database());
    const RunResult run = run_binary(dir.path());
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    const Files result = read_files(dir);
    EXPECT_EQ(differences(result, expected_run(database()).files), "");
    return result;
  }();
  return files;
}

// The directory's files but the lock file, which no one else can open while it is held.
Files files_but_the_lock(const ScratchDir& dir) {
  Files files;
  for (const std::string& name : dir.names()) {
    if (name != kLockFile) files[name] = dir.read(name);
  }
  return files;
}

// A run killed dead leaves the copy commands it had started running, holding the lock (the
// lock file goes with the last handle on it) until they end: the next run waits for them.
bool wait_until_unlocked(const ScratchDir& dir) {
  return wait_for_file_gone(dir.file(kLockFile));
}

long calls_of_whole_run() {
  ScratchDir dir;
  ScratchDir work;
  write_files(dir, database());
  RunResult result;
  {
    const ScopedVariables environment({{"ZE_DERO_COUNT_CALLS", work.file("count")}});
    result = run_program_in(kKillable, {}, dir.path());
  }
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(differences(read_files(dir), clean_result()), "");
  return std::stol(work.read("count"));
}

TEST(KillAnywhere, EveryCallThenOnePlainRunLeavesTheCleanResult) {
  const long count = calls_of_whole_run();
  ASSERT_GT(count, 100);
  long finished_by_next_run = 0;
  for (long n = 1; n <= count; ++n) {
    ScratchDir dir;
    write_files(dir, database());
    RunResult killed;
    {
      const ScopedVariables environment({{"ZE_DERO_KILL_AT", std::to_string(n)}});
      killed = run_program_in(kKillable, {}, dir.path());
    }
    ASSERT_EQ(killed.exit_status, kKilled) << "call " << n << ": " << killed.errors;
    ASSERT_TRUE(wait_until_unlocked(dir)) << "call " << n;
    const bool committed = dir.exists("ZE-DERO.JNL");

    const RunResult next = run_binary(dir.path());
    EXPECT_EQ(next.exit_status, 0) << "killed at call " << n << ": " << next.errors;
    // The lock file included: the system removed it with the killed run's handle.
    EXPECT_EQ(differences(read_files(dir), clean_result()), "") << "killed at call " << n;
    if (next.errors == kFinishedLine) {
      ++finished_by_next_run;
      EXPECT_TRUE(committed) << "killed at call " << n;
    } else {
      EXPECT_EQ(next.errors, "") << "killed at call " << n;
    }
  }
  EXPECT_GT(finished_by_next_run, 10);
  std::cout << "[ kill points ] " << count << " calls, " << finished_by_next_run
            << " of them left a whole commit record\n";
}

// A run held part way keeps a second one out (code 92, nothing logged, nothing changed), and
// finishes as usual once let go; no lock file is left.
TEST(Lock, ASecondRunIsRefusedWhileTheFirstWorks) {
  const long count = calls_of_whole_run();
  // Call 3 takes the lock, after the two lines of the screen.
  for (long hold_at : {4L, count / 2, count - 1}) {
    SCOPED_TRACE("first run held at call " + std::to_string(hold_at) + " of " +
                 std::to_string(count));
    ScratchDir dir;
    ScratchDir marks;
    write_files(dir, database());
    std::future<RunResult> first;
    {
      const ScopedVariables environment({{"ZE_DERO_HOLD_AT", std::to_string(hold_at)},
                                         {"ZE_DERO_HELD", marks.file("held")},
                                         {"ZE_DERO_RELEASE", marks.file("release")}});
      first =
          std::async(std::launch::async, [&] { return run_program_in(kKillable, {}, dir.path()); });
      ASSERT_TRUE(wait_for_file(marks.file("held")));
    }
    const Files while_held = files_but_the_lock(dir);
    ASSERT_TRUE(dir.exists(kLockFile));

    const RunResult second = run_binary(dir.path());
    EXPECT_EQ(second.exit_status, 1) << second.errors;
    EXPECT_EQ(second.errors.rfind("ze-dero: error 92 at step ", 0), 0u) << second.errors;
    EXPECT_NE(second.errors.find("is working in it; nothing was changed"), std::string::npos)
        << second.errors;
    EXPECT_EQ(differences(files_but_the_lock(dir), while_held), "");
    // The lister foretells as much, and takes no lock of its own.
    const RunResult listing = run_program_in(ZE_DERO_LIST_BINARY, {}, dir.path());
    EXPECT_EQ(listing.exit_status, 0) << listing.errors;
    EXPECT_NE(listing.output.find("it fails with code 92 at step 0 and changes no data file: lock "
                                  "the directory: held by ze-dero-killable (pid " +
                                  std::to_string(std::stol(marks.read("held"))) +
                                  "): another ze-dero run, or a copy command it left running, is "
                                  "working in it; nothing was changed"),
              std::string::npos)
        << listing.output;

    marks.write("release", "");
    const RunResult released = first.get();
    EXPECT_EQ(released.exit_status, 0) << released.errors;
    EXPECT_EQ(differences(read_files(dir), clean_result()), "");
  }
}

// The lock file a crash of the machine left is no lock: the next run takes it and removes it.
TEST(Lock, ALockFileLeftByACrashDoesNotBlock) {
  ScratchDir dir;
  write_files(dir, database());
  dir.write(kLockFile, "");
  const RunResult run = run_binary(dir.path());
  EXPECT_EQ(run.exit_status, 0) << run.errors;
  EXPECT_FALSE(dir.exists(kLockFile));
  EXPECT_EQ(differences(read_files(dir), clean_result()), "");
}

// The full name of `path`, with its drive, as %ComSpec% must give it.
std::string full_name(const std::string& path) {
  char full[MAX_PATH + 1];
  const DWORD length = ::GetFullPathNameA(path.c_str(), MAX_PATH + 1, full, nullptr);
  return length > 0 && length <= MAX_PATH ? std::string(full, length) : path;
}

// A process of the test's, ended when the test ends however it ends.
class EndedAtLast {
 public:
  explicit EndedAtLast(DWORD pid)
      : process_(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {}
  ~EndedAtLast() {
    if (process_ == nullptr) return;
    ::TerminateProcess(process_, 1);
    ::CloseHandle(process_);
  }
  EndedAtLast(const EndedAtLast&) = delete;
  EndedAtLast& operator=(const EndedAtLast&) = delete;
  bool found() const { return process_ != nullptr; }
  bool ended_within(DWORD milliseconds) const {
    return ::WaitForSingleObject(process_, milliseconds) == WAIT_OBJECT_0;
  }

 private:
  HANDLE process_;
};

// Calls `each` with every process in the system's list, until it returns false.
template <typename Each>
void for_each_process(Each each) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && each(entry);
       more = ::Process32NextW(snapshot, &entry)) {
  }
  ::CloseHandle(snapshot);
}

// Every copy command the killed run started that still runs when the test ends, however it ends,
// is ended: one left would hold the test's output open, and ctest would wait for it. Only that
// run's: other tests' stand-ins may be running at the same time.
class EveryStuckCopyEnded {
 public:
  EveryStuckCopyEnded() = default;
  ~EveryStuckCopyEnded() {
    if (run_ == 0) return;
    const std::wstring name = std::filesystem::path(kStandIn).filename().wstring();
    for_each_process([&](const PROCESSENTRY32W& entry) {
      if (entry.th32ParentProcessID != run_ || ::lstrcmpiW(entry.szExeFile, name.c_str()) != 0) {
        return true;
      }
      HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
      if (process != nullptr) {
        ::TerminateProcess(process, 1);
        ::CloseHandle(process);
      }
      return true;
    });
  }
  EveryStuckCopyEnded(const EveryStuckCopyEnded&) = delete;
  EveryStuckCopyEnded& operator=(const EveryStuckCopyEnded&) = delete;

  // The run is the one that started `copy`, found while `copy` still runs.
  void of_the_run_that_started(DWORD copy) {
    for_each_process([&](const PROCESSENTRY32W& entry) {
      if (entry.th32ProcessID != copy) return true;
      run_ = entry.th32ParentProcessID;
      return false;
    });
  }

 private:
  DWORD run_ = 0;
};

// Ends a process as the advice of code 92 says: with taskkill.
RunResult taskkill(long pid, const std::string& dir) {
  char system[MAX_PATH + 1];
  const UINT length = ::GetSystemDirectoryA(system, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return RunResult{};
  return run_program_in(std::string(system, length) + "\\taskkill.exe",
                        {"/pid", std::to_string(pid), "/f"}, dir);
}

// The pid the lock's message names as a stuck copy command, or 0.
long stuck_copy_named(const std::string& errors) {
  const std::string mark = "held by " + std::filesystem::path(kStandIn).stem().string() + " (pid ";
  const std::size_t at = errors.find(mark);
  return at == std::string::npos ? 0 : std::stol(errors.substr(at + mark.size()));
}

// A run that ends dead while its copy command goes on: the command holds the lock, and code 92
// and the lister name it, with its pid and the way to end it, since waiting may never end it.
// Ended that way, the next run finishes the replacement.
TEST(Lock, ACopyCommandAStoppedRunLeftIsNamedWithItsPid) {
  EveryStuckCopyEnded at_the_end;
  ScratchDir dir;
  ScratchDir marks;
  write_files(dir, database());
  RunResult killed;
  {
    const ScopedVariables environment({{"ComSpec", full_name(kStandIn)},
                                       {"ZE_DERO_STAND_IN", "kill-run"},
                                       {"ZE_DERO_STAND_IN_PIDS", marks.file("pid")},
                                       {"ZE_DERO_RELEASE", marks.file("release")}});
    killed = run_binary(dir.path());
  }
  ASSERT_EQ(killed.exit_status, kKilled) << killed.errors;
  ASSERT_TRUE(dir.exists("ZE-DERO.JNL"));
  const long pid = std::stol(marks.read("pid"));
  const EndedAtLast copy(static_cast<DWORD>(pid));
  ASSERT_TRUE(copy.found());
  at_the_end.of_the_run_that_started(static_cast<DWORD>(pid));
  const Files before = files_but_the_lock(dir);

  const std::string named =
      "held by " + std::filesystem::path(kStandIn).stem().string() + " (pid " +
      std::to_string(pid) + "), a copy command a stopped run left running: end it (taskkill /pid " +
      std::to_string(pid) + " /f) and the next run finishes the replacement that run began; ";
  const RunResult locked = run_binary(dir.path());
  EXPECT_EQ(locked.exit_status, 1) << locked.errors;
  EXPECT_EQ(locked.errors,
            "ze-dero: error 92 at step 0: lock the directory: " + named + "nothing was changed\n");
  const RunResult listing = run_program_in(ZE_DERO_LIST_BINARY, {}, dir.path());
  EXPECT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_NE(listing.output.find("it fails with code 92 at step 0 and changes no data file: lock "
                                "the directory: " +
                                named + "nothing was changed"),
            std::string::npos)
      << listing.output;
  EXPECT_EQ(differences(files_but_the_lock(dir), before), "");

  // As the advice says. Under wine, a copy command the run had just started when it was killed
  // may never get past its own start, and it too holds the lock: each next run names it, and it
  // is ended the same way, one at a time (three copies at most).
  const RunResult ended = taskkill(pid, dir.path());
  EXPECT_EQ(ended.exit_status, 0) << ended.errors;
  ASSERT_TRUE(copy.ended_within(10000));
  RunResult next = run_binary(dir.path());
  for (int more = 0; more < 2 && stuck_copy_named(next.errors) != 0; ++more) {
    const long other = stuck_copy_named(next.errors);
    ASSERT_NE(other, pid) << next.errors;
    const EndedAtLast stuck(static_cast<DWORD>(other));
    EXPECT_EQ(taskkill(other, dir.path()).exit_status, 0);
    ASSERT_TRUE(stuck.ended_within(10000));
    next = run_binary(dir.path());
  }
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  EXPECT_EQ(next.errors, kFinishedLine);
  EXPECT_EQ(differences(read_files(dir), clean_result()), "");
}

}  // namespace
}  // namespace zedero::testing
