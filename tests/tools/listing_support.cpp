/*
 * Runs the real binaries on scratch directories and turns the text they print back into values a
 * test can compare. The launch helpers go through run, which adds an output redirection and a
 * child hook to run_program_in. The parsers look for fixed phrases in the listing, so a change in
 * its wording must be matched here. A forecast read from a listing has to be taken before ze-dero
 * runs, and the numbers on disk after it.
 */
#include "tests/tools/listing_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace zedero::testing {
namespace {

namespace fs = std::filesystem;

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              const std::string& directory, const char* output_path,
              const std::function<void()>& in_child) {
  return run_program_in(program, arguments, directory, [&] {
    // The path is opened without O_CREAT, so it must already exist, as /dev/null and /dev/full do.
    // This comes before the hook, which therefore sees the final standard output.
    if (output_path != nullptr) ::dup2(::open(output_path, O_WRONLY), 1);
    if (in_child) in_child();
  });
}

RunResult list(const ScratchDir& dir) {
  return run(ZE_DERO_LIST_BINARY, {dir.path()}, "/");
}

RunResult run_with_path_first(const ScratchDir& dir, const std::string& fake_bin) {
  const char* path = std::getenv("PATH");
  // env sets PATH for the program it starts, so the test process keeps its own.
  return run("/usr/bin/env",
             {"PATH=" + fake_bin + ":" + (path ? path : "/usr/bin:/bin"), ZE_DERO_BINARY},
             dir.path());
}

void write_fake_cp(const ScratchDir& bin, const std::string& script) {
  bin.write("cp", std::string("#!/bin/sh\n") + testing::kCpArgumentsAsNames + script + "\n");
  fs::permissions(bin.file("cp"), fs::perms(0755));
}

void write_database(const ScratchDir& dir, const Database& database) {
  Files files = file_set(database.titles);
  if (!database.latest.empty()) {
    // Indexing creates the entry if the set has none; with no numbers given, this adds no latest
    // list.
    Bytes& latest = files["LATEST.BVX"];
    for (const std::string& number : database.latest) latest += latest_entry(number);
  }
  write_files(dir, files);
}

std::string line_after(const std::string& text, const std::string& start) {
  // The leading newline ties the match to a line start, so the very first line of the text is
  // never found.
  std::size_t at = text.find("\n" + start);
  if (at == std::string::npos) return "(no line starting with " + start + ")";
  at += 1 + start.size();
  // On a last line without a newline, npos minus at is still a huge count, which substr cuts to
  // what remains.
  return text.substr(at, text.find('\n', at) - at);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<long> foreseen_latest(const std::string& listing) {
  std::vector<long> numbers;
  const std::string header = "\n  entry  review  after run  title\n";
  std::size_t at = listing.find(header);
  if (at == std::string::npos) return numbers;
  std::istringstream rows(listing.substr(at + header.size()));
  std::string row;
  while (std::getline(rows, row) && !row.empty()) {
    std::istringstream fields(row);
    long entry = 0, review = 0, after = 0;
    fields >> entry >> review >> after;
    numbers.push_back(after);
  }
  return numbers;
}

std::vector<long> latest_numbers(const ScratchDir& dir) {
  std::vector<long> numbers;
  std::string latest = dir.read("LATEST.BVX");
  // Entries are 63 bytes with the number in the last 5, so 693 bytes hold 11 entries and the loop
  // stops after 10. A partial entry at the end is skipped, and a blank field reads as 0.
  for (std::size_t at = 0; at + 63 <= latest.size() && numbers.size() < 10; at += 63) {
    numbers.push_back(std::strtol(latest.substr(at + 58, 5).c_str(), nullptr, 10));
  }
  return numbers;
}

ReachableBinaries::ReachableBinaries() {
  char pattern[] = "/tmp/ze-dero-binaries-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  // Stored before the steps that can fail, so the destructor removes the directory even after an
  // early return.
  directory_ = pattern;
  // mkdtemp creates the directory with mode 0700, which would keep another user out.
  if (::chmod(pattern, 0755) != 0) return;
  std::string ze_dero = directory_ + "/ze-dero";
  std::string lister = directory_ + "/ze-dero-list";
  std::error_code error;
  fs::copy_file(ZE_DERO_BINARY, ze_dero, error);
  if (!error) fs::copy_file(ZE_DERO_LIST_BINARY, lister, error);
  if (error || ::chmod(ze_dero.c_str(), 0755) != 0 || ::chmod(lister.c_str(), 0755) != 0) return;
  // Both names are set only once both copies are in place, so they are either both empty or both
  // usable.
  ze_dero_ = ze_dero;
  lister_ = lister;
}

ReachableBinaries::~ReachableBinaries() {
  std::error_code ignored;
  if (!directory_.empty()) fs::remove_all(directory_, ignored);
}

void set_modified(const ScratchDir& dir, const std::string& name, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, dir.file(name).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat " + name);
  }
}

std::vector<std::pair<std::string, Bytes>> without_log(const ScratchDir& dir) {
  auto entries = dir.snapshot();
  std::erase_if(entries, [](const auto& entry) { return entry.first == "ZE-DERO.ERR"; });
  return entries;
}

ForetoldFailure foretold_failure(const std::string& listing) {
  ForetoldFailure foretold;
  const std::string line = line_after(listing, "Dropped by the next run: ");
  const std::string start = "0 (it fails with code ";
  if (line.rfind(start, 0) != 0) return foretold;
  std::istringstream words(line.substr(start.size()));
  std::string at, step;
  // For "9 at step 860 and ..." this reads code 9, skips two words and reads step 860.
  words >> foretold.code >> at >> step >> foretold.step;
  const std::string before_description = " and changes no data file: ";
  const std::size_t from = line.find(before_description);
  if (from != std::string::npos && line.ends_with(")")) {
    foretold.description = line.substr(from + before_description.size());
    foretold.description.pop_back();
  } else if (line.ends_with("; see below)")) {
    // "... cannot finish it: it fails with code 94 at step 845 and changes no data file: ...".
    const std::string sentence = "it fails with code " + std::to_string(foretold.code) +
                                 " at step " + std::to_string(foretold.step) + before_description;
    // If the heading is absent, the inner find gives npos, the outer one finds nothing and the
    // description stays empty.
    const std::size_t found = listing.find(sentence, listing.find("\nLeft by an earlier run:\n"));
    if (found != std::string::npos) {
      const std::size_t start_at = found + sentence.size();
      const std::size_t end = listing.find(".\n", start_at);
      foretold.description = listing.substr(start_at, end - start_at);
    }
  }
  return foretold;
}

void become_nobody() {
  // The user id goes last: once root is given up, the groups can no longer be changed.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) {
    ::_exit(125);
  }
}

void give_to_nobody(const ScratchDir& dir) {
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNogroup), 0);
  for (const std::string& name : dir.names()) {
    ASSERT_EQ(::lchown(dir.file(name).c_str(), kNobody, kNogroup), 0);
  }
}

void make_sample(const ScratchDir& dir) {
  ASSERT_EQ(run(MAKE_SAMPLE_DATABASE, {dir.path()}, "/").exit_status, 0);
}

}  // namespace zedero::testing
