// What ze-dero-list foretells of the surroundings a run meets: the directory lock held, files or a
// directory it may not write, a read-only or full file system, no cp on the PATH, and a
// replacement that only ze-dero --finish or --abandon can settle. Each time the same directory is
// then handed to the real ze-dero, and the failure it reports, in its message and in its log, is
// the one foretold; the listing itself changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/tools/listing_support.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

using Entries = std::vector<std::pair<std::string, Bytes>>;

// The names of the entries that differ between two states of a directory, one a line: shorter to
// read than the bytes of both.
std::string differences(const Entries& got, const Entries& expected) {
  std::map<std::string, const Bytes*> left, right;
  for (const auto& [name, bytes] : got) left[name] = &bytes;
  for (const auto& [name, bytes] : expected) right[name] = &bytes;
  std::string text;
  for (const auto& [name, bytes] : left) {
    auto other = right.find(name);
    if (other == right.end()) {
      text += name + " is new\n";
    } else if (*other->second != *bytes) {
      text += name + " differs\n";
    }
  }
  for (const auto& [name, bytes] : right) {
    if (!left.contains(name)) text += name + " is gone\n";
  }
  return text;
}

// ---- What a real run reports -------------------------------------------------------------------

// From the run's first line on standard error, "ze-dero: error 70 at step 880: open INDEX.BVX:
// Permission denied (see ZE-DERO.ERR)"; code 0 when it reports no failure.
struct ReportedFailure {
  int code = 0;
  int step = 0;
  std::string line;
};

ReportedFailure reported_failure(const RunResult& ran) {
  ReportedFailure reported;
  const std::string start = "ze-dero: error ";
  if (ran.errors.rfind(start, 0) != 0) return reported;
  reported.line = ran.errors.substr(0, ran.errors.find('\n'));
  std::istringstream words(reported.line.substr(start.size()));
  std::string at, step;
  words >> reported.code >> at >> step >> reported.step;
  return reported;
}

// The data files and the latest list, which a foretold failure "changes no data file" of.
Entries data_files(const ScratchDir& dir) {
  auto entries = dir.snapshot();
  std::erase_if(entries, [](const auto& entry) { return !entry.first.ends_with(".BVX"); });
  return entries;
}

// The run ended as the listing foretold: the same code and step in its message and in its log
// (when it could write one), no data file changed; a run foretold to succeed succeeded. `before`
// is the directory as the listing saw it.
void expect_run_as_foretold(const ForetoldFailure& foretold, const RunResult& ran,
                            const ScratchDir& dir, const Entries& before) {
  const ReportedFailure reported = reported_failure(ran);
  if (foretold.code == 0) {
    EXPECT_EQ(ran.exit_status, 0) << ran.errors;
    EXPECT_EQ(reported.code, 0) << ran.errors;
    return;
  }
  EXPECT_EQ(reported.code, foretold.code) << ran.errors;
  EXPECT_EQ(reported.step, foretold.step) << ran.errors;
  auto before_data = before;
  std::erase_if(before_data, [](const auto& entry) { return !entry.first.ends_with(".BVX"); });
  EXPECT_EQ(differences(data_files(dir), before_data), "") << "a data file changed";
  if (foretold.code == 92) {
    // Refused before anything: not even a log.
    EXPECT_EQ(ran.exit_status, 1) << ran.errors;
    EXPECT_EQ(differences(dir.snapshot(), before), "") << "a locked-out run changed something";
    return;
  }
  if (ran.exit_status == 1) {
    EXPECT_EQ(read_log(dir).message, error_message(foretold.code, foretold.step));
  } else {
    // A file system that takes nothing more takes no log either.
    EXPECT_EQ(ran.exit_status, 2) << ran.errors;
    EXPECT_TRUE(contains(ran.errors, "\nze-dero: the failure could not be recorded in ZE-DERO.ERR"))
        << ran.errors;
  }
}

// ---- File systems of a test's own --------------------------------------------------------------

// A tmpfs mounted over a scratch directory, unmounted when the object goes (before the directory,
// when declared after it).
class Mount {
 public:
  Mount(std::string at, const char* options) : at_(std::move(at)) {
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~Mount() {
    if (mounted_ && ::umount(at_.c_str()) != 0) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  // Why it could not be mounted; empty when it is.
  const std::string& error() const { return error_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string error_;
};

void remount_read_only(const ScratchDir& dir) {
  ASSERT_EQ(::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
}

// Fills `dir`'s file system with a file of its own until `blocks` blocks are left.
void leave_free_blocks(const ScratchDir& dir, std::uint64_t blocks) {
  struct statvfs room {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &room), 0);
  ASSERT_GT(room.f_bavail, blocks);
  dir.write("FILLER", std::string((room.f_bavail - blocks) * room.f_frsize, 'f'));
  ASSERT_EQ(::statvfs(dir.path().c_str(), &room), 0);
  ASSERT_EQ(room.f_bavail, blocks);
}

// The sample database as a run leaves it when its first copy fails: committed, not finished.
void leave_committed(const ScratchDir& dir) {
  ScratchDir bin;
  write_fake_cp(bin, "exit 1");
  const RunResult stopped = run_with_path_first(dir, bin.path());
  ASSERT_EQ(stopped.exit_status, 1) << stopped.errors;
  ASSERT_TRUE(dir.exists("ZE-DERO.JNL"));
}

void make_root_own(const ScratchDir& dir, const char* name) {
  ASSERT_EQ(::chown(dir.file(name).c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir.file(name).c_str(), 0644), 0);
}

// ---- Surroundings the run meets ----------------------------------------------------------------

struct SurroundingsCase {
  const char* name;
  bool in_order;      // sorted by a run first: nothing is to be written
  const char* tmpfs;  // options of a file system of the database's own; nullptr: none
  bool as_nobody;     // both programs run as nobody, the database given to nobody
  const char* path;   // the PATH of both programs; nullptr: the test's own
  std::function<void(const ScratchDir&)> obstruct;  // then, as root
  int code;                                         // foretold and met; 0: the run ends normally
  int step;
  std::string cause;  // in the foretold description
  bool same_words;    // the run's message holds the foretold description as it is
  // Both programs run where /dev is a bare tmpfs holding only null, as in a chroot or container
  // without /dev/fd.
  bool without_dev_fd = false;
  // That /dev has a /dev/fd of plain files under the descriptors' numbers, as a /dev copied
  // into a chroot may: every name is there, none is the file open under its number.
  bool dev_fd_stand_ins = false;
};

// In the child: a mount namespace of its own where /dev is a tmpfs with only /dev/null in it,
// and with `stand_ins` a /dev/fd of empty files 0 to 255. Ends the child with 124 when it cannot
// be made.
void hide_dev_fd(bool stand_ins) {
  if (::unshare(CLONE_NEWNS) != 0) ::_exit(124);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(124);
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "size=64k,mode=0755") != 0) ::_exit(124);
  if (::mknod("/dev/null", S_IFCHR | 0666, ::makedev(1, 3)) != 0) ::_exit(124);
  if (!stand_ins) return;
  if (::mkdir("/dev/fd", 0755) != 0) ::_exit(124);
  for (int n = 0; n < 256; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/dev/fd/%d", n);
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) ::_exit(124);
    ::close(fd);
  }
}

void PrintTo(const SurroundingsCase& c, std::ostream* os) {
  *os << c.name;
}

class Surroundings : public ::testing::TestWithParam<SurroundingsCase> {};

TEST_P(Surroundings, AreForetoldAndMet) {
  const SurroundingsCase& c = GetParam();
  if ((c.as_nobody || c.tmpfs != nullptr || c.without_dev_fd) && ::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run as nobody or to mount a file system";
  }
  const ReachableBinaries binaries;
  if (c.as_nobody && binaries.lister().empty()) GTEST_SKIP() << "cannot copy the binaries to /tmp";
  const std::string lister = c.as_nobody ? binaries.lister() : ZE_DERO_LIST_BINARY;
  const std::string ze_dero = c.as_nobody ? binaries.ze_dero() : ZE_DERO_BINARY;
  const auto in_child = [&c] {
    if (c.path != nullptr && ::setenv("PATH", c.path, 1) != 0) ::_exit(125);
    if (c.without_dev_fd) hide_dev_fd(c.dev_fd_stand_ins);
    if (c.as_nobody) become_nobody();
  };

  ScratchDir dir;
  // The child's /dev is a bare tmpfs: a scratch directory under /dev (TMPDIR=/dev/shm) is gone.
  if (c.without_dev_fd && dir.path().rfind("/dev/", 0) == 0) {
    GTEST_SKIP() << "the scratch directory is under /dev, which this case hides: TMPDIR elsewhere";
  }
  std::optional<Mount> mount;
  if (c.tmpfs != nullptr) {
    mount.emplace(dir.path(), c.tmpfs);
    if (!mount->error().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << mount->error();
  }
  ASSERT_NO_FATAL_FAILURE(make_sample(dir));
  if (c.in_order) {
    ASSERT_EQ(run_binary(dir.path()).exit_status, 0);
  }
  if (c.as_nobody) {
    ASSERT_NO_FATAL_FAILURE(give_to_nobody(dir));
  }
  if (c.obstruct) {
    ASSERT_NO_FATAL_FAILURE(c.obstruct(dir));
  }
  const auto before = dir.snapshot();

  const RunResult listing = run(lister, {dir.path()}, "/", nullptr, in_child);
  ASSERT_NE(listing.exit_status, 125) << "could not become nobody or set PATH";
  if (listing.exit_status == 124) GTEST_SKIP() << "cannot make a mount namespace with a bare /dev";
  if (listing.exit_status == 127) GTEST_SKIP() << "nobody cannot run " << lister;
  ASSERT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_EQ(differences(dir.snapshot(), before), "") << "the listing changed something";
  const ForetoldFailure foretold = foretold_failure(listing.output);
  EXPECT_EQ(foretold.code, c.code) << listing.output;
  EXPECT_EQ(foretold.step, c.step) << listing.output;
  if (c.code == 0) {
    EXPECT_TRUE(contains(line_after(listing.output, "Dropped by the next run: "),
                         "in title order, so the run writes nothing"))
        << listing.output;
  } else {
    EXPECT_TRUE(contains(foretold.description, c.cause)) << listing.output;
  }

  const RunResult ran = run(ze_dero, {}, dir.path(), nullptr, in_child);
  ASSERT_NE(ran.exit_status, 125) << "could not become nobody or set PATH";
  expect_run_as_foretold(foretold, ran, dir, before);
  if (c.code == 0) {
    EXPECT_EQ(differences(dir.snapshot(), before), "") << "a run with nothing to write wrote";
  }
  if (c.code != 0 && c.same_words) {
    EXPECT_TRUE(
        contains(ran.errors, " at step " + std::to_string(c.step) + ": " + foretold.description))
        << ran.errors << "\n"
        << listing.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Met, Surroundings,
    ::testing::Values(
        SurroundingsCase{"IndexNotOurs", false, nullptr, true, nullptr,
                         [](const ScratchDir& dir) { make_root_own(dir, "INDEX.BVX"); }, 70, 880,
                         "open INDEX.BVX: Permission denied", true},
        // The data files are opened for reading until the rewrite begins: nothing to write,
        // nothing needed.
        SurroundingsCase{"IndexNotOursAndInOrder", true, nullptr, true, nullptr,
                         [](const ScratchDir& dir) { make_root_own(dir, "INDEX.BVX"); }, 0, 0, "",
                         false},
        SurroundingsCase{"LatestNotOurs", false, nullptr, true, nullptr,
                         [](const ScratchDir& dir) { make_root_own(dir, "LATEST.BVX"); }, 70, 880,
                         "open LATEST.BVX: Permission denied", true},
        // The forecast names the directory, the run the first file it cannot create there.
        SurroundingsCase{"DirectoryNotOurs", false, nullptr, true, nullptr,
                         [](const ScratchDir& dir) {
                           ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
                           ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
                         },
                         70, 880, "Permission denied", false},
        SurroundingsCase{"ReadOnlyFileSystem", false, "size=256k", false, nullptr,
                         remount_read_only, 70, 880, "Read-only file system", true},
        SurroundingsCase{"ReadOnlyFileSystemAndInOrder", true, "size=256k", false, nullptr,
                         remount_read_only, 0, 0, "", false},
        // 8 KiB and more are needed: the temporaries and the commit record.
        SurroundingsCase{"NoRoomForTheTemporaries", false, "size=256k", false, nullptr,
                         [](const ScratchDir& dir) { leave_free_blocks(dir, 1); }, 61, 880,
                         "bytes are needed", false},
        // Room for the temporaries' 6885 bytes, not for the commit record besides.
        SurroundingsCase{"NoRoomForTheCommitRecord", false, "size=256k", false, nullptr,
                         [](const ScratchDir& dir) { leave_free_blocks(dir, 2); }, 61, 880,
                         "bytes are needed", false},
        SurroundingsCase{"NoRoomAndInOrder", true, "size=256k", false, nullptr,
                         [](const ScratchDir& dir) { leave_free_blocks(dir, 0); }, 0, 0, "", false},
        SurroundingsCase{
            "NoCopyCommandAndInOrder", true, nullptr, false, "/nonexistent", {}, 0, 0, "", false},
        // cp would be handed /dev/fd/N, which is not there: refused before the commit, and the
        // lister says so. Names instead would let the directory's writers swap a file.
        SurroundingsCase{"NoDevFd",
                         false,
                         nullptr,
                         false,
                         nullptr,
                         {},
                         90,
                         881,
                         "/dev/fd does not show this process's open files",
                         true,
                         true},
        SurroundingsCase{
            "NoDevFdAndInOrder", true, nullptr, false, nullptr, {}, 0, 0, "", false, true},
        // Names there that are other files: cp would copy those.
        SurroundingsCase{"DevFdOfStandIns",
                         false,
                         nullptr,
                         false,
                         nullptr,
                         {},
                         90,
                         881,
                         "names another file than the one open under that number",
                         true,
                         true,
                         true},
        // A committed replacement is not begun where no copy could be made.
        SurroundingsCase{"CommittedWithoutDevFd", false, nullptr, false, nullptr, leave_committed,
                         90, 845, "/dev/fd does not show this process's open files", true, true}),
    [](const ::testing::TestParamInfo<SurroundingsCase>& param_info) {
      return std::string(param_info.param.name);
    });

// Blocks, not bytes; and the finishing of a committed replacement, which writes too.
INSTANTIATE_TEST_SUITE_P(
    Writing, Surroundings,
    ::testing::Values(
        // Room for the bytes the rewrite writes, not for the blocks they take: four files and
        // the record take five blocks of 4 KiB, and the forecast counts 8505 bytes.
        SurroundingsCase{"RoomForTheBytesNotTheBlocks", false, "size=256k", false, nullptr,
                         [](const ScratchDir& dir) { leave_free_blocks(dir, 3); }, 61, 880, "",
                         false},
        // Finishing a committed replacement writes the data files too.
        SurroundingsCase{"CommittedAndIndexNotOurs", false, nullptr, true, nullptr,
                         [](const ScratchDir& dir) {
                           leave_committed(dir);
                           give_to_nobody(dir);
                           make_root_own(dir, "INDEX.BVX");
                         },
                         70, 845, "Permission denied", false},
        // And the latest list, which it renumbers.
        SurroundingsCase{"CommittedAndLatestNotOurs", false, nullptr, true, nullptr,
                         [](const ScratchDir& dir) {
                           leave_committed(dir);
                           give_to_nobody(dir);
                           make_root_own(dir, "LATEST.BVX");
                         },
                         70, 845, "Permission denied", false},
        SurroundingsCase{"CommittedOnAReadOnlyFileSystem", false, "size=256k", false, nullptr,
                         [](const ScratchDir& dir) {
                           leave_committed(dir);
                           remount_read_only(dir);
                         },
                         70, 845, "Read-only file system", false}),
    [](const ::testing::TestParamInfo<SurroundingsCase>& param_info) {
      return std::string(param_info.param.name);
    });

// ---- No cp on the PATH the copy command uses ---------------------------------------------------

// With no cp to be found the run refuses its replacement before the commit (code 90 at 881),
// leaving nothing to finish: a replacement committed that no copy can carry out would hold up
// every later run. One an earlier run committed cannot be finished either (90 at 845); with cp
// back, a run finishes it.
TEST(NoCopyCommand, IsRefusedBeforeTheCommitAndAtTheFinishUntilCpIsBack) {
  ScratchDir clean;
  ASSERT_NO_FATAL_FAILURE(make_sample(clean));
  ASSERT_EQ(run_binary(clean.path()).exit_status, 0);
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(make_sample(dir));
  // Relative and empty entries are never searched, by the run nor by the forecast: each would
  // find a cp in the database directory, where others may write.
  const auto no_cp = [] {
    if (::setenv("PATH", "/nonexistent:bin:", 1) != 0) ::_exit(125);
  };
  ScratchDir bin;
  write_fake_cp(bin, "exec /bin/cp \"$1\" \"$2\"");
  fs::copy(bin.path(), dir.file("bin"));
  dir.write("cp", bin.read("cp"));
  fs::permissions(dir.file("cp"), fs::perms(0755));

  for (int step : {881, 845}) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (step == 845) {
      ASSERT_NO_FATAL_FAILURE(leave_committed(dir));
    }
    const auto before = dir.snapshot();
    const RunResult listing = run(ZE_DERO_LIST_BINARY, {dir.path()}, "/", nullptr, no_cp);
    ASSERT_EQ(listing.exit_status, 0) << listing.errors;
    EXPECT_EQ(differences(dir.snapshot(), before), "") << "the listing changed something";
    const ForetoldFailure foretold = foretold_failure(listing.output);
    EXPECT_EQ(foretold.code, 90) << listing.output;
    EXPECT_EQ(foretold.step, step) << listing.output;
    EXPECT_TRUE(contains(foretold.description, "cp not found")) << listing.output;
    if (step == 845) {
      EXPECT_TRUE(contains(listing.output,
                           "\nThe replacement it records was committed, but the next run cannot "
                           "finish it: it fails with code 90 at step 845"))
          << listing.output;
    }
    const RunResult ran = run(ZE_DERO_BINARY, {}, dir.path(), nullptr, no_cp);
    ASSERT_NE(ran.exit_status, 125) << "could not set PATH";
    expect_run_as_foretold(foretold, ran, dir, before);
    EXPECT_TRUE(contains(ran.errors, "cp not found")) << ran.errors;
    // Before the commit point nothing is left but the log; past it, the replacement stays to be
    // finished.
    EXPECT_EQ(dir.exists("ZE-DERO.JNL"), step == 845);
    for (const char* temporary : {"REVIEW.TMP", "INDEX.TMP", "TITLE.TMP"}) {
      EXPECT_EQ(dir.exists(temporary), step == 845) << temporary;
    }
  }

  const RunResult listing = list(dir);
  EXPECT_EQ(foretold_failure(listing.output).code, 0) << listing.output;
  EXPECT_TRUE(contains(line_after(listing.output, "Dropped by the next run: "),
                       "it finishes the interrupted replacement"))
      << listing.output;
  const RunResult finished = run_binary(dir.path());
  EXPECT_EQ(finished.exit_status, 0) << finished.errors;
  fs::remove_all(dir.file("bin"));
  fs::remove(dir.file("cp"));
  EXPECT_EQ(differences(without_log(dir), without_log(clean)), "");
}

// A committed replacement whose every data file holds its temporary already needs no copy: the
// forecast does not ask for cp, and the run finishes without one.
TEST(NoCopyCommand, IsNoFailureWhenNothingIsLeftToCopy) {
  ScratchDir clean;
  ASSERT_NO_FATAL_FAILURE(make_sample(clean));
  ASSERT_EQ(run_binary(clean.path()).exit_status, 0);
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(make_sample(dir));
  ASSERT_NO_FATAL_FAILURE(leave_committed(dir));
  // Each copy made, in place, as cp makes it; the record and the temporaries still there.
  for (const char* name : {"REVIEW", "INDEX", "TITLE"}) {
    const std::string bytes = dir.read(std::string(name) + ".TMP");
    std::ofstream(dir.file(std::string(name) + ".BVX"), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const auto no_cp = [] {
    if (::setenv("PATH", "/nonexistent", 1) != 0) ::_exit(125);
  };
  const RunResult listing = run(ZE_DERO_LIST_BINARY, {dir.path()}, "/", nullptr, no_cp);
  ASSERT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_EQ(foretold_failure(listing.output).code, 0) << listing.output;
  EXPECT_TRUE(contains(line_after(listing.output, "Dropped by the next run: "),
                       "it finishes the interrupted replacement"))
      << listing.output;
  const RunResult ran = run(ZE_DERO_BINARY, {}, dir.path(), nullptr, no_cp);
  ASSERT_NE(ran.exit_status, 125) << "could not set PATH";
  EXPECT_EQ(ran.exit_status, 0) << ran.errors;
  EXPECT_EQ(differences(without_log(dir), without_log(clean)), "");
}

// ---- The directory lock held -------------------------------------------------------------------

// Who holds the lock, and the way to let it go.
class Holder {
 public:
  virtual ~Holder() = default;
  long pid = 0;
  std::string command;        // as /proc shows it
  bool copy_command = false;  // a copy command its run left behind
};

// The test process itself.
class OwnLock : public Holder {
 public:
  explicit OwnLock(const ScratchDir& dir) {
    fd_ = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) return;
    pid = ::getpid();
    std::ifstream comm("/proc/self/comm");
    std::getline(comm, command);
  }
  ~OwnLock() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Processes of the test's own in a process group of their own, killed with it.
class ProcessGroup : public Holder {
 public:
  ~ProcessGroup() override {
    if (group_ <= 0) return;
    ::kill(-group_, SIGKILL);
    ::kill(group_, SIGKILL);
    if (child_) {
      int status = 0;
      while (::waitpid(group_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

 protected:
  pid_t group_ = 0;
  bool child_ = false;  // ours to wait for
};

// flock(1) holding it while it runs a command.
class FlockCommand : public ProcessGroup {
 public:
  explicit FlockCommand(const ScratchDir& dir) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      ::dup2(ready[1], 1);
      ::close(ready[0]);
      ::execlp("flock", "flock", "--exclusive", dir.path().c_str(), "-c",
               "echo locked; exec sleep 60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    if (child < 0) {
      ::close(ready[0]);
      return;
    }
    group_ = child;
    child_ = true;
    char line[8] = {};
    // The line comes once the lock is taken; nothing when flock cannot be run.
    if (::read(ready[0], line, sizeof line - 1) > 0) {
      pid = child;
      command = "flock";
    }
    ::close(ready[0]);
  }
};

// A process of the test's own that names itself with terminal escapes (clear the screen, set the
// window title) and then takes the lock: anyone who can read the directory can do as much.
class EscapingName : public ProcessGroup {
 public:
  explicit EscapingName(const ScratchDir& dir) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      ::close(ready[0]);
      // 15 bytes: all the kernel keeps.
      if (::prctl(PR_SET_NAME, "\x1b[2J\x1b]0;pwn\x07\\x") != 0) ::_exit(1);
      const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
      if (::write(ready[1], "L", 1) != 1) ::_exit(1);
      ::sleep(60);
      ::_exit(0);
    }
    ::close(ready[1]);
    if (child < 0) {
      ::close(ready[0]);
      return;
    }
    group_ = child;
    child_ = true;
    char byte = 0;
    if (::read(ready[0], &byte, 1) == 1) {
      pid = child;
      command = "\\x1b[2J\\x1b]0;pwn\\x07\\\\x";
    }
    ::close(ready[0]);
  }
};

// A copy command whose run was killed while it copied: it holds the lock it inherited.
class OrphanedCopy : public ProcessGroup {
 public:
  explicit OrphanedCopy(const ScratchDir& dir) {
    ScratchDir bin;
    const std::string pid_file = bin.file("pid");
    // The run starts its three copies at once: the first kills it and stays; the others go.
    // Its sleep is given none of the descriptors the run handed over, so that the copy command
    // alone holds the lock, as a real cp, which starts nothing, would.
    write_fake_cp(bin, "mkdir '" + bin.file("first") + "' 2>/dev/null || exit 1; echo $$ > '" +
                           pid_file +
                           "'; kill -KILL $PPID; sleep 60 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-");
    const RunResult killed = run_with_path_first(dir, bin.path());
    if (killed.exit_status != 128 + SIGKILL) return;
    std::ifstream in(pid_file);
    in >> group_;
    if (group_ <= 0) return;
    pid = group_;
    command = "cp";
    copy_command = true;
  }
};

struct LockCase {
  const char* name;
  std::function<std::unique_ptr<Holder>(const ScratchDir&)> hold;
};

void PrintTo(const LockCase& c, std::ostream* os) {
  *os << c.name;
}

class LockHeld : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockHeld, IsForetoldWithItsHolderAndRefusesTheRun) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(make_sample(dir));
  const std::unique_ptr<Holder> holder = GetParam().hold(dir);
  if (holder->pid == 0) GTEST_SKIP() << "could not take the lock (is flock(1) installed?)";
  const auto before = dir.snapshot();

  const RunResult listing = list(dir);
  ASSERT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_EQ(differences(dir.snapshot(), before), "") << "the listing changed something";
  const ForetoldFailure foretold = foretold_failure(listing.output);
  EXPECT_EQ(foretold.code, 92) << listing.output;
  EXPECT_EQ(foretold.step, 0) << listing.output;
  EXPECT_TRUE(contains(foretold.description, "lock the directory: held by " + holder->command +
                                                 " (pid " + std::to_string(holder->pid) + ")"))
      << listing.output;
  EXPECT_EQ(contains(foretold.description, "a copy command a stopped run left running"),
            holder->copy_command)
      << listing.output;
  // Nothing of the holder's name reaches the terminal as a control byte.
  EXPECT_EQ(listing.output.find_first_of(std::string("\x1b\x07\r\0", 4)), std::string::npos)
      << listing.output;
  // The verdict comes first, before the files and the titles.
  const std::string verdict = "Database in " + dir.path() +
                              "\n\nThe next run fails with code 92 at step 0 and changes no data "
                              "file: " +
                              foretold.description + ".\n\n";
  EXPECT_EQ(listing.output.substr(0, verdict.size()), verdict) << listing.output;
  EXPECT_TRUE(contains(listing.output, "\nThe next run stops before it looks at them.\n") ||
              !dir.exists("ZE-DERO.JNL"))
      << listing.output;

  const RunResult ran = run(ZE_DERO_BINARY, {}, dir.path());
  expect_run_as_foretold(foretold, ran, dir, before);
  // In the run's own words, the holder's name as harmless on its terminal as on the lister's.
  EXPECT_EQ(ran.errors, "ze-dero: error 92 at step 0: " + foretold.description + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Holders, LockHeld,
    ::testing::Values(LockCase{"ByTheTestItself",
                               [](const ScratchDir& dir) -> std::unique_ptr<Holder> {
                                 return std::make_unique<OwnLock>(dir);
                               }},
                      LockCase{"ByAFlockCommand",
                               [](const ScratchDir& dir) -> std::unique_ptr<Holder> {
                                 return std::make_unique<FlockCommand>(dir);
                               }},
                      LockCase{"ByAProcessNamedWithTerminalEscapes",
                               [](const ScratchDir& dir) -> std::unique_ptr<Holder> {
                                 return std::make_unique<EscapingName>(dir);
                               }}),
    [](const ::testing::TestParamInfo<LockCase>& param_info) {
      return std::string(param_info.param.name);
    });

// The kernel's table of locks names the process that took the lock, here the killed run, not the
// copy command that holds it now: the holder is the process that has the lock open.
INSTANTIATE_TEST_SUITE_P(Orphaned, LockHeld,
                         ::testing::Values(LockCase{
                             "ByAnOrphanedCopyCommand",
                             [](const ScratchDir& dir) -> std::unique_ptr<Holder> {
                               return std::make_unique<OrphanedCopy>(dir);
                             }}),
                         [](const ::testing::TestParamInfo<LockCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// The kernel's table of locks names a directory by its device and inode number. A lock on a
// directory of another file system that has the same inode number is not this one's: here the
// roots of two tmpfs mounts, which are both inode 1, so that the case comes whatever else runs.
TEST(LockElsewhere, OnAnotherDevicesDirectoryOfTheSameInodeIsNotForetold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  ScratchDir locked;
  ScratchDir database;
  Mount locked_mount(locked.path(), "size=1m,mode=0755");
  Mount database_mount(database.path(), "size=4m,mode=0755");
  for (const Mount* mount : {&locked_mount, &database_mount}) {
    if (!mount->error().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << mount->error();
  }
  struct stat locked_status {};
  struct stat database_status {};
  ASSERT_EQ(::stat(locked.path().c_str(), &locked_status), 0);
  ASSERT_EQ(::stat(database.path().c_str(), &database_status), 0);
  ASSERT_NE(locked_status.st_dev, database_status.st_dev);
  if (locked_status.st_ino != database_status.st_ino) {
    GTEST_SKIP() << "the roots of two tmpfs mounts do not share an inode number on this kernel";
  }
  ASSERT_NO_FATAL_FAILURE(make_sample(locked));
  ASSERT_NO_FATAL_FAILURE(make_sample(database));
  const OwnLock lock(locked);
  ASSERT_NE(lock.pid, 0) << "could not take the lock";
  // Where it is held, it is foretold.
  const RunResult held = list(locked);
  ASSERT_EQ(held.exit_status, 0) << held.errors;
  EXPECT_EQ(foretold_failure(held.output).code, 92) << held.output;

  const auto before = database.snapshot();
  const RunResult listing = list(database);
  ASSERT_EQ(listing.exit_status, 0) << listing.errors;
  const ForetoldFailure foretold = foretold_failure(listing.output);
  EXPECT_EQ(foretold.code, 0) << listing.output;
  const RunResult ran = run(ZE_DERO_BINARY, {}, database.path());
  expect_run_as_foretold(foretold, ran, database, before);
}

// A record lock on REVIEW.BVX with no flock on the directory: a run through another mount, or on
// another machine through a share that carries record locks to its server. The holder is no
// process here (an open file's lock has no pid at all), so the words name none, and they are the
// run's own.
struct RecordLockCase {
  const char* name;
  int command;
  short type;
  off_t start;
  off_t length;  // 0: to the end of the file and beyond
};

void PrintTo(const RecordLockCase& c, std::ostream* os) {
  *os << c.name;
}

class RecordLockHeld : public ::testing::TestWithParam<RecordLockCase> {};

TEST_P(RecordLockHeld, IsForetoldWithoutAPidAndRefusesTheRun) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(make_sample(dir));
  // Looked at first: a process's record lock is gone once it closes any descriptor of the file.
  const auto before = dir.snapshot();
  const RecordLockCase& c = GetParam();
  const int fd =
      ::open(dir.file("REVIEW.BVX").c_str(), (c.type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct flock range {};
  range.l_type = c.type;
  range.l_whence = SEEK_SET;
  range.l_start = c.start;
  range.l_len = c.length;
  ASSERT_EQ(::fcntl(fd, c.command, &range), 0) << std::strerror(errno);

  const RunResult listing = list(dir);
  ASSERT_EQ(listing.exit_status, 0) << listing.errors;
  const ForetoldFailure foretold = foretold_failure(listing.output);
  EXPECT_EQ(foretold.code, 92) << listing.output;
  EXPECT_EQ(foretold.step, 0) << listing.output;
  EXPECT_FALSE(contains(foretold.description, "pid")) << listing.output;
  const RunResult ran = run(ZE_DERO_BINARY, {}, dir.path());
  // Neither the listing nor the refused run changed anything.
  expect_run_as_foretold(foretold, ran, dir, before);
  EXPECT_TRUE(contains(ran.errors, " at step 0: " + foretold.description + "\n")) << ran.errors;

  ::close(fd);
  const RunResult released = list(dir);
  EXPECT_EQ(foretold_failure(released.output).code, 0) << released.output;
}

// A run takes a read lock on one byte far past the data (2^62); another program may lock the file.
INSTANTIATE_TEST_SUITE_P(
    Holders, RecordLockHeld,
    ::testing::Values(
        RecordLockCase{"ARunThroughAnotherMount", F_OFD_SETLK, F_RDLCK, off_t{1} << 62, 1},
        RecordLockCase{"OpenFileWriteLock", F_OFD_SETLK, F_WRLCK, 0, 0},
        RecordLockCase{"ProcessReadLock", F_SETLK, F_RDLCK, 0, 0},
        RecordLockCase{"ProcessWriteLockOnTheRunsByte", F_SETLK, F_WRLCK, off_t{1} << 62, 1}),
    [](const ::testing::TestParamInfo<RecordLockCase>& param_info) {
      return std::string(param_info.param.name);
    });

// ---- A replacement only a person can settle ---------------------------------------------------

// What the listing says ze-dero --finish or --abandon would do: refused with a code and why, or
// carried out (`does` the rest of the line).
struct ForetoldSettlement {
  bool shown = false;
  int refused_code = 0;
  std::string refusal;
  std::string does;
};

ForetoldSettlement foretold_settlement(const std::string& listing, const std::string& option) {
  ForetoldSettlement settlement;
  const std::string start = "  ze-dero " + option + " ";
  std::string line = line_after(listing, start);
  if (line.rfind("(no line", 0) == 0 || !line.ends_with(".")) return settlement;
  settlement.shown = true;
  line.pop_back();
  const std::string refused = "is refused (code ";
  if (line.rfind(refused, 0) == 0) {
    settlement.refused_code = std::atoi(line.c_str() + refused.size());
    settlement.refusal = line.substr(line.find("): ") + 3);
  } else {
    settlement.does = line;
  }
  return settlement;
}

// What a settlement that went ahead did, against what the listing said it does: --finish names
// each data file it copies over ("INDEX.TMP over INDEX.BVX"), --abandon each leftover it removes.
void expect_done_as_said(const std::string& option, const std::string& does, const Entries& before,
                         const ScratchDir& after) {
  auto bytes_after = [&](const std::string& name) -> std::optional<Bytes> {
    if (!after.exists(name)) return std::nullopt;
    return after.read(name);
  };
  auto bytes_before = [&](const std::string& name) -> std::optional<Bytes> {
    for (const auto& [entry, bytes] : before) {
      if (entry == name) return bytes;
    }
    return std::nullopt;
  };
  if (option == "--finish") {
    for (const char* name : {"REVIEW.BVX", "INDEX.BVX", "TITLE.BVX"}) {
      const bool copied = bytes_after(name) != bytes_before(name);
      EXPECT_EQ(contains(does, std::string(" over ") + name), copied) << name << ": " << does;
    }
    return;
  }
  for (const char* name : {"ZE-DERO.JNL", "REVIEW.TMP", "INDEX.TMP", "TITLE.TMP"}) {
    const bool removed = bytes_before(name).has_value() && !after.exists(name);
    EXPECT_EQ(contains(does, name), removed) << name << ": " << does;
  }
}

// The directory's entries but the temporaries, the commit record and the log: what --abandon
// leaves of it.
Entries abandoned(Entries entries) {
  std::erase_if(entries, [](const auto& entry) {
    return entry.first.ends_with(".TMP") || entry.first == "ZE-DERO.JNL" ||
           entry.first == "ZE-DERO.ERR";
  });
  return entries;
}

struct SettleCase {
  const char* name;
  std::string cp;  // the copy command that stopped the run past its commit
  std::function<void(const ScratchDir&)> meanwhile;  // another program's change afterwards
  std::string finish_refused;   // in the refusal of --finish; empty: it is carried out
  std::string abandon_refused;  // likewise for --abandon
  // What the other program appended to the latest list, past the entries --finish rewrites.
  std::string latest_appended{};
};

void PrintTo(const SettleCase& c, std::ostream* os) {
  *os << c.name;
}

class Settlement : public ::testing::TestWithParam<SettleCase> {};

// The next run fails with code 94 as foretold; each of the two commands then does on a copy of the
// directory what the listing says it would, or is refused for the reason it gives.
TEST_P(Settlement, IsForetoldForEachCommand) {
  const SettleCase& c = GetParam();
  ScratchDir clean;
  ASSERT_NO_FATAL_FAILURE(make_sample(clean));
  ASSERT_EQ(run_binary(clean.path()).exit_status, 0);
  ScratchDir dir;
  ScratchDir bin;
  ASSERT_NO_FATAL_FAILURE(make_sample(dir));
  write_fake_cp(bin, c.cp);
  const RunResult stopped = run_with_path_first(dir, bin.path());
  ASSERT_EQ(stopped.exit_status, 1) << stopped.errors;
  ASSERT_TRUE(dir.exists("ZE-DERO.JNL"));
  c.meanwhile(dir);
  const auto before = dir.snapshot();

  const RunResult listing = list(dir);
  ASSERT_EQ(listing.exit_status, 0) << listing.errors;
  EXPECT_EQ(differences(dir.snapshot(), before), "") << "the listing changed something";
  const ForetoldFailure foretold = foretold_failure(listing.output);
  EXPECT_EQ(foretold.code, 94) << listing.output;
  EXPECT_EQ(foretold.step, 845) << listing.output;

  for (const auto& [option, refused] :
       {std::pair{"--finish", c.finish_refused}, std::pair{"--abandon", c.abandon_refused}}) {
    SCOPED_TRACE(option);
    const ForetoldSettlement settlement = foretold_settlement(listing.output, option);
    ASSERT_TRUE(settlement.shown) << listing.output;
    if (refused.empty()) {
      EXPECT_EQ(settlement.refused_code, 0) << listing.output;
    } else {
      EXPECT_EQ(settlement.refused_code, 94) << listing.output;
      EXPECT_TRUE(contains(settlement.refusal, refused)) << listing.output;
    }

    ScratchDir copy;
    ASSERT_EQ(run("/bin/cp", {"-a", dir.path() + "/.", copy.path()}, "/").exit_status, 0);
    const auto copied = copy.snapshot();
    const RunResult settled = run(ZE_DERO_BINARY, {option}, copy.path());
    const ReportedFailure reported = reported_failure(settled);
    if (settlement.refused_code != 0) {
      EXPECT_EQ(settled.exit_status, 1) << settled.errors;
      EXPECT_EQ(reported.code, settlement.refused_code) << settled.errors;
      EXPECT_EQ(reported.step, 845) << settled.errors;
      EXPECT_TRUE(contains(reported.line, ": " + settlement.refusal)) << settled.errors;
      EXPECT_EQ(read_log(copy).message, error_message(settlement.refused_code, 845));
      EXPECT_EQ(differences(without_log(copy), without_log(dir)), "")
          << "a refused settlement changed something";
    } else {
      EXPECT_EQ(settled.exit_status, 0) << settled.errors;
      EXPECT_EQ(reported.code, 0) << settled.errors;
      expect_done_as_said(option, settlement.does, copied, copy);
      if (std::string(option) == "--finish") {
        auto expected = without_log(clean);
        for (auto& [name, bytes] : expected) {
          if (name == "LATEST.BVX") bytes += c.latest_appended;
        }
        EXPECT_EQ(differences(without_log(copy), expected), "")
            << "not the interrupted run's result";
      } else {
        EXPECT_EQ(differences(abandoned(copy.snapshot()), abandoned(copied)), "")
            << "the data files changed";
      }
    }
  }

  const RunResult ran = run(ZE_DERO_BINARY, {}, dir.path());
  expect_run_as_foretold(foretold, ran, dir, before);
}

void edit(const ScratchDir& dir, const char* name, std::size_t at, char byte) {
  std::string bytes = dir.read(name);
  bytes.at(at) = byte;
  dir.write(name, bytes);
}

constexpr char kFirstCopyOnly[] = "[ \"$2\" = REVIEW.BVX ] && exec /bin/cp \"$1\" \"$2\"; exit 1";
// Every copy made, the last one then reported failed: the data files are new, the latest list is
// as it was.
constexpr char kEveryCopy[] =
    "/bin/cp \"$1\" \"$2\" || exit 1; [ \"$2\" = TITLE.BVX ] && exit 1; exit 0";

// An eleventh entry, as another program appends it: a list too long to be the old one or the
// renumbered one, so that the next run refuses it.
std::string appended_entry() {
  return latest_entry("   99");
}

// The latest list the sample's clean run leaves.
std::string renumbered_latest() {
  ScratchDir clean;
  make_sample(clean);
  run_binary(clean.path());
  return clean.read("LATEST.BVX");
}

INSTANTIATE_TEST_SUITE_P(
    States, Settlement,
    ::testing::Values(
        SettleCase{"DataFileEdited", "exit 1",
                   [](const ScratchDir& dir) {
                     dir.write("INDEX.BVX", dir.read("INDEX.BVX") + "0123456789");
                   },
                   "", "INDEX.BVX: holds neither its old contents nor its new ones whole"},
        SettleCase{"LatestEdited", "exit 1",
                   [](const ScratchDir& dir) { edit(dir, "LATEST.BVX", 0, '#'); }, "", ""},
        SettleCase{"TemporaryEdited", "exit 1",
                   [](const ScratchDir& dir) { edit(dir, "TITLE.TMP", 0, 'X'); },
                   "TITLE.TMP: does not match ZE-DERO.JNL", ""},
        // The reviews are new, the rest old: kept as they are, the files would not be parallel.
        SettleCase{"LatestEditedAfterTheFirstCopy", kFirstCopyOnly,
                   [](const ScratchDir& dir) { edit(dir, "LATEST.BVX", 0, '#'); }, "",
                   "REVIEW.BVX: holds its new contents while another data file holds its old"},
        SettleCase{"TemporaryRemoved", "exit 1",
                   [](const ScratchDir& dir) { fs::remove(dir.file("INDEX.TMP")); },
                   "INDEX.TMP: missing, INDEX.BVX not yet replaced", ""},
        // --finish makes the data file anew from its temporary; --abandon has nothing to keep.
        SettleCase{"DataFileRemoved", "exit 1",
                   [](const ScratchDir& dir) { fs::remove(dir.file("INDEX.BVX")); }, "",
                   "INDEX.BVX: missing"},
        // The data files new: --abandon keeps them only with the latest list renumbered, the
        // entries --finish would write, not the old ones.
        SettleCase{"AllCopiedThenAnEntryAppended", kEveryCopy,
                   [](const ScratchDir& dir) {
                     dir.write("LATEST.BVX", dir.read("LATEST.BVX") + appended_entry());
                   },
                   "", "LATEST.BVX: is not renumbered while the data files are new",
                   appended_entry()},
        SettleCase{"AllCopiedThenRenumberedAndAnEntryAppended", kEveryCopy,
                   [](const ScratchDir& dir) {
                     dir.write("LATEST.BVX", renumbered_latest() + appended_entry());
                   },
                   "", "", appended_entry()}),
    [](const ::testing::TestParamInfo<SettleCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace zedero::testing
