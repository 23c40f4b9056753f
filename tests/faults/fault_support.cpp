#include "tests/faults/fault_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "data/text.h"

namespace zedero::testing {
namespace {

constexpr const char* kLogName = "ZE-DERO.ERR";
constexpr const char* kDataNames[] = {"REVIEW.BVX", "INDEX.BVX", "TITLE.BVX"};
constexpr const char* kTemporaryNames[] = {"REVIEW.TMP", "INDEX.TMP", "TITLE.TMP"};

bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Files without_log(Files files) {
  files.erase(kLogName);
  return files;
}

std::string content_of(const Files& files, const char* name) {
  auto found = find_name(files, name);
  if (!found) return "(missing)";
  return files.at(*found);
}

}  // namespace

long open_descriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

QuietRun run_quietly(const ScratchDir& dir) {
  const long descriptors_before = open_descriptors();
  std::fflush(stdout);
  std::fflush(stderr);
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
  char buffer[4096];
  ssize_t got;
  ::lseek(error_fd, 0, SEEK_SET);
  while ((got = ::read(error_fd, buffer, sizeof buffer)) > 0) {
    run.errors.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(error_fd);
  ::unlink(error_file.c_str());
  run.leaked_descriptors = open_descriptors() - descriptors_before;
  return run;
}

const char* state_name(EndState state) {
  switch (state) {
    case EndState::kComplete:
      return "(a) complete";
    case EndState::kBefore:
      return "(b) failed before the replacement";
    case EndState::kDuring:
      return "(c) failed during the replacement, temporaries kept";
    case EndState::kCompleteLogged:
      return "complete, then a failure logged";
    case EndState::kOutside:
      return "outside every allowed state";
  }
  return "?";
}

std::optional<LogRecord> read_log(const Files& files) {
  auto found = files.find(kLogName);
  if (found == files.end() || found->second.size() < kLogRecordLength) return std::nullopt;
  const Bytes& record = found->second;
  // "Error", a number text, " in line", a number text, padded to 25 bytes.
  std::string message = record.substr(0, kLogMessageWidth);
  if (message.rfind("Error ", 0) != 0) return std::nullopt;
  std::size_t in_line = message.find(" in line ");
  if (in_line == std::string::npos) return std::nullopt;
  LogRecord log;
  log.code = static_cast<int>(data::text_to_number(message.substr(5, in_line - 5)));
  log.step = static_cast<int>(data::text_to_number(message.substr(in_line + 8)));
  if (message != message_field(log.code, log.step)) return std::nullopt;
  log.description = record.substr(kLogMessageWidth, kLogRecordLength - kLogMessageWidth);
  while (!log.description.empty() && log.description.back() == ' ') log.description.pop_back();
  return log;
}

std::vector<std::string> temporaries_in(const Files& files) {
  std::vector<std::string> found;
  for (const auto& [name, content] : files) {
    for (const char* temporary : kTemporaryNames) {
      if (same_ignoring_case(name, temporary)) found.push_back(name);
    }
  }
  return found;
}

Judgement judge(const Files& original, const Files& clean, const Files& after, int exit_status) {
  Judgement judgement;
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
  const bool kept_note = judgement.log->description.rfind(kKeptNote, 0) == 0;
  // No temporary of this run is left; what stood in a temporary's place before it (a leftover,
  // a directory in the way) may stay as it was.
  bool no_temporaries = true;
  for (const std::string& name : temporaries_in(after)) {
    auto earlier = original.find(name);
    if (earlier == original.end() || earlier->second != after.at(name)) no_temporaries = false;
  }
  if (rest == without_log(original) && no_temporaries && !kept_note) {
    judgement.state = EndState::kBefore;
    return judgement;
  }
  if (rest == without_log(clean) && no_temporaries && !kept_note) {
    judgement.state = EndState::kCompleteLogged;
    return judgement;
  }
  if (kept_note) {
    std::string why;
    for (std::size_t i = 0; i < 3; ++i) {
      auto temporary = after.find(kTemporaryNames[i]);
      if (temporary == after.end()) {
        why += std::string(kTemporaryNames[i]) + " missing; ";
      } else if (temporary->second != content_of(clean, kDataNames[i])) {
        why += std::string(kTemporaryNames[i]) + " is not the new " + kDataNames[i] + "; ";
      }
    }
    if (content_of(after, "LATEST.BVX") != content_of(clean, "LATEST.BVX")) {
      why += "LATEST.BVX is not renumbered; ";
    }
    if (why.empty()) {
      judgement.state = EndState::kDuring;
      return judgement;
    }
    judgement.why = "temporaries said to be kept, but " + why;
    return judgement;
  }
  judgement.why = "exit 1, log \"" + judgement.log->description +
                  "\", files unlike the original (" + differences(rest, without_log(original)) +
                  ") and unlike the clean run (" + differences(rest, without_log(clean)) + ")";
  return judgement;
}

}  // namespace zedero::testing
