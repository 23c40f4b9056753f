// The screen as a person sees it: the real ze-dero in a real terminal emulator (a detached tmux
// session of 80 by 25), held by strace right after it has drawn its opening screen, and with its
// output going to a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell_quote.h"
#include "tests/support/scratch.h"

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
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
  return platform::shell_quote(word);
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

// A tmux server of its own (never the user's), one detached session of 80 by 25 and no status
// line; killed with everything started in it when the test ends.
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
  bool start(const std::string& command) {
    if (tmux({"new-session", "-d", "-s", "run", "-x", "80", "-y", "25", command}).status != 0) {
      return false;
    }
    Finished pid = tmux({"display-message", "-p", "-t", "run", "#{pane_pid}"});
    pane_pid_ = std::atoi(pid.output.c_str());
    return pane_pid_ > 0;
  }

  std::string size() const {
    return tmux({"display-message", "-p", "-t", "run", "#{pane_width}x#{pane_height}"}).output;
  }

  // The 25 rows of the screen, trailing spaces left out.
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

std::vector<std::string> blank_screen() {
  return std::vector<std::string>(25);
}

std::vector<std::string> opening_screen() {
  std::vector<std::string> rows = blank_screen();
  rows[7] = std::string(28, ' ') + "Brastovelin Sort Program";    // row 8, from column 29
  rows[9] = std::string(27, ' ') + "Sorting files, please wait";  // row 10, from column 28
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

class HeldScreen : public ::testing::TestWithParam<ScreenCase> {};

// The run stops (SIGSTOP from strace) when it first reads the directory, in step 0, after the
// screen is drawn and the directory locked and before anything is read; the screen is read there
// and again after the run has ended, when it is clear but for a failure's line on standard error.
TEST_P(HeldScreen, ShowsTheTwoLinesAloneAndLeavesTheScreenEmpty) {
  if (auto reason = missing_tools()) GTEST_SKIP() << *reason;
  ScratchDir database;
  GetParam().setup(database);
  Terminal terminal;
  const std::string status_file = terminal.workspace().file("status");
  // Leak checking cannot work under ptrace; without this a sanitized build would fail here.
  const std::string command =
      "cd " + quoted(database.path()) +
      " && ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -qq -o /dev/null"
      " -e trace=getdents64 -e inject=getdents64:signal=SIGSTOP:when=1 " +
      quoted(ZE_DERO_BINARY) + "; echo $? > " + quoted(status_file) + "; exec sleep 600";
  ASSERT_TRUE(terminal.start(command));
  ASSERT_EQ(terminal.size(), "80x25\n");

  // The second line is the last thing drawn, and nothing is drawn while the run is held.
  bool drawn = waits_until([&] {
    auto rows = terminal.screen();
    return rows.size() > 9 && rows[9].find("Sorting files, please wait") != std::string::npos;
  });
  ASSERT_TRUE(drawn) << shown(terminal.screen());
  EXPECT_EQ(terminal.screen(), opening_screen()) << shown(terminal.screen());
  EXPECT_FALSE(terminal.workspace().exists("status")) << "the run was not held";

  terminal.resume();
  ASSERT_TRUE(waits_until([&] {
    return terminal.workspace().exists("status") &&
           terminal.workspace().read("status").ends_with("\n");
  })) << "the run did not end";
  EXPECT_EQ(terminal.workspace().read("status"), std::to_string(GetParam().exit_status) + "\n");
  const std::vector<std::string> last = screen_showing(GetParam().error_line);
  bool cleared = waits_until([&] { return terminal.screen() == last; });
  EXPECT_TRUE(cleared) << shown(terminal.screen());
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

}  // namespace
}  // namespace zedero::testing
