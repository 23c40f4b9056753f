/*
 * Runs the program on a scratch directory with its output captured, then works out from the exit
 * status, the log and the files left behind which allowed end state the run reached. A directory
 * is handled as a map from name to content and compared with two others: the original files and
 * those a clean run leaves. Where a replacement was committed but not finished, the verdict rests
 * on a further run in the same directory, so judging can itself change what is on disk. Tracing
 * makes a run without faults and ties recorded effects to the call they followed, so that a test
 * can pick a call by number.
 */
#include "tests/faults/fault_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "data/text.h"
#include "tests/platform/fault_injector.h"

namespace zedero::testing {
namespace {

constexpr const char* kLogName = "ZE-DERO.ERR";
constexpr const char* kDataNames[] = {"REVIEW.BVX", "INDEX.BVX", "TITLE.BVX"};
// Paired by index with kDataNames: temporary i is checked against the new content of data file i,
// so both lists have to keep the same order.
constexpr const char* kTemporaryNames[] = {"REVIEW.TMP", "INDEX.TMP", "TITLE.TMP"};
constexpr const char* kRecordName = "ZE-DERO.JNL";

bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::toupper is undefined for negative values other than EOF, and a plain char above 127 may
    // be negative, hence the casts.
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// An absent file yields the text "(missing)", so absence compares like content: two absent files
// are equal, and an absent one differs from one that is there.
std::string content_of(const Files& files, const char* name) {
  auto found = find_name(files, name);
  if (!found) return "(missing)";
  return files.at(*found);
}

}  // namespace

// Windows has its own form of these, in quiet_run_windows.cpp.
#ifndef _WIN32
ShareServer::ShareServer(const ScratchDir& dir) : dir_(dir), seen_(read_files(dir)) {}

// Gives a changed file a fresh modification time two calls after the change was noticed. A change
// seen at call 5 is due at call 7; if the content differs again at call 6, the entry moves to 8.
// The constructor's snapshot keeps files that were there from the start from counting as changed.
void ShareServer::at_call() {
  ++calls_;
  for (auto due = due_.begin(); due != due_.end();) {
    if (due->second > calls_) {
      ++due;
      continue;
    }
    // The first element is the access time, left as it is; the second is the modification time,
    // set to the present.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    // Gone since (a temporary removed): nothing to set.
    if (::utimensat(AT_FDCWD, dir_.file(due->first).c_str(), times, 0) == 0) ++retimed_;
    // The entry goes whether or not the time could be set. erase returns the next entry, so the
    // loop header does not advance.
    due = due_.erase(due);
  }
  const Files now = read_files(dir_);
  for (const auto& [name, content] : now) {
    auto before = seen_.find(name);
    if (before == seen_.end() || before->second != content) due_[name] = calls_ + 2;
  }
  seen_ = now;
}

// The iterator's own descriptor is counted too. That adds the same one to each count, so only the
// difference between two counts means anything.
long open_descriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

QuietRun run_quietly(const ScratchDir& dir) {
  const long descriptors_before = open_descriptors();
  // Text still buffered from before the run has to leave while descriptors 1 and 2 point at the
  // real outputs; flushed later, it would end up in /dev/null or among the run's errors.
  std::fflush(stdout);
  std::fflush(stderr);
  // Placed beside the scratch directory, not in it, so that it cannot show up among the files
  // being judged. mkstemp writes the final name over the X's in this string.
  std::string error_file = dir.path() + "/../ze-dero-errors-XXXXXX";
  int error_fd = ::mkstemp(error_file.data());
  int null_fd = ::open("/dev/null", O_WRONLY);
  if (error_fd < 0 || null_fd < 0) throw std::runtime_error("cannot redirect the run's output");
  int saved_out = ::dup(1);
  int saved_err = ::dup(2);
  ::dup2(null_fd, 1);
  ::dup2(error_fd, 2);
  QuietRun run;
  run.exit_status = run_in_process(dir.path());
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(null_fd);
  // Descriptor 2 was a duplicate of error_fd and shared its file offset, which now stands after
  // the last byte written; it has to go back to 0 before reading.
  char buffer[4096];
  ssize_t got;
  ::lseek(error_fd, 0, SEEK_SET);
  while ((got = ::read(error_fd, buffer, sizeof buffer)) > 0) {
    run.errors.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(error_fd);
  ::unlink(error_file.c_str());
  // Counted once every descriptor opened here is closed again, so the difference is the run's own:
  // 0 if it closed what it opened, 2 if it left two open.
  run.leaked_descriptors = open_descriptors() - descriptors_before;
  return run;
}
#endif

const char* state_name(EndState state) {
  switch (state) {
    case EndState::kComplete:
      return "complete";
    case EndState::kBefore:
      return "failed before the commit, nothing changed";
    case EndState::kCommittedUnfinished:
      return "committed, unfinished";
    case EndState::kCompleteLogged:
      return "complete, then a failure logged";
    case EndState::kOutside:
      return "outside every allowed state";
  }
  return "?";
}

// Names come back as the directory spells them, so a "review.tmp" is found and reported in lower
// case.
std::vector<std::string> temporaries_in(const Files& files) {
  std::vector<std::string> found;
  for (const auto& [name, content] : files) {
    for (const char* temporary : kTemporaryNames) {
      if (same_ignoring_case(name, temporary)) found.push_back(name);
    }
  }
  return found;
}

namespace {

bool is_temporary_or_record(const std::string& name) {
  for (const char* temporary : kTemporaryNames) {
    if (same_ignoring_case(name, temporary)) return true;
  }
  return same_ignoring_case(name, kRecordName);
}

// Recognises the texts that stand in for content where an entry is not a regular file. Such an
// entry gets none of the leeway given to temporaries and the record.
bool is_non_file(const Bytes& content) {
  return content == "(not a file)" || content.rfind("-> ", 0) == 0;
}

// What `rest` (the directory less the log) has that the original did not, or lacks that it had.
// Stale temporaries and a record cut short, regular files that a run removes, may be gone.
std::string unlike_before(const Files& original, const Files& rest) {
  const Files earlier = without_log(original);
  std::string why;
  for (const auto& [name, content] : rest) {
    auto found = earlier.find(name);
    if (found == earlier.end()) {
      why += "unexpected " + name + "; ";
    } else if (found->second != content) {
      why += name + " changed; ";
    }
  }
  for (const auto& [name, content] : earlier) {
    if (rest.count(name)) continue;
    // A stale REVIEW.TMP with ordinary content may vanish, but a directory or link under that name
    // must still be there.
    if (!is_temporary_or_record(name) || is_non_file(content)) why += "missing " + name + "; ";
  }
  return why;
}

// A replacement committed and not finished: what must be on disk for the next run to finish it.
std::string unlike_committed(const Files& original, const Files& clean, const Files& rest) {
  std::string why;
  if (!find_name(rest, kRecordName)) why += "no commit record; ";
  // What the data files hold is for the next run to judge: a copy cut short or come out wrong
  // is finished all the same.
  bool all_replaced = true;
  for (const char* name : kDataNames) {
    if (content_of(rest, name) != content_of(clean, name)) all_replaced = false;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    auto temporary = find_name(rest, kTemporaryNames[i]);
    if (!temporary) {
      // Only the cleaning up, once every data file is replaced, removes them.
      if (!all_replaced) why += std::string(kTemporaryNames[i]) + " missing; ";
    } else if (rest.at(*temporary) != content_of(clean, kDataNames[i])) {
      why += *temporary + " is not the new " + kDataNames[i] + "; ";
    }
  }
  // Written in one write, the latest list is old, renumbered, or, cut short, the one over the
  // start of the other: each byte old or new.
  const std::string latest = content_of(rest, "LATEST.BVX");
  const std::string old_latest = content_of(original, "LATEST.BVX");
  const std::string new_latest = content_of(clean, "LATEST.BVX");
  // With no latest list anywhere, all three texts are "(missing)" and the check passes.
  bool latest_between = latest.size() >= std::min(old_latest.size(), new_latest.size()) &&
                        latest.size() <= std::max(old_latest.size(), new_latest.size());
  // Each byte is held against the same position in both lists. With old "  12" and new "   7", a
  // mix "   2" passes, its third byte new and its last old, while "  13" fails because 3 is in
  // neither at that place.
  for (std::size_t i = 0; latest_between && i < latest.size(); ++i) {
    latest_between = (i < old_latest.size() && latest[i] == old_latest[i]) ||
                     (i < new_latest.size() && latest[i] == new_latest[i]);
  }
  if (!latest_between) why += "LATEST.BVX is neither old, renumbered, nor in between; ";
  // Nothing else is touched.
  Files others = rest;
  Files earlier = without_log(original);
  for (Files* files : {&others, &earlier}) {
    for (auto it = files->begin(); it != files->end();) {
      // Entries already checked above are struck from both maps, so that what remains must match
      // exactly. A directory or link under a temporary's name is not struck, and so must be
      // unchanged.
      bool ours = is_temporary_or_record(it->first) && !is_non_file(it->second);
      for (const char* name : kDataNames) ours = ours || same_ignoring_case(it->first, name);
      ours = ours || same_ignoring_case(it->first, "LATEST.BVX");
      it = ours ? files->erase(it) : std::next(it);
    }
  }
  if (others != earlier) why += "other entries changed: " + differences(others, earlier) + "; ";
  return why;
}

struct FollowUpRun {
  int exit_status = -1;
  std::string errors;
};

// The in-process run shares the fault injector with the run being judged, so the plan is cleared
// first; otherwise a fault meant for the first run could strike this one.
FollowUpRun plain_run(const ScratchDir& dir, FollowUp follow_up) {
  if (follow_up == FollowUp::kBinary) {
    RunResult result = run_binary(dir.path());
    return {result.exit_status, result.errors};
  }
  clear_fault_plan();
  QuietRun run = run_quietly(dir);
  return {run.exit_status, run.errors};
}

}  // namespace

// Sorts a run into an end state by its exit status first, then its log, then its files. `after`
// and `log` are taken before any follow-up run and keep describing the judged run, though the
// directory may have moved on. A return that only fills `why` leaves `state` at its initial value.
Judgement judge(const Files& original, const Files& clean, const ScratchDir& dir, int exit_status,
                FollowUp follow_up) {
  Judgement judgement;
  judgement.after = read_files(dir);
  const Files& after = judgement.after;
  judgement.log = read_log(after);
  const Files rest = without_log(after);
  if (exit_status == 0) {
    if (after == clean) {
      judgement.state = EndState::kComplete;
    } else {
      judgement.why = "exit 0 with files unlike the clean run's: " + differences(after, clean);
    }
    return judgement;
  }
  if (exit_status != 1) {
    judgement.why = "exit status " + std::to_string(exit_status);
    return judgement;
  }
  if (!judgement.log) {
    judgement.why = "exit 1 without a readable error log";
    return judgement;
  }
  const bool unfinished = judgement.log->description.rfind(kUnfinishedNote, 0) == 0;
  const std::string not_before = unlike_before(original, rest);
  // Tested before the comparison with the clean run: when there was nothing to replace, original
  // and clean files are the same, and a failure without the note then counts as kBefore.
  if (not_before.empty() && !unfinished) {
    judgement.state = EndState::kBefore;
    return judgement;
  }
  // The note is not looked at here: a run that failed after its last change has nothing left to
  // finish, whatever its log says.
  if (rest == without_log(clean)) {
    judgement.state = EndState::kCompleteLogged;
    return judgement;
  }
  if (!unfinished) {
    judgement.why = "exit 1, log \"" + judgement.log->description +
                    "\", files unlike the original (" + not_before +
                    ") and unlike the clean run (" + differences(rest, without_log(clean)) + ")";
    return judgement;
  }
  if (std::string why = unlike_committed(original, clean, rest); !why.empty()) {
    judgement.why = "the log says to run again, but " + why;
    return judgement;
  }
  // The next plain run must finish it, and leave nothing but the clean run's files and the log.
  const FollowUpRun next = plain_run(dir, follow_up);
  const Files finished = read_files(dir);
  std::string why;
  if (next.exit_status != 0) why += "exit " + std::to_string(next.exit_status) + "; ";
  if (next.errors != kFinishedLine) why += "standard error \"" + next.errors + "\"; ";
  if (without_log(finished) != without_log(clean)) {
    why +=
        "files unlike the clean run's: " + differences(without_log(finished), without_log(clean));
  }
  // The finishing run must leave the earlier failure's record as it stands, byte for byte.
  if (content_of(finished, kLogName) != content_of(after, kLogName)) why += "the log changed; ";
  if (!why.empty()) {
    judgement.why = "committed, but the run that finishes it went wrong: " + why;
    return judgement;
  }
  judgement.state = EndState::kCommittedUnfinished;
  return judgement;
}

// Checks only that the next run can put things right, whatever way the last one ended; neither its
// exit status nor its log is asked for. Returns an empty string when all is well. The next run
// works in `dir` itself, so the state to be judged is read before it starts.
std::string not_recoverable(const Files& original, const Files& clean, const ScratchDir& dir) {
  const Files after = read_files(dir);
  std::string why;
  bool data_changed = false;
  for (const char* name : {"REVIEW.BVX", "INDEX.BVX", "TITLE.BVX", "LATEST.BVX"}) {
    if (content_of(after, name) != content_of(original, name)) data_changed = true;
  }
  const bool committed = find_name(after, kRecordName).has_value();
  // Changed data without a record is accepted only if everything but the log already matches the
  // clean run, as when the record was removed at the very end.
  if (data_changed && !committed && without_log(after) != without_log(clean)) {
    why += "data files changed with no commit record to finish them: " +
           differences(without_log(after), without_log(clean)) + "; ";
  }
  const FollowUpRun next = plain_run(dir, FollowUp::kInProcess);
  const Files finished = read_files(dir);
  if (next.exit_status != 0) why += "the next run exits " + std::to_string(next.exit_status) + "; ";
  // The finished line is demanded only if data had changed under a record. A record beside
  // untouched data may be dealt with in another way, as long as the files come out like the clean
  // run's.
  if (data_changed && committed && next.errors != kFinishedLine) {
    why += "the next run says \"" + next.errors + "\", not that it finished the replacement; ";
  }
  if (without_log(finished) != without_log(clean)) {
    why += "after the next run: " + differences(without_log(finished), without_log(clean));
  }
  return why;
}

std::vector<TracedCall> traced_run_in(const ScratchDir& dir) {
  std::vector<TracedCall> calls;
  // The hook runs before each call: what was recorded by then belongs to the call before it.
  auto take_effects = [&] {
    std::vector<RecordedEffect> done = stop_recording_effects();
    if (calls.empty()) return;
    for (RecordedEffect& effect : done) calls.back().effects.push_back(std::move(effect));
  };
  clear_fault_plan();
  set_call_hook([&](platform::Call call, long number) {
    take_effects();
    calls.push_back({number, call, {}});
    start_recording_effects();
  });
  // Started before the run so that the first hook has a recording to stop; what that one holds
  // precedes every call and is dropped.
  start_recording_effects();
  QuietRun run = run_quietly(dir);
  // No further hook follows the last call, so its effects are collected here.
  take_effects();
  // The hook's list must be as long as the injector's own, or the call numbers taken from it could
  // not be relied on to place a fault.
  if (run.exit_status != 0 || calls.size() != recorded_calls().size()) {
    throw std::runtime_error("the run to trace failed: " + run.errors);
  }
  clear_fault_plan();
  return calls;
}

// Works in a directory of its own that goes when the function returns, so the caller's directory
// is untouched and only the calls survive.
std::vector<TracedCall> traced_clean_run(const Files& original) {
  ScratchDir dir;
  write_files(dir, original);
  return traced_run_in(dir);
}

// Returns an empty string if `errors` is the single line reporting the logged failure. More text
// may stand between the logged description and the closing note, so the log may hold just the
// beginning of what was printed.
std::string unlike_failure_line(const std::string& errors, const LogRecord& log) {
  const std::string start = "ze-dero: error " + std::to_string(log.code) + " at step " +
                            std::to_string(log.step) + ": " + log.description;
  const std::string end = " (see ZE-DERO.ERR)\n";
  // The first line feed must be the last byte. For empty output both sides wrap to the same
  // largest value and this holds, but the test of the start then rejects it.
  const bool one_line = errors.find('\n') == errors.size() - 1;
  // The length test keeps start and end from sharing bytes, as they could if the description
  // itself ended in the closing note's words.
  if (errors.rfind(start, 0) == 0 && errors.ends_with(end) && one_line &&
      errors.size() >= start.size() + end.size()) {
    return "";
  }
  return "standard error \"" + errors + "\" is not the line of the logged failure \"" + start +
         "...\"";
}

}  // namespace zedero::testing
