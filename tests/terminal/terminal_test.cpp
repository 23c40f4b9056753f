// The screen as a person sees it: the real ze-dero in a real terminal emulator (a detached tmux
// session, 80 by 25 and other sizes), held by strace right after it has drawn its opening screen;
// the bytes it writes to a terminal of a given size and type; and its output going to a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/support/shell_quote.h"

extern char** environ;

namespace zedero::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(20);

struct Finished {
  int status = -1;
  std::string output;
};

// Runs `arguments` (looked up in PATH) with no input, stderr to /dev/null, and its output read
// through a pipe.
Finished run_piped(const std::vector<std::string>& arguments) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Finished finished;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    finished.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  if (spawned != 0) return finished;
  finished.status = exit_status_of(wait_for_child(child, "the program"));
  return finished;
}

bool waits_until(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + kDeadline;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string quoted(const std::string& word) {
  return shell_quote(word);
}

std::string record(std::string text, std::size_t length) {
  text.resize(length, ' ');
  return text;
}

// Three reviews out of title order, one of them marked for deletion: a run that rewrites.
void write_unsorted_database(const ScratchDir& dir) {
  dir.write("REVIEW.BVX",
            record("review C", 691) + record("review A", 691) + record("review B", 691));
  dir.write("INDEX.BVX", record("01C", 10) + record("02A", 10) + record("03B", 10));
  dir.write("TITLE.BVX", record("Cedar", 64) + record("Amber", 64) + record(",Birch", 64));
  dir.write("LATEST.BVX", record("latest", 58) + "    1");
}

// A tmux server of its own (never the user's), one detached session (80 by 25 unless asked
// otherwise) and no status line; killed with everything started in it when the test ends.
class Terminal {
 public:
  Terminal()
      : socket_("ze-dero-test-" + std::to_string(::getpid()) + "-" +
                std::to_string(next_number_++)) {
    config_.write("tmux.conf",
                  "set -g default-shell /bin/sh\n"
                  "set -g status off\n"
                  "set -g remain-on-exit off\n");
  }
  ~Terminal() {
    if (pane_pid_ > 0) ::kill(-pane_pid_, SIGKILL);
    tmux({"kill-server"});
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const ScratchDir& workspace() const { return config_; }

  Finished tmux(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"tmux", "-L", socket_, "-f", config_.file("tmux.conf")});
    return run_piped(arguments);
  }

  // Runs `command` with /bin/sh in the session's only pane.
  bool start(const std::string& command, int columns = 80, int rows = 25) {
    if (tmux({"new-session", "-d", "-s", "run", "-x", std::to_string(columns), "-y",
              std::to_string(rows), command})
            .status != 0) {
      return false;
    }
    Finished pid = tmux({"display-message", "-p", "-t", "run", "#{pane_pid}"});
    pane_pid_ = std::atoi(pid.output.c_str());
    return pane_pid_ > 0;
  }

  std::string size() const {
    return tmux({"display-message", "-p", "-t", "run", "#{pane_width}x#{pane_height}"}).output;
  }

  // The rows of the screen, trailing spaces left out.
  std::vector<std::string> screen() const {
    std::string text = tmux({"capture-pane", "-p", "-t", "run"}).output;
    std::vector<std::string> rows;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      rows.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return rows;
  }

  // Lets everything held in the pane go on.
  void resume() const {
    if (pane_pid_ > 0) ::kill(-pane_pid_, SIGCONT);
  }

 private:
  static inline int next_number_ = 0;
  ScratchDir config_;
  std::string socket_;
  int pane_pid_ = -1;
};

std::vector<std::string> blank_screen(int rows = 25) {
  return std::vector<std::string>(static_cast<std::size_t>(rows));
}

// `text` from row `row` and column `column` (both from 1) of `screen`.
void put(std::vector<std::string>& screen, int row, int column, const std::string& text) {
  screen[static_cast<std::size_t>(row - 1)] =
      std::string(static_cast<std::size_t>(column - 1), ' ') + text;
}

std::vector<std::string> opening_screen() {
  std::vector<std::string> rows = blank_screen();
  put(rows, 8, 29, "Brastovelin Sort Program");
  put(rows, 10, 28, "Sorting files, please wait");
  return rows;
}

std::string shown(const std::vector<std::string>& rows) {
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    text += std::to_string(i + 1) + "|" + rows[i] + "\n";
  }
  return text;
}

std::optional<std::string> missing_tools() {
  if (run_piped({"tmux", "-V"}).status != 0) return "tmux is not installed";
  Finished traced = run_piped({"strace", "-qq", "-o", "/dev/null", "true"});
  if (traced.status == -1 || traced.status == 127) return "strace is not installed";
  if (traced.status != 0) return "strace cannot trace here (ptrace not permitted)";
  return std::nullopt;
}

struct ScreenCase {
  const char* name;
  void (*setup)(const ScratchDir&);
  int exit_status;
  // What standard error, the same terminal, shows on the cleared screen: a failure's one line.
  const char* error_line = "";
};

// The screen after `text` is written from the top left of a clear one, 80 columns a row.
std::vector<std::string> screen_showing(const std::string& text) {
  std::vector<std::string> rows = blank_screen();
  for (std::size_t at = 0, row = 0; at < text.size() && row < rows.size(); at += 80, ++row) {
    std::string part = text.substr(at, 80);
    while (!part.empty() && part.back() == ' ') part.pop_back();
    rows[row] = part;
  }
  return rows;
}

void PrintTo(const ScreenCase& c, std::ostream* os) {
  *os << c.name;
}

std::string case_name(const ::testing::TestParamInfo<ScreenCase>& param_info) {
  return param_info.param.name;
}

void write_nothing(const ScratchDir&) {}

// Fails at step 851, after the screen is drawn and the review file is open.
void write_database_with_index_directory(const ScratchDir& dir) {
  write_unsorted_database(dir);
  std::filesystem::remove(dir.file("INDEX.BVX"));
  std::filesystem::create_directory(dir.file("INDEX.BVX"));
}

// Runs ze-dero on `database` in a fresh `columns` by `rows` terminal, its environment changed by
// `environment` (arguments of env(1)). The run stops (SIGSTOP from strace) when it first reads
// the directory, in step 0, after the screen is drawn and the directory locked and before
// anything is read; the screen is checked there against `opening`, and again against `last` after
// the run has ended with `exit_status`.
void expect_screens(const ScratchDir& database, int columns, int rows,
                    const std::string& environment, const std::vector<std::string>& opening,
                    int exit_status, const std::vector<std::string>& last) {
  Terminal terminal;
  const std::string status_file = terminal.workspace().file("status");
  // Leak checking cannot work under ptrace; without this a sanitized build would fail here.
  const std::string command =
      "cd " + quoted(database.path()) + " && env " + environment +
      " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -qq -o /dev/null"
      " -e trace=getdents64 -e inject=getdents64:signal=SIGSTOP:when=1 " +
      quoted(ZE_DERO_BINARY) + "; echo $? > " + quoted(status_file) + "; exec sleep 600";
  ASSERT_TRUE(terminal.start(command, columns, rows));
  ASSERT_EQ(terminal.size(), std::to_string(columns) + "x" + std::to_string(rows) + "\n");

  // The second line is the last thing drawn, and nothing is drawn while the run is held.
  bool drawn = waits_until([&] {
    for (const std::string& row : terminal.screen()) {
      if (row.find("Sorting files, please wait") != std::string::npos) return true;
    }
    return false;
  });
  ASSERT_TRUE(drawn) << shown(terminal.screen());
  EXPECT_EQ(terminal.screen(), opening) << shown(terminal.screen());
  EXPECT_FALSE(terminal.workspace().exists("status")) << "the run was not held";

  // The screen can be drawn a moment before the stop at the directory's read comes: the run is
  // let go again until it ends, or a stop that came after the first SIGCONT would hold it.
  ASSERT_TRUE(waits_until([&] {
    terminal.resume();
    return terminal.workspace().exists("status") &&
           terminal.workspace().read("status").ends_with("\n");
  })) << "the run did not end";
  EXPECT_EQ(terminal.workspace().read("status"), std::to_string(exit_status) + "\n");
  bool cleared = waits_until([&] { return terminal.screen() == last; });
  EXPECT_TRUE(cleared) << shown(terminal.screen());
}

class HeldScreen : public ::testing::TestWithParam<ScreenCase> {};

// On the 80 by 25 terminal tmux makes, with the terminal type it sets: the two lines alone, and
// at the end a screen clear but for a failure's line on standard error.
TEST_P(HeldScreen, ShowsTheTwoLinesAloneAndLeavesTheScreenEmpty) {
  if (auto reason = missing_tools()) GTEST_SKIP() << *reason;
  ScratchDir database;
  GetParam().setup(database);
  expect_screens(database, 80, 25, "", opening_screen(), GetParam().exit_status,
                 screen_showing(GetParam().error_line));
}

INSTANTIATE_TEST_SUITE_P(Runs, HeldScreen,
                         ::testing::Values(ScreenCase{"Rewrite", write_unsorted_database, 0},
                                           ScreenCase{"NoDatabase", write_nothing, 0},
                                           ScreenCase{"FailureIndexIsADirectory",
                                                      write_database_with_index_directory, 1,
                                                      "ze-dero: error 75 at step 851: open "
                                                      "INDEX.BVX: not a regular file (a "
                                                      "directory) (see ZE-DERO.ERR)"}),
                         case_name);

struct SizeCase {
  const char* name;
  int columns;
  int rows;
  const char* environment;  // for env(1)
  bool drawn;               // centred and cleared; else written as plain lines
  int first_row = 0;        // where a drawn screen has its first line
  int first_column = 0;
  int second_column = 0;  // the second line is two rows below the first
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

class TerminalSize : public ::testing::TestWithParam<SizeCase> {};

// Centred in the terminal's own size. A terminal that cannot place the cursor gets the two lines
// as a pipe does, where they stay.
TEST_P(TerminalSize, CentresTheLinesOrWritesThemPlainly) {
  if (auto reason = missing_tools()) GTEST_SKIP() << *reason;
  const SizeCase& param = GetParam();
  ScratchDir database;
  write_unsorted_database(database);
  std::vector<std::string> opening = blank_screen(param.rows);
  std::vector<std::string> last = blank_screen(param.rows);
  if (param.drawn) {
    put(opening, param.first_row, param.first_column, "Brastovelin Sort Program");
    put(opening, param.first_row + 2, param.second_column, "Sorting files, please wait");
  } else {
    put(opening, 1, 1, "Brastovelin Sort Program");
    put(opening, 2, 1, "Sorting files, please wait");
    last = opening;
  }
  expect_screens(database, param.columns, param.rows, param.environment, opening, 0, last);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, TerminalSize,
    ::testing::Values(SizeCase{"Xterm80x25", 80, 25, "TERM=xterm-256color", true, 8, 29, 28},
                      SizeCase{"Screen120x40", 120, 40, "TERM=screen", true, 16, 49, 48},
                      SizeCase{"Dumb80x25", 80, 25, "TERM=dumb", false},
                      SizeCase{"Unset80x25", 80, 25, "-u TERM", false}),
    [](const ::testing::TestParamInfo<SizeCase>& param_info) { return param_info.param.name; });

// A terminal of its own, a pseudo-terminal, given a size (or none) and without output processing,
// so that what reaches it is exactly what the program wrote.
class PseudoTerminal {
 public:
  PseudoTerminal(int rows, int columns) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    termios settings{};
    if (slave_ < 0 || ::tcgetattr(slave_, &settings) != 0) return;
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (::tcsetattr(slave_, TCSANOW, &settings) != 0) return;
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    ready_ = ::ioctl(slave_, TIOCSWINSZ, &size) == 0;
  }
  ~PseudoTerminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ready() const { return ready_; }
  int slave() const { return slave_; }

  // Everything written to it, once every writer has let go of it.
  std::string written() {
    ::close(slave_);
    slave_ = -1;
    std::string text;
    char buffer[4096];
    ssize_t got;
    // Once the last writer is gone, the master reads what is left, then fails with EIO.
    while ((got = ::read(master_, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
      if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  bool ready_ = false;
};

struct BytesCase {
  const char* name;
  const char* term;  // nullptr: unset
  int rows;          // 0 by 0: a terminal that reports no size
  int columns;
  const char* written;
};

void PrintTo(const BytesCase& c, std::ostream* os) {
  *os << c.name;
}

class TerminalBytes : public ::testing::TestWithParam<BytesCase> {};

// A run on an empty directory with standard output on a terminal: what it writes there.
TEST_P(TerminalBytes, AreTheScreenForItsSizeAndType) {
  const BytesCase& param = GetParam();
  PseudoTerminal terminal(param.rows, param.columns);
  ASSERT_TRUE(terminal.ready()) << "cannot make a pseudo-terminal: " << std::strerror(errno);
  ScratchDir empty;
  const RunResult result = run_program_in(ZE_DERO_BINARY, {}, empty.path(), [&] {
    if (::dup2(terminal.slave(), 1) != 1) ::_exit(125);
    if (param.term != nullptr) {
      ::setenv("TERM", param.term, 1);
    } else {
      ::unsetenv("TERM");
    }
  });
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(terminal.written(), param.written);
  EXPECT_TRUE(empty.names().empty());
}

constexpr char kPlainLines[] = "Brastovelin Sort Program\nSorting files, please wait\n";

INSTANTIATE_TEST_SUITE_P(
    Terminals, TerminalBytes,
    ::testing::Values(BytesCase{"Size80x25", "xterm", 25, 80,
                                "\x1b[H\x1b[2J\x1b[8;29HBrastovelin Sort Program\r\n"
                                "\x1b[10;28HSorting files, please wait\r\n\x1b[H\x1b[2J"},
                      // No size reported: 80 by 25.
                      BytesCase{"SizeUnknown", "xterm", 0, 0,
                                "\x1b[H\x1b[2J\x1b[8;29HBrastovelin Sort Program\r\n"
                                "\x1b[10;28HSorting files, please wait\r\n\x1b[H\x1b[2J"},
                      BytesCase{"Size120x40", "rxvt-unicode", 40, 120,
                                "\x1b[H\x1b[2J\x1b[16;49HBrastovelin Sort Program\r\n"
                                "\x1b[18;48HSorting files, please wait\r\n\x1b[H\x1b[2J"},
                      BytesCase{"Size81x24", "linux", 24, 81,
                                "\x1b[H\x1b[2J\x1b[8;29HBrastovelin Sort Program\r\n"
                                "\x1b[10;28HSorting files, please wait\r\n\x1b[H\x1b[2J"},
                      // Smaller than the lines: from the first row and column.
                      BytesCase{"Size20x5", "tmux-256color", 5, 20,
                                "\x1b[H\x1b[2J\x1b[1;1HBrastovelin Sort Program\r\n"
                                "\x1b[3;1HSorting files, please wait\r\n\x1b[H\x1b[2J"},
                      BytesCase{"TermUnset", nullptr, 25, 80, kPlainLines},
                      BytesCase{"TermEmpty", "", 25, 80, kPlainLines},
                      BytesCase{"TermDumb", "dumb", 25, 80, kPlainLines},
                      // Cursor addressing of its own, not ANSI's.
                      BytesCase{"TermUnknown", "vt52", 25, 80, kPlainLines}),
    [](const ::testing::TestParamInfo<BytesCase>& param_info) { return param_info.param.name; });

class PipedOutput : public ::testing::TestWithParam<ScreenCase> {};

// Not a terminal: the two lines as plain text, and no escape byte at all, also after a failure.
TEST_P(PipedOutput, IsPlainLinesWithoutEscapes) {
  ScratchDir database;
  GetParam().setup(database);
  const std::string command =
      "cd " + quoted(database.path()) + " && exec " + quoted(ZE_DERO_BINARY);
  Finished run = run_piped({"/bin/sh", "-c", command});
  EXPECT_EQ(run.status, GetParam().exit_status);
  EXPECT_EQ(run.output.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.output, "Brastovelin Sort Program\nSorting files, please wait\n");
}

INSTANTIATE_TEST_SUITE_P(Runs, PipedOutput,
                         ::testing::Values(ScreenCase{"Rewrite", write_unsorted_database, 0},
                                           ScreenCase{"FailureIndexIsADirectory",
                                                      write_database_with_index_directory, 1}),
                         case_name);

// --finish and --abandon sort nothing: their second line says what was asked, also when there
// turns out to be nothing to settle.
TEST(PipedSettlement, SaysWhatWasAskedNotSorting) {
  const std::pair<const char*, const char*> cases[] = {
      {"--finish", "Finishing the interrupted replacement, please wait"},
      {"--abandon", "Abandoning the interrupted replacement, please wait"}};
  for (const auto& [option, line] : cases) {
    ScratchDir database;
    write_unsorted_database(database);
    const std::string command =
        "cd " + quoted(database.path()) + " && exec " + quoted(ZE_DERO_BINARY) + " " + option;
    Finished run = run_piped({"/bin/sh", "-c", command});
    EXPECT_EQ(run.status, 1) << option;
    EXPECT_EQ(run.output, std::string("Brastovelin Sort Program\n") + line + "\n") << option;
  }
}

}  // namespace
}  // namespace zedero::testing
