// The files of a scratch directory, read, written and waited for the same way on every system;
// making and removing the directory and running programs in it are each system's own (scratch.cpp,
// scratch_windows.cpp).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "tests/support/scratch.h"

namespace zedero::testing {
namespace fs = std::filesystem;

void ScratchDir::write(const std::string& name, const Bytes& content) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open leaves the stream failed and the write then does nothing, so this one check
  // covers both.
  if (!out) throw std::runtime_error("cannot write " + file(name));
}

Bytes ScratchDir::read(const std::string& name) const {
  // Binary mode keeps Windows from translating line ends, which would spoil comparisons byte for
  // byte.
  std::ifstream in(file(name), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file(name));
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ScratchDir::exists(const std::string& name) const {
  std::error_code ignored;
  // Looks at the entry itself, so a link whose target is missing still exists. An error other than
  // not found also counts as existing.
  return fs::symlink_status(file(name), ignored).type() != fs::file_type::not_found;
}

std::vector<std::string> ScratchDir::names() const {
  std::vector<std::string> result;
  for (const auto& entry : fs::directory_iterator(path_)) {
    result.push_back(entry.path().filename().string());
  }
  // Directory iteration has no set order; sorting lets two snapshots be compared entry by entry.
  std::sort(result.begin(), result.end());
  return result;
}

std::vector<std::pair<std::string, Bytes>> ScratchDir::snapshot() const {
  std::vector<std::pair<std::string, Bytes>> result;
  for (const std::string& name : names()) {
    // Links are not followed: a link is recorded as "-> " and its target, never by the content it
    // leads to, so replacing a link with an equal file shows up as a difference.
    fs::file_status status = fs::symlink_status(file(name));
    if (fs::is_regular_file(status)) {
      result.emplace_back(name, read(name));
    } else if (fs::is_symlink(status)) {
      result.emplace_back(name, "-> " + fs::read_symlink(file(name)).string());
    } else {
      result.emplace_back(name, "(not a file)");
    }
  }
  return result;
}

namespace {

bool poll_for(const std::string& path, bool to_exist, double seconds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::error_code ignored;
  // The path is tested before the clock, so even a limit of 0 seconds gets one look. Unlike
  // ScratchDir::exists, this follows links, and a path that cannot be examined counts as absent.
  while (fs::exists(path, ignored) != to_exist) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

bool wait_for_file(const std::string& path, double seconds) {
  return poll_for(path, true, seconds);
}

bool wait_for_file_gone(const std::string& path, double seconds) {
  return poll_for(path, false, seconds);
}

}  // namespace zedero::testing
