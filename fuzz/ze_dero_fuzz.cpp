// libFuzzer target: the input becomes a small database in a scratch directory, the whole program
// runs on it, and what it leaves must keep the database's promises: the three files parallel,
// the kept titles in order and none marked deleted, no temporary left, and every latest entry
// still naming the review it named before. The result must also equal, byte for byte, what the
// tests' independent expected-result builder works out.
//
// Input: one byte of flags, then for REVIEW, INDEX, TITLE and LATEST in turn a two-byte length
// (little-endian, cut to a small limit) and that many bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "run/run_driver.h"
#include "tests/support/database.h"

namespace {

namespace fs = std::filesystem;
using zedero::testing::Bytes;
using zedero::testing::Files;

constexpr std::size_t kLimits[] = {691 * 8 + 400, 10 * 10, 64 * 10, 63 * 11};
constexpr const char* kNames[] = {"REVIEW.BVX", "INDEX.BVX", "TITLE.BVX", "LATEST.BVX"};

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

const std::string& scratch() {
  static const std::string path = [] {
    // Memory-backed where there is one: every rewrite flushes its files to disk.
    std::error_code error;
    fs::path base = fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
                        ? fs::path("/dev/shm")
                        : fs::temp_directory_path();
    static std::string pattern = (base / "ze-dero-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(pattern, ignored);
    });
    // The program prints its two lines on every run; keep them out of the fuzzer's output.
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    return pattern;
  }();
  return path;
}

Files decode(const std::uint8_t* data, std::size_t size) {
  Files files;
  if (size == 0) return files;
  const std::uint8_t flags = data[0];
  std::size_t at = 1;
  for (std::size_t f = 0; f < 4; ++f) {
    if (at + 2 > size) break;
    std::size_t length = data[at] | (static_cast<std::size_t>(data[at + 1]) << 8);
    at += 2;
    length = std::min(std::min(length, kLimits[f]), size - at);
    std::string name = kNames[f];
    // Names as copied from a DOS disk, in lower case.
    if (flags & 1) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Bits 1 to 4 leave a file out.
    if (!(flags & (2u << f))) {
      files[name] = Bytes(reinterpret_cast<const char*>(data + at), length);
    }
    at += length;
  }
  // A temporary left by an earlier run must be replaced, never added to.
  if (flags & 32) files["REVIEW.TMP"] = "left over";
  return files;
}

void write_directory(const Files& files) {
  for (const auto& entry : fs::directory_iterator(scratch())) fs::remove_all(entry.path());
  for (const auto& [name, content] : files) {
    std::ofstream out(scratch() + "/" + name, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
}

Files read_directory() {
  Files files;
  for (const auto& entry : fs::directory_iterator(scratch())) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Record n (from 1), what lies past the end read as spaces.
Bytes record(const Bytes& file, std::size_t n, std::size_t length) {
  Bytes result(length, ' ');
  const std::size_t start = (n - 1) * length;
  for (std::size_t i = 0; i < length && start + i < file.size(); ++i) result[i] = file[start + i];
  return result;
}

long number_in(const Bytes& field) {
  std::size_t i = field.find_first_not_of(' ');
  if (i == std::string::npos) return 0;
  bool negative = false;
  if (field[i] == '-' || field[i] == '+') negative = field[i++] == '-';
  long value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    value = value * 10 + (field[i] - '0');
  }
  return negative ? -value : value;
}

const Bytes* find(const Files& files, const char* name) {
  auto found = zedero::testing::find_name(files, name);
  return found ? &files.at(*found) : nullptr;
}

void check_invariants(const Files& before, const Files& after) {
  const Bytes* reviews = find(after, "REVIEW.BVX");
  const Bytes* old_reviews = find(before, "REVIEW.BVX");
  const Bytes* titles = find(after, "TITLE.BVX");
  const bool rewritten = reviews && old_reviews && *reviews != *old_reviews && titles;
  // No temporary of this run is left; one from an earlier run stays only if nothing was written.
  for (const auto& [name, content] : after) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.size() <= 4 || upper.substr(upper.size() - 4) != ".TMP") continue;
    auto earlier = before.find(name);
    if (rewritten || earlier == before.end() || earlier->second != content) broken(name + " left");
  }
  if (!rewritten) return;

  // Rewritten: parallel files of whole records.
  const Bytes* index = find(after, "INDEX.BVX");
  if (!index) broken("INDEX.BVX missing after a rewrite");
  if (reviews->size() % 691 || index->size() % 10 || titles->size() % 64) {
    broken("a rewritten file is not whole records");
  }
  const std::size_t count = reviews->size() / 691;
  if (index->size() / 10 != count || titles->size() / 64 != count) broken("files not parallel");

  const Bytes empty;
  const Bytes* old_titles_file = find(before, "TITLE.BVX");
  const Bytes* old_index_file = find(before, "INDEX.BVX");
  const Bytes& old_titles = old_titles_file ? *old_titles_file : empty;
  const Bytes& old_index = old_index_file ? *old_index_file : empty;
  const std::size_t old_count = (old_reviews->size() + 345) / 691;
  for (std::size_t k = 1; k <= count; ++k) {
    const Bytes title = record(*titles, k, 64);
    if (title[0] == ',') broken("a title marked deleted was kept");
    if (k > 1 && record(*titles, k - 1, 64) > title) broken("kept titles out of order");
  }

  // Each latest entry that changed names the same review as before, or 0 for a dropped one.
  const Bytes* latest = find(after, "LATEST.BVX");
  const Bytes* old_latest = find(before, "LATEST.BVX");
  if (!latest) broken("LATEST.BVX missing after a rewrite");
  const Bytes& old_list = old_latest ? *old_latest : empty;
  for (std::size_t e = 1; e <= 10 && (e - 1) * 63 < old_list.size(); ++e) {
    const Bytes was = record(old_list, e, 63);
    const Bytes now = record(*latest, e, 63);
    if (was == now) continue;
    if (was.substr(0, 58) != now.substr(0, 58)) broken("a latest entry's text changed");
    const long old_number = number_in(was.substr(58, 5));
    const long new_number = number_in(now.substr(58, 5));
    if (old_number < 1 || static_cast<std::size_t>(old_number) > old_count) {
      broken("an entry naming no review was changed");
    }
    const auto n = static_cast<std::size_t>(old_number);
    const Bytes old_title = record(old_titles, n, 64);
    if (new_number == 0) {
      if (old_title[0] != ',') broken("an entry naming a kept review was set to 0");
      continue;
    }
    if (new_number < 0 || static_cast<std::size_t>(new_number) > count) {
      broken("an entry names a review beyond the file");
    }
    const auto k = static_cast<std::size_t>(new_number);
    if (record(*titles, k, 64) != old_title ||
        record(*reviews, k, 691) != record(*old_reviews, n, 691) ||
        record(*index, k, 10) != record(old_index, n, 10)) {
      broken("latest entry " + std::to_string(e) + " now names another review");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Files before = decode(data, size);
  write_directory(before);
  const fs::path previous = fs::current_path();
  fs::current_path(scratch());
  const int status = zedero::run_program();
  fs::current_path(previous);
  Files after = read_directory();
  const zedero::testing::ExpectedRun expected = zedero::testing::expected_run(before);
  auto log = zedero::testing::find_name(after, "ZE-DERO.ERR");
  if (status != expected.exit_status) {
    broken("exit status " + std::to_string(status) +
           " on a healthy disk: " + (log ? after.at(*log) : std::string("no log")));
  }
  // The only failures on a healthy disk are those the input asks for (a temporary in the way):
  // logged with the expected message, and nothing else changed.
  if (status != 0) {
    const Bytes message =
        zedero::testing::message_field(expected.failure_code, expected.failure_step);
    if (!log || after.at(*log).substr(0, message.size()) != message) broken("wrong or no log");
    after.erase(*log);
  }
  check_invariants(before, after);
  if (after != expected.files) {
    broken("the result differs from the expected run: " +
           zedero::testing::differences(after, expected.files));
  }
  return 0;
}
