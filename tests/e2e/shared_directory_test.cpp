// The real binary in a directory that others may write: root runs ze-dero where another user can
// change modes, make links, plant programs and swap names while it works. Nothing that user does
// may get a root-owned file with set-id or execute bits, get a file outside the directory written,
// or get a secret copied into the database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr int kKilled = 128 + 9;
constexpr unsigned kSetIdStickyExecute = 07111;

// Reorders everything and renumbers the latest list: a run that goes through reaches every file.
Files rewriting_database() {
  Files files = file_set({"Delta", ",Gone", "Alpha", "Charlie", "Bravo"});
  files["LATEST.BVX"] = latest_list({"1", "2", "3", "5"});
  return files;
}

std::string quoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

std::string first_executable(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

const std::string& real_cp() {
  static const std::string path = first_executable({"/usr/bin/cp", "/bin/cp"});
  return path;
}

const std::string& setpriv() {
  static const std::string path = first_executable({"/usr/bin/setpriv", "/bin/setpriv"});
  return path;
}

// setpriv's arguments that make the rest run as nobody, with no supplementary groups.
std::vector<std::string> nobody_arguments() {
  return {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNogroup),
          "--clear-groups", "/bin/sh", "-c"};
}

// The start of a command line that runs the shell text after it as nobody.
std::string as_nobody_prefix() {
  std::string line = setpriv();
  for (const std::string& argument : nobody_arguments()) line += " " + argument;
  return line + " ";
}

// Runs shell text as nobody in `directory`.
RunResult as_nobody(const std::string& directory, const std::string& command) {
  std::vector<std::string> arguments = nobody_arguments();
  arguments.push_back(command);
  return run_program_in(setpriv(), arguments, directory);
}

// A hook for run_binary: the program sees `path` as PATH.
std::function<void()> with_path(const std::string& path) {
  return [path] { ::setenv("PATH", path.c_str(), 1); };
}

std::string current_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

struct Entry {
  uid_t owner = 0;
  unsigned mode = 0;  // permission, set-id and sticky bits
  bool regular = false;
};

std::optional<Entry> entry(const std::string& path) {
  struct stat s {};
  if (::lstat(path.c_str(), &s) != 0) return std::nullopt;
  return Entry{s.st_uid, static_cast<unsigned>(s.st_mode & 07777), S_ISREG(s.st_mode)};
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// Whether a file of `mode` has no set-id, sticky or execute bit and is no more open than `limit`.
::testing::AssertionResult within(const std::string& name, unsigned mode, unsigned limit) {
  if ((mode & kSetIdStickyExecute) != 0) {
    return ::testing::AssertionFailure()
           << name << " has mode " << octal(mode) << ": set-id, sticky or execute bits";
  }
  if ((mode & ~limit) != 0) {
    return ::testing::AssertionFailure()
           << name << " has mode " << octal(mode) << ", more open than " << octal(limit);
  }
  return ::testing::AssertionSuccess();
}

// Record 1 of the error log, when the log is a regular file.
std::optional<LogRecord> logged_failure(const ScratchDir& dir) {
  auto log = entry(dir.file("ZE-DERO.ERR"));
  if (!log || !log->regular) return std::nullopt;
  return read_log(Files{{"ZE-DERO.ERR", dir.read("ZE-DERO.ERR")}});
}

// The run failed with exit status 1 and logged `code`, its description holding every one of
// `words`.
void expect_logged(const ScratchDir& dir, const RunResult& run, int code,
                   const std::vector<std::string>& words) {
  EXPECT_EQ(run.exit_status, 1) << run.errors;
  auto failure = logged_failure(dir);
  ASSERT_TRUE(failure) << "no failure logged; standard error: " << run.errors;
  EXPECT_EQ(failure->code, code) << failure->description;
  for (const std::string& word : words) {
    EXPECT_NE(failure->description.find(word), std::string::npos)
        << "the log's description does not say \"" << word << "\": " << failure->description;
  }
  EXPECT_EQ(run.errors.rfind("ze-dero: error " + std::to_string(code) + " at step ", 0), 0u)
      << run.errors;
}

// The directory holds exactly `before`, apart from the error log.
void expect_unchanged_but_the_log(const ScratchDir& dir, const Files& before) {
  Files after = read_files(dir);
  Files wanted = before;
  after.erase("ZE-DERO.ERR");
  wanted.erase("ZE-DERO.ERR");
  EXPECT_EQ(differences(after, wanted), "");
}

// Makes a Unix-domain socket named `path`; the socket file stays after the descriptor goes.
void make_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path) << path;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error_number = errno;
  ::close(fd);
  ASSERT_EQ(bound, 0) << path << ": " << std::strerror(error_number);
}

// A file outside the database directory that the run must never write: root's own, mode 0600 when
// the test runs as root.
class OutsideFile {
 public:
  explicit OutsideFile(const Bytes& content) : content_(content) {
    place_.write("file", content);
    EXPECT_EQ(::chmod(path().c_str(), 0600), 0);
  }
  std::string path() const { return place_.file("file"); }
  Bytes content() const { return place_.read("file"); }
  const Bytes& original() const { return content_; }

 private:
  ScratchDir place_;
  Bytes content_;
};

// ---------------------------------------------------------------------------------------------
// Links under the names the run uses. Need no privileges: a link refused is refused for anyone.

class LinkUnderAName : public ::testing::TestWithParam<const char*> {};

// A symbolic link under any of the run's names, pointing outside, is refused before anything
// changes; the file it points to is neither read into the database nor written.
TEST_P(LinkUnderAName, IsRefusedAndItsTargetKept) {
  const std::string name = GetParam();
  Files database = rewriting_database();
  // What the name would hold, so that a run that follows the link finds a usable file.
  auto held = database.find(name);
  const OutsideFile outside(held != database.end() ? held->second
                                                   : Bytes(kLogRecordLength, 'k') + "kept\n");
  database.erase(name);
  ScratchDir dir;
  write_files(dir, database);
  ASSERT_EQ(::symlink(outside.path().c_str(), dir.file(name).c_str()), 0);
  const Files before = read_files(dir);

  const RunResult run = run_binary(dir.path());

  EXPECT_TRUE(outside.content() == outside.original()) << "the link's target was written";
  if (name == "ZE-DERO.ERR") {
    // The failure cannot be logged where the log is the link itself.
    EXPECT_EQ(run.exit_status, 2) << run.errors;
    EXPECT_NE(run.errors.find("error 75 at step "), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("not a regular file (a symbolic link)"), std::string::npos)
        << run.errors;
    EXPECT_EQ(differences(read_files(dir), before), "");
  } else {
    expect_logged(dir, run, 75, {name, "not a regular file (a symbolic link)"});
    expect_unchanged_but_the_log(dir, before);
  }
}

INSTANTIATE_TEST_SUITE_P(RunNames, LinkUnderAName,
                         ::testing::Values("REVIEW.BVX", "INDEX.BVX", "TITLE.BVX", "LATEST.BVX",
                                           "ZE-DERO.ERR", "ZE-DERO.JNL", "REVIEW.TMP", "INDEX.TMP",
                                           "TITLE.TMP"),
                         [](const ::testing::TestParamInfo<const char*>& param_info) {
                           std::string name = param_info.param;
                           for (char& c : name) {
                             if (c == '.' || c == '-') c = '_';
                           }
                           return name;
                         });

struct FailureCase {
  const char* name;
  std::function<void(const ScratchDir&)> cause;  // makes the run fail
};

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

class LogLinkedOutside : public ::testing::TestWithParam<FailureCase> {};

// A log that is a link to a file outside: whatever fails, the outside file keeps its bytes.
TEST_P(LogLinkedOutside, KeepsTheOutsideFileWhateverFails) {
  const OutsideFile outside(Bytes(kLogRecordLength, 'o') + "outside, not a log\n");
  ScratchDir dir;
  write_files(dir, rewriting_database());
  GetParam().cause(dir);
  ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("ZE-DERO.ERR").c_str()), 0);
  const Files before = read_files(dir);

  const RunResult run = run_binary(dir.path());

  EXPECT_TRUE(outside.content() == outside.original()) << "the failure was logged through the link";
  EXPECT_EQ(run.exit_status, 2) << run.errors;
  EXPECT_EQ(differences(read_files(dir), before), "");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LogLinkedOutside,
    ::testing::Values(FailureCase{"CommitRecordInTheWay",
                                  [](const ScratchDir& dir) {
                                    ASSERT_EQ(::mkdir(dir.file("ZE-DERO.JNL").c_str(), 0755), 0);
                                  }},
                      FailureCase{"TemporaryInTheWay",
                                  [](const ScratchDir& dir) {
                                    ASSERT_EQ(::mkdir(dir.file("REVIEW.TMP").c_str(), 0755), 0);
                                  }},
                      FailureCase{"IndexIsAFifo",
                                  [](const ScratchDir& dir) {
                                    ASSERT_EQ(::unlink(dir.file("INDEX.BVX").c_str()), 0);
                                    ASSERT_EQ(::mkfifo(dir.file("INDEX.BVX").c_str(), 0644), 0);
                                  }}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) {
      return std::string(param_info.param.name);
    });

struct OddEntryCase {
  const char* name;
  std::function<void(const ScratchDir&)> make;  // puts the odd entry in a rewriting database
  int code;
  std::vector<std::string> words;  // what the log's description must say
};

void PrintTo(const OddEntryCase& c, std::ostream* out) {
  *out << c.name;
}

class OddEntry : public ::testing::TestWithParam<OddEntryCase> {};

// Two names for one file, or something that is not a regular file where a data file goes: refused
// with its own code and nothing changed.
TEST_P(OddEntry, IsRefusedAndNothingChanges) {
  const OddEntryCase& c = GetParam();
  ScratchDir dir;
  write_files(dir, rewriting_database());
  c.make(dir);
  const Files before = read_files(dir);

  const RunResult run = run_binary(dir.path());

  expect_logged(dir, run, c.code, c.words);
  expect_unchanged_but_the_log(dir, before);
}

void replace_by_socket(const ScratchDir& dir, const std::string& name) {
  ASSERT_EQ(::unlink(dir.file(name).c_str()), 0);
  make_socket(dir.file(name));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, OddEntry,
    ::testing::Values(
        OddEntryCase{
            "IndexHardLinkedToReviews",
            [](const ScratchDir& dir) {
              ASSERT_EQ(::unlink(dir.file("INDEX.BVX").c_str()), 0);
              ASSERT_EQ(::link(dir.file("REVIEW.BVX").c_str(), dir.file("INDEX.BVX").c_str()), 0);
            },
            95,
            {"REVIEW.BVX", "INDEX.BVX"}},
        OddEntryCase{"LatestLinkedToIndex",
                     [](const ScratchDir& dir) {
                       ASSERT_EQ(::unlink(dir.file("LATEST.BVX").c_str()), 0);
                       ASSERT_EQ(::symlink("INDEX.BVX", dir.file("LATEST.BVX").c_str()), 0);
                     },
                     75,
                     {"LATEST.BVX", "not a regular file (a symbolic link)"}},
        OddEntryCase{"ReviewsAreASocket",
                     [](const ScratchDir& dir) { replace_by_socket(dir, "REVIEW.BVX"); },
                     75,
                     {"REVIEW.BVX", "not a regular file (a socket)"}},
        OddEntryCase{"IndexIsASocket",
                     [](const ScratchDir& dir) { replace_by_socket(dir, "INDEX.BVX"); },
                     75,
                     {"INDEX.BVX", "not a regular file (a socket)"}},
        OddEntryCase{"TitlesAreASocket",
                     [](const ScratchDir& dir) { replace_by_socket(dir, "TITLE.BVX"); },
                     75,
                     {"TITLE.BVX", "not a regular file (a socket)"}},
        OddEntryCase{"LatestIsASocket",
                     [](const ScratchDir& dir) { replace_by_socket(dir, "LATEST.BVX"); },
                     75,
                     {"LATEST.BVX", "not a regular file (a socket)"}}),
    [](const ::testing::TestParamInfo<OddEntryCase>& param_info) {
      return std::string(param_info.param.name);
    });

// ---------------------------------------------------------------------------------------------
// Second names: a hard link under one of the run's names, made by anyone who may link the file
// (another user, where fs.protected_hardlinks is 0, the kernel's own default), or a backup made
// with cp -al. Writing such a file in place would write the other name's file too. Need no
// privileges: the test makes the links itself.

// Leaves `dir` as a rewriting run leaves it when its first copy fails just after the commit:
// the record and the temporaries, all committed.
void leave_committed_replacement(const ScratchDir& dir) {
  write_files(dir, rewriting_database());
  ScratchDir bin;
  bin.write("cp", "#!/bin/sh\nexit 1\n");
  ASSERT_EQ(::chmod(bin.file("cp").c_str(), 0755), 0);
  const RunResult failed = run_binary(dir.path(), with_path(bin.path() + ":" + current_path()));
  ASSERT_EQ(failed.exit_status, 1) << failed.errors;
  ASSERT_TRUE(dir.exists("ZE-DERO.JNL")) << failed.errors;
  ASSERT_TRUE(dir.exists("INDEX.TMP")) << failed.errors;
}

struct SecondNameCase {
  const char* name;
  const char* linked;  // the run's name that gets a second name outside the directory
  bool committed;      // a committed replacement is left to finish
  int step;            // the step its refusal belongs to
};

void PrintTo(const SecondNameCase& c, std::ostream* out) {
  *out << c.name;
}

class SecondName : public ::testing::TestWithParam<SecondNameCase> {};

// The file under the name is another name's file too (say root's, which its owner may not
// write): refused before anything is written, naming the file and how to make it one of its own;
// the other name's file keeps its bytes, and so does everything in the directory. Done as the
// message says, the run goes through, and the other file still keeps its bytes.
TEST_P(SecondName, IsRefusedAndTheOtherNameKeepsItsBytes) {
  const SecondNameCase& c = GetParam();
  ScratchDir dir;
  if (c.committed) {
    ASSERT_NO_FATAL_FAILURE(leave_committed_replacement(dir));
  } else {
    write_files(dir, rewriting_database());
  }
  const std::string name = c.linked;
  const Bytes held = dir.exists(name) ? dir.read(name) : Bytes(kLogRecordLength, 'k');
  const OutsideFile outside(held);
  if (dir.exists(name)) {
    ASSERT_EQ(::unlink(dir.file(name).c_str()), 0);
  }
  ASSERT_EQ(::link(outside.path().c_str(), dir.file(name).c_str()), 0) << std::strerror(errno);
  const Files before = read_files(dir);

  const RunResult run = run_binary(dir.path());

  EXPECT_TRUE(outside.content() == outside.original()) << "the other name's file was written";
  const std::string stem = name.substr(0, name.find('.'));
  const std::string advice = name + ": has 2 names; make it its own: cp -p " + name + " " + stem +
                             ".NEW && mv " + stem + ".NEW " + name;
  EXPECT_EQ(
      run.errors.rfind("ze-dero: error 95 at step " + std::to_string(c.step) + ": " + advice, 0),
      0u)
      << run.errors;
  if (name == "ZE-DERO.ERR") {
    // The log is the file with the second name: the failure is not recorded in it.
    EXPECT_EQ(run.exit_status, 2) << run.errors;
    EXPECT_EQ(differences(read_files(dir), before), "");
  } else {
    expect_logged(dir, run, 95, {advice});
    expect_unchanged_but_the_log(dir, before);
  }

  // Made a file of its own as the message says: the run goes on, and the other name's file
  // stays as it was.
  const std::string copy = dir.file(stem + ".NEW");
  ASSERT_EQ(std::system(("cp -p " + quoted(dir.file(name)) + " " + quoted(copy) + " && mv " +
                         quoted(copy) + " " + quoted(dir.file(name)))
                            .c_str()),
            0);
  const RunResult next = run_binary(dir.path());
  EXPECT_EQ(next.exit_status, 0) << next.errors;
  EXPECT_FALSE(dir.exists("ZE-DERO.JNL"));
  EXPECT_TRUE(outside.content() == outside.original()) << "the other name's file was written";
}

INSTANTIATE_TEST_SUITE_P(
    Names, SecondName,
    ::testing::Values(SecondNameCase{"Index", "INDEX.BVX", false, 851},
                      SecondNameCase{"Log", "ZE-DERO.ERR", false, 0},
                      SecondNameCase{"Latest", "LATEST.BVX", false, 880},
                      SecondNameCase{"IndexOfACommittedReplacement", "INDEX.BVX", true, 851},
                      SecondNameCase{"LatestOfACommittedReplacement", "LATEST.BVX", true, 845},
                      SecondNameCase{"LeftoverTemporary", "INDEX.TMP", true, 880},
                      SecondNameCase{"LeftoverRecord", "ZE-DERO.JNL", true, 845}),
    [](const ::testing::TestParamInfo<SecondNameCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A backup made with cp -al shares every file with the database: a run refuses, and the backup
// keeps every byte, whether the run would rewrite or finish a committed replacement.
TEST(SecondNames, AHardLinkBackupIsLeftAsItWas) {
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "a committed replacement" : "a rewriting database");
    ScratchDir place;
    const std::string database = place.file("reviews");
    const std::string backup = place.file("reviews.backup");
    ASSERT_TRUE(fs::create_directory(database));
    ScratchDir dir;  // made under /tmp like `place`, so only its path is used
    const std::string made = dir.path();
    if (committed) {
      ASSERT_NO_FATAL_FAILURE(leave_committed_replacement(dir));
    } else {
      write_files(dir, rewriting_database());
    }
    ASSERT_EQ(std::system(("cp -a " + quoted(made) + "/. " + quoted(database) + " && cp -al " +
                           quoted(database) + " " + quoted(backup))
                              .c_str()),
              0);
    Files kept;
    for (const auto& item : fs::directory_iterator(backup)) {
      kept[item.path().filename().string()] = read_file(item.path().string());
    }

    const RunResult run = run_binary(database);

    // 2 where the log a failed run left is one of the shared files: it is not written either.
    EXPECT_EQ(run.exit_status, committed ? 2 : 1) << run.errors;
    EXPECT_NE(run.errors.find(": has 2 names; make it its own: cp -p "), std::string::npos)
        << run.errors;
    for (const auto& [name, content] : kept) {
      EXPECT_TRUE(read_file(backup + "/" + name) == content)
          << "the backup's " << name << " was written";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// What is not a regular file is refused from a look at its name, never opened: opening a device
// can do something of its own (a tape rewinds, a watchdog starts). A FIFO shows an open: a
// writer waiting in open() is let go by the first reader.

// Opens `path` for writing in another thread, where it waits for a reader; opened() tells whether
// anyone opened the FIFO meanwhile. The waiting writer is let go at the end.
class WaitingWriter {
 public:
  explicit WaitingWriter(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      opened_ = true;
      if (fd >= 0) ::close(fd);
    });
  }
  ~WaitingWriter() {
    // A reader of its own lets the writer go, if nobody did.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (fd >= 0) ::close(fd);
  }
  bool opened() const { return opened_; }

 private:
  std::string path_;
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

struct UnopenedCase {
  const char* name;
  const char* fifo;  // the name that is a FIFO
  bool lister;       // ze-dero-list instead of ze-dero
};

void PrintTo(const UnopenedCase& c, std::ostream* out) {
  *out << c.name;
}

class NeverOpened : public ::testing::TestWithParam<UnopenedCase> {};

TEST_P(NeverOpened, IsRefusedFromALookAtTheName) {
  const UnopenedCase& c = GetParam();
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(leave_committed_replacement(dir));
  ASSERT_EQ(::unlink(dir.file(c.fifo).c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file(c.fifo).c_str(), 0644), 0);
  WaitingWriter writer(dir.file(c.fifo));
  // The writer is in open() before the run starts, or the test proves nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const RunResult run =
      c.lister ? run_program_in(ZE_DERO_LIST_BINARY, {dir.path()}, "/") : run_binary(dir.path());

  // The run would have opened it by now; give a late open no more than a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writer.opened()) << c.fifo << " was opened";
  const std::string refused = std::string(c.fifo) + ": not a regular file (a FIFO)";
  if (c.lister) {
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_NE(run.output.find("not a regular file (a FIFO)"), std::string::npos) << run.output;
  } else {
    EXPECT_EQ(run.exit_status, 1) << run.errors;
    EXPECT_NE(run.errors.find(refused), std::string::npos) << run.errors;
  }
}

INSTANTIATE_TEST_SUITE_P(Fifos, NeverOpened,
                         ::testing::Values(UnopenedCase{"IndexByTheRun", "INDEX.BVX", false},
                                           UnopenedCase{"LatestByTheRun", "LATEST.BVX", false},
                                           UnopenedCase{"IndexByTheLister", "INDEX.BVX", true},
                                           UnopenedCase{"TitlesByTheLister", "TITLE.BVX", true}),
                         [](const ::testing::TestParamInfo<UnopenedCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A character device (one like /dev/null, made with mknod) where the titles go: the run refuses
// it without an open of the name, as strace shows.
TEST(NeverOpened, ADeviceIsNotOpenedByTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
  const std::string strace = first_executable({"/usr/bin/strace", "/bin/strace"});
  if (strace.empty()) GTEST_SKIP() << "needs strace to see the run's opens";
  ScratchDir dir;
  write_files(dir, rewriting_database());
  ASSERT_EQ(::unlink(dir.file("TITLE.BVX").c_str()), 0);
  ASSERT_EQ(::mknod(dir.file("TITLE.BVX").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
      << std::strerror(errno);
  ScratchDir trace;
  const RunResult run = run_program_in(
      strace,
      {"-f", "-e", "trace=open,openat,openat2,creat", "-o", trace.file("calls"), ZE_DERO_BINARY},
      dir.path());
  EXPECT_EQ(run.exit_status, 1) << run.errors;
  EXPECT_NE(run.errors.find("error 75 at step 852: open TITLE.BVX: not a regular file (a device)"),
            std::string::npos)
      << run.errors;
  const Bytes calls = trace.read("calls");
  ASSERT_NE(calls.find("open"), std::string::npos) << "strace saw no open at all";
  EXPECT_EQ(calls.find("\"TITLE.BVX\""), std::string::npos) << calls;
}

// ---------------------------------------------------------------------------------------------
// PATH entries that name the database directory.

struct PathCase {
  const char* name;
  const char* entry;    // put before the rest of PATH
  const char* planted;  // where the planted cp goes, inside the database directory
};

void PrintTo(const PathCase& c, std::ostream* out) {
  *out << c.name;
}

class PlantedCp : public ::testing::TestWithParam<PathCase> {};

// A cp that someone put in the database directory never runs, whatever PATH says about the
// current directory, and the run goes through with the real one.
TEST_P(PlantedCp, NeverRuns) {
  const PathCase& c = GetParam();
  ScratchDir outside;
  const std::string marker = outside.file("planted-cp-ran");
  ScratchDir dir;
  const Files database = rewriting_database();
  write_files(dir, database);
  const fs::path planted = dir.file(c.planted);
  fs::create_directories(planted.parent_path());
  const std::string script = "#!/bin/sh\ntouch " + quoted(marker) + "\nexit 0\n";
  dir.write(c.planted, script);
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
  const ExpectedRun expected = expected_run(database);
  ASSERT_TRUE(expected.rewritten);

  const RunResult run = run_binary(dir.path(), with_path(c.entry + current_path()));

  EXPECT_FALSE(fs::exists(marker)) << "the cp planted as " << c.planted << " ran";
  EXPECT_EQ(run.exit_status, 0) << run.errors;
  Files after = read_files(dir);
  after.erase(fs::path(c.planted).begin()->string());  // the planted cp, or its directory
  EXPECT_EQ(differences(after, expected.files), "");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PlantedCp,
    ::testing::Values(PathCase{"EmptyEntry", ":", "cp"}, PathCase{"DotEntry", ".:", "cp"},
                      PathCase{"RelativeEntry", "relative/dir:", "relative/dir/cp"}),
    [](const ::testing::TestParamInfo<PathCase>& param_info) {
      return std::string(param_info.param.name);
    });

// ---------------------------------------------------------------------------------------------
// Root runs ze-dero in a directory of group nogroup, mode 2775, whose files are nobody's; nobody
// attacks.

class SharedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: ze-dero runs as root while the attacker acts as nobody";
    }
    if (setpriv().empty()) GTEST_SKIP() << "needs setpriv to act as nobody";
    if (real_cp().empty()) GTEST_SKIP() << "needs cp";
    ASSERT_EQ(::chown(dir_.path().c_str(), 0, kNogroup), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 02775), 0);
    const RunResult probe = as_nobody(dir_.path(), "touch probe && rm probe");
    if (probe.exit_status != 0) {
      GTEST_SKIP() << "nobody cannot write " << dir_.path() << ": " << probe.errors;
    }
  }

  // Writes the files as nobody's, mode 0664.
  void write_shared(const Files& files) const {
    write_files(dir_, files);
    for (const auto& [name, content] : files) {
      ASSERT_EQ(::chown(dir_.file(name).c_str(), kNobody, kNogroup), 0);
      ASSERT_EQ(::chmod(dir_.file(name).c_str(), 0664), 0);
    }
  }

  // What nobody does in the directory; the test stops when it fails.
  void attack(const std::string& command) const {
    const RunResult done = as_nobody(dir_.path(), command);
    ASSERT_EQ(done.exit_status, 0) << "nobody could not: " << command << ": " << done.errors;
  }

  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
};

// A stand-in for cp, first on PATH in a directory only root may write: on its first call it does
// an action (shell text, in the database directory), then, unless the action ends the script,
// runs the real cp with the arguments it was given.
class StandInCp {
 public:
  StandInCp() {
    EXPECT_EQ(::chmod(work_.path().c_str(), 0755), 0);
    fs::create_directory(work_.file("bin"));
    EXPECT_EQ(::chmod(work_.file("bin").c_str(), 0755), 0);
    fs::create_directory(stash());
    EXPECT_EQ(::chown(stash().c_str(), kNobody, kNogroup), 0);
    EXPECT_EQ(::chmod(stash().c_str(), 0700), 0);
  }

  // The run starts its three copies at once: the first to come does `action`; the others wait
  // until it has, and copy nothing when it killed the run (as if the machine had stopped), so
  // that what the action leaves is the same whichever copy comes first.
  void install(const std::string& directory, const std::string& action) const {
    const std::string mark = quoted(work_.file("called"));
    const std::string acted = quoted(work_.file("acted"));
    std::string script = "#!/bin/sh\n";
    script += "acted=" + acted + "\n";
    script += "if mkdir " + quoted(work_.file("first")) + " 2>/dev/null; then\n";
    script += "  : > " + mark + "\n";
    script += "  cd " + quoted(directory) + " || exit 1\n";
    script += "  " + action + "\n";
    script += "  echo went-on > \"$acted\"\n";
    script += "else\n";
    script += "  tries=0\n";
    script +=
        "  while [ ! -s \"$acted\" ] && [ $tries -lt 2000 ]; do sleep 0.01; tries=$((tries + 1)); "
        "done\n";
    script += "  [ \"$(cat \"$acted\")\" != killed ] || exit 1\n";
    script += "fi\n";
    script += "exec " + real_cp() + " \"$@\"\n";
    work_.write("bin/cp", script);
    EXPECT_EQ(::chmod(work_.file("bin/cp").c_str(), 0755), 0);
  }

  std::string path() const { return work_.file("bin") + ":" + current_path(); }
  bool called() const { return fs::exists(work_.file("called")); }
  // Where the action writes what went wrong, and what it wrote.
  std::string trouble_file() const { return work_.file("trouble"); }
  std::string trouble() const {
    return fs::exists(trouble_file()) ? work_.read("trouble") : std::string();
  }
  // A directory of nobody's, outside the database directory, for the attacker's things.
  std::string stash() const { return work_.file("stash"); }

 private:
  ScratchDir work_;
};

// Waits until nothing holds the lock on `directory` any more: the copy commands a killed run
// started end a moment after it.
bool lock_free_soon(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = false;
  for (int tries = 0; tries < 2000 && !free; ++tries) {
    free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!free) ::usleep(10000);
  }
  ::close(fd);
  return free;
}

// The action that ends the run with SIGKILL at its first copy, just after the commit: the
// stand-in's parent is ze-dero, which spawns /bin/sh -c "exec cp ...". When the parent is anything
// else, nothing is killed and the stand-in writes what it found to `trouble`.
std::string kill_the_run(const std::string& trouble) {
  const std::string binary = quoted(fs::canonical(ZE_DERO_BINARY).string());
  std::string action = "parent=$(readlink /proc/$PPID/exe); ";
  action += "if [ \"$parent\" = " + binary + " ]; then kill -9 $PPID; ";
  action += "else echo \"the parent of cp is $parent\" > " + quoted(trouble) + "; fi; ";
  action += "echo killed > \"$acted\"; exit 1";
  return action;
}

struct ModeCase {
  const char* name;
  // The data files' modes, as nobody sets them; 0: the file is missing.
  unsigned review, index, title, latest;
  std::optional<unsigned> record_mode;  // the commit record's exact mode, where the case says it
};

void PrintTo(const ModeCase& c, std::ostream* out) {
  *out << c.name;
}

class ModesAtTheCommit : public SharedDirectory, public ::testing::WithParamInterface<ModeCase> {};

// Stopped just after the commit: the temporaries, the commit record and a data file the run
// created have no set-id, sticky or execute bit and are no more open than the files whose
// contents they hold.
TEST_P(ModesAtTheCommit, NoFileIsMoreOpenThanWhatItHolds) {
  const ModeCase& c = GetParam();
  const unsigned modes[] = {c.review, c.index, c.title, c.latest};
  const char* names[] = {"REVIEW.BVX", "INDEX.BVX", "TITLE.BVX", "LATEST.BVX"};
  Files database = rewriting_database();
  for (std::size_t i = 0; i < 4; ++i) {
    if (modes[i] == 0) database.erase(names[i]);
  }
  write_shared(database);
  std::string chmods = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    if (modes[i] != 0) chmods += " && chmod " + octal(modes[i]) + " " + names[i];
  }
  attack(chmods);
  for (std::size_t i = 0; i < 4; ++i) {
    if (modes[i] != 0) {
      ASSERT_EQ(entry(dir().file(names[i]))->mode, modes[i]) << names[i];
    }
  }
  StandInCp stop;
  stop.install(dir().path(), kill_the_run(stop.trouble_file()));

  const RunResult run = run_binary(dir().path(), with_path(stop.path()));

  ASSERT_TRUE(stop.called()) << "cp never ran: " << run.errors;
  ASSERT_EQ(stop.trouble(), "");
  ASSERT_EQ(run.exit_status, kKilled) << run.errors;
  ASSERT_TRUE(lock_free_soon(dir().path()));

  auto mode_of = [&](const char* name) {
    auto found = entry(dir().file(name));
    EXPECT_TRUE(found && found->regular) << name << " is missing or not a regular file";
    return found ? found->mode : 07777u;
  };
  const unsigned review = mode_of("REVIEW.BVX");
  for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
    if (modes[i] == 0) {
      EXPECT_TRUE(within(names[i], mode_of(names[i]), review & 0666));
    }
  }
  EXPECT_TRUE(within("REVIEW.TMP", mode_of("REVIEW.TMP"), review & 0666));
  EXPECT_TRUE(within("INDEX.TMP", mode_of("INDEX.TMP"), mode_of("INDEX.BVX") & 0666));
  EXPECT_TRUE(within("TITLE.TMP", mode_of("TITLE.TMP"), mode_of("TITLE.BVX") & 0666));
  const unsigned latest = c.latest != 0 ? mode_of("LATEST.BVX") : 0666u;
  const unsigned record = mode_of("ZE-DERO.JNL");
  EXPECT_TRUE(within("ZE-DERO.JNL", record, review & latest & 0666));
  if (c.record_mode) {
    EXPECT_EQ(octal(record), octal(*c.record_mode));
  }
  // Nothing else root left has set-id, sticky or execute bits either.
  for (const std::string& name : dir().names()) {
    auto found = entry(dir().file(name));
    if (found && found->owner == 0) {
      EXPECT_TRUE(within(name, found->mode, 0666));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModesAtTheCommit,
    ::testing::Values(ModeCase{"SetIdReviews", 06777, 0664, 0664, 0664, std::nullopt},
                      // A private latest list keeps the record, which holds its entries, private.
                      ModeCase{"PrivateLatestList", 0644, 0644, 0644, 0600, 0600},
                      ModeCase{"ExecutableSetIdAndStickyFiles", 0775, 02750, 01777, 0660,
                               std::nullopt},
                      ModeCase{"CreatedIndexBesideSetUidReviews", 04750, 0, 0640, 0, std::nullopt}),
    [](const ::testing::TestParamInfo<ModeCase>& param_info) {
      return std::string(param_info.param.name);
    });

struct LeftCase {
  const char* name;
  unsigned review;  // REVIEW.BVX's mode, as nobody sets it; INDEX.BVX and LATEST.BVX are missing
  bool fails;       // nobody puts a directory where the commit record goes
};

void PrintTo(const LeftCase& c, std::ostream* out) {
  *out << c.name;
}

class FilesRootLeaves : public SharedDirectory, public ::testing::WithParamInterface<LeftCase> {};

// After a run that failed once its temporaries existed, or one that went through, no file root
// left has set-id, sticky or execute bits, nor is it more open than the reviews: the log, a
// created INDEX.BVX or LATEST.BVX.
TEST_P(FilesRootLeaves, HaveNoSetIdOrExecuteBits) {
  const LeftCase& c = GetParam();
  Files database = rewriting_database();
  database.erase("INDEX.BVX");
  database.erase("LATEST.BVX");
  write_shared(database);
  attack("chmod " + octal(c.review) + " REVIEW.BVX" + (c.fails ? " && mkdir ZE-DERO.JNL" : ""));
  ASSERT_EQ(entry(dir().file("REVIEW.BVX"))->mode, c.review);

  const RunResult run = run_binary(dir().path());

  std::vector<std::string> created = {"INDEX.BVX"};
  if (c.fails) {
    EXPECT_EQ(run.exit_status, 1) << run.errors;
    auto failure = logged_failure(dir());
    ASSERT_TRUE(failure) << run.errors;
    EXPECT_EQ(failure->code, 58) << failure->description;
    created.push_back("ZE-DERO.ERR");
  } else {
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    created.push_back("LATEST.BVX");
  }
  for (const std::string& name : created) {
    auto found = entry(dir().file(name));
    ASSERT_TRUE(found && found->regular) << name << " was not created";
    EXPECT_EQ(found->owner, 0u) << name;
  }
  int checked = 0;
  for (const std::string& name : dir().names()) {
    auto found = entry(dir().file(name));
    if (!found || found->owner != 0) continue;
    EXPECT_TRUE(within(name, found->mode, c.review & 0666));
    ++checked;
  }
  EXPECT_EQ(checked, static_cast<int>(created.size())) << "root left other files";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FilesRootLeaves,
    ::testing::Values(LeftCase{"FailedBesideSetIdReviews", 06777, true},
                      LeftCase{"FailedBesidePrivateSetGidReviews", 02640, true},
                      LeftCase{"CompletedBesideSetIdReviews", 06777, false},
                      LeftCase{"CompletedBesideExecutableReviews", 0750, false}),
    [](const ::testing::TestParamInfo<LeftCase>& param_info) {
      return std::string(param_info.param.name);
    });

struct SwapCase {
  const char* name;
  const char* swapped;  // the name nobody points at root's file just before the first copy
};

void PrintTo(const SwapCase& c, std::ostream* out) {
  *out << c.name;
}

class SwapBeforeTheCopy : public SharedDirectory, public ::testing::WithParamInterface<SwapCase> {};

// Just before the first cp, nobody replaces a name the copy uses by a link to root's private file.
// The copy must still go between the files the run checked: the run either completes with those
// files sorted or stops with code 93 or 94; root's file is never written, and its bytes never
// reach the database.
TEST_P(SwapBeforeTheCopy, CannotRedirectTheCopy) {
  const SwapCase& c = GetParam();
  const Files database = rewriting_database();
  write_shared(database);
  const ExpectedRun expected = expected_run(database);
  ASSERT_TRUE(expected.rewritten);
  const OutsideFile root_file(Bytes(700, 's') + "root's secret\n");
  const std::string swapped = c.swapped;

  // The stand-in's action: nobody keeps a second name for REVIEW.BVX (to see afterwards what the
  // file the run checked holds), then renames a link over the swapped name.
  StandInCp cp;
  const std::string stash = cp.stash();
  const std::string nobody_does = "ln REVIEW.BVX " + quoted(stash + "/reviews") + " && ln -s " +
                                  quoted(root_file.path()) + " " + quoted(stash + "/link") +
                                  " && mv -T " + quoted(stash + "/link") + " " + swapped +
                                  " && touch " + quoted(stash + "/swapped");
  cp.install(dir().path(), as_nobody_prefix() + quoted(nobody_does) +
                               " || echo 'nobody could not swap' > " + quoted(cp.trouble_file()));

  const RunResult run = run_binary(dir().path(), with_path(cp.path()));

  ASSERT_TRUE(cp.called()) << "cp never ran: " << run.errors;
  ASSERT_EQ(cp.trouble(), "");
  ASSERT_TRUE(fs::exists(stash + "/swapped")) << swapped << " was not swapped";

  EXPECT_TRUE(root_file.content() == root_file.original()) << "root's file was written";
  const std::string reviews = stash + "/reviews";  // the REVIEW.BVX the run opened and checked
  const Bytes checked_reviews = read_file(reviews);
  EXPECT_EQ(checked_reviews.find("root's secret"), std::string::npos)
      << "REVIEW.BVX holds root's secret";
  if (entry(dir().file("REVIEW.BVX"))->regular) {
    EXPECT_EQ(dir().read("REVIEW.BVX").find("root's secret"), std::string::npos)
        << "REVIEW.BVX holds root's secret";
  }
  if (run.exit_status == 0) {
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(checked_reviews == expected.new_reviews) << "the checked REVIEW.BVX is not sorted";
    EXPECT_TRUE(dir().read("INDEX.BVX") == expected.new_index);
    EXPECT_TRUE(dir().read("TITLE.BVX") == expected.new_titles);
    EXPECT_TRUE(dir().read("LATEST.BVX") == expected.latest_after);
  } else {
    EXPECT_EQ(run.exit_status, 1) << run.errors;
    auto failure = logged_failure(dir());
    ASSERT_TRUE(failure) << run.errors;
    EXPECT_TRUE(failure->code == 93 || failure->code == 94)
        << "code " << failure->code << ": " << failure->description;
  }
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwapBeforeTheCopy,
                         ::testing::Values(SwapCase{"ReviewsByALinkToRootsFile", "REVIEW.BVX"},
                                           SwapCase{"TemporaryByALinkToRootsSecret", "REVIEW.TMP"}),
                         [](const ::testing::TestParamInfo<SwapCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Who may leave a record: a leftover record or temporary is honoured only when it is the running
// user's or root's. A valid record is no seal of its maker (a CRC-32 anyone can compute).

class LeftoversOfAnother : public SharedDirectory {
 protected:
  // Leaves the record and the temporaries of a run of root's stopped at its first copy, the data
  // files untouched.
  void leave_roots_replacement() const {
    StandInCp stop;
    stop.install(dir().path(), kill_the_run(stop.trouble_file()));
    const RunResult killed = run_binary(dir().path(), with_path(stop.path()));
    ASSERT_TRUE(stop.called()) << killed.errors;
    ASSERT_EQ(stop.trouble(), "");
    ASSERT_EQ(killed.exit_status, kKilled) << killed.errors;
    ASSERT_TRUE(lock_free_soon(dir().path()));
    ASSERT_TRUE(dir().exists("ZE-DERO.JNL"));
  }
};

constexpr const char* kLeftoverNames[] = {"ZE-DERO.JNL", "REVIEW.TMP", "INDEX.TMP", "TITLE.TMP"};

// In a sticky group directory, nobody owns the data files and root the latest list (0644).
// nobody leaves a valid record and temporaries of his own: root's run refuses them, naming
// nobody, and writes nothing; the lister foretells it, and --abandon settles it.
TEST_F(LeftoversOfAnother, ARecordNobodyLeftMakesRootWriteNothing) {
  ASSERT_EQ(::chmod(dir().path().c_str(), 03775), 0);
  const Files database = rewriting_database();
  write_shared(database);
  ASSERT_EQ(::chown(dir().file("LATEST.BVX").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir().file("LATEST.BVX").c_str(), 0644), 0);
  // A valid record: root's own, taken away, then written back by nobody as his.
  ASSERT_NO_FATAL_FAILURE(leave_roots_replacement());
  ScratchDir stash;
  ASSERT_EQ(::chmod(stash.path().c_str(), 0755), 0);
  std::string write_back = "true";
  for (const char* name : kLeftoverNames) {
    ASSERT_EQ(::rename(dir().file(name).c_str(), stash.file(name).c_str()), 0) << name;
    ASSERT_EQ(::chmod(stash.file(name).c_str(), 0644), 0);
    write_back += std::string(" && cat ") + quoted(stash.file(name)) + " > " + name;
  }
  attack(write_back);
  for (const char* name : kLeftoverNames) ASSERT_EQ(entry(dir().file(name))->owner, kNobody);
  const Files before = read_files(dir());

  const RunResult listed = run_program_in(ZE_DERO_LIST_BINARY, {dir().path()}, "/");
  const RunResult run = run_binary(dir().path());

  expect_logged(dir(), run, 94,
                {"ZE-DERO.JNL: owned by nobody (65534), not this user or root", "--abandon"});
  EXPECT_EQ(run.errors.rfind("ze-dero: error 94 at step 845: ", 0), 0u) << run.errors;
  expect_unchanged_but_the_log(dir(), before);
  EXPECT_EQ(octal(entry(dir().file("LATEST.BVX"))->mode), "0644");
  EXPECT_NE(listed.output.find("it fails with code 94 at step 845 and changes no data file: "
                               "ZE-DERO.JNL: owned by nobody (65534)"),
            std::string::npos)
      << listed.output;
  EXPECT_NE(listed.output.find("ze-dero --abandon keeps the data files"), std::string::npos)
      << listed.output;

  const RunResult abandoned = run_program_in(ZE_DERO_BINARY, {"--abandon"}, dir().path());
  EXPECT_EQ(abandoned.exit_status, 0) << abandoned.errors;
  for (const char* name : kLeftoverNames) EXPECT_FALSE(dir().exists(name)) << name;
  Files after = read_files(dir());
  after.erase("ZE-DERO.ERR");
  EXPECT_EQ(differences(after, database), "");
}

// A temporary of nobody's beside root's record, in a directory whose data files are nobody's:
// root's run and the lister both refuse it, naming it and its owner, and nothing is written.
TEST_F(LeftoversOfAnother, ATemporaryNobodyLeftIsRefusedAndForetold) {
  write_shared(rewriting_database());
  ASSERT_NO_FATAL_FAILURE(leave_roots_replacement());
  ScratchDir stash;
  ASSERT_EQ(::chmod(stash.path().c_str(), 0755), 0);
  ASSERT_EQ(::rename(dir().file("INDEX.TMP").c_str(), stash.file("INDEX.TMP").c_str()), 0);
  ASSERT_EQ(::chmod(stash.file("INDEX.TMP").c_str(), 0644), 0);
  attack("cat " + quoted(stash.file("INDEX.TMP")) + " > INDEX.TMP");
  const Files before = read_files(dir());
  const std::string refusal =
      "INDEX.TMP: owned by nobody (65534), not this user or root: run ze-dero as nobody, or use "
      "--abandon; nothing changed";

  const RunResult listed = run_program_in(ZE_DERO_LIST_BINARY, {dir().path()}, "/");
  const RunResult run = run_binary(dir().path());

  EXPECT_EQ(run.errors.rfind("ze-dero: error 94 at step 845: " + refusal, 0), 0u) << run.errors;
  expect_logged(dir(), run, 94, {"INDEX.TMP: owned by nobody (65534)"});
  expect_unchanged_but_the_log(dir(), before);
  EXPECT_NE(
      listed.output.find("it fails with code 94 at step 845 and changes no data file: " + refusal),
      std::string::npos)
      << listed.output;
}

// Root's leftovers are trusted by anyone: nobody, who owns every file, finishes what root's
// stopped run began.
TEST_F(LeftoversOfAnother, RootsAreFinishedByTheUserOfTheFiles) {
  const Files database = rewriting_database();
  write_shared(database);
  const ExpectedRun expected = expected_run(database);
  ASSERT_NO_FATAL_FAILURE(leave_roots_replacement());
  for (const char* name : kLeftoverNames) ASSERT_EQ(entry(dir().file(name))->owner, 0u) << name;
  // The build may lie where nobody cannot reach it (a clone in a private home): a copy nobody
  // may run, outside the database.
  ScratchDir bin;
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  const std::string program = bin.file("ze-dero");
  std::filesystem::copy_file(ZE_DERO_BINARY, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const RunResult reachable = as_nobody(dir().path(), quoted(program) + " --version");
  if (reachable.exit_status != 0) {
    GTEST_SKIP() << "nobody cannot run " << program << ": " << reachable.errors;
  }

  const RunResult run = as_nobody(dir().path(), quoted(program));

  EXPECT_EQ(run.exit_status, 0) << run.errors;
  EXPECT_EQ(run.errors, kFinishedLine);
  EXPECT_EQ(differences(read_files(dir()), expected.files), "");
}

}  // namespace
}  // namespace zedero::testing
