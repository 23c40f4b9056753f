/*
 * Builds directories and a marker-leaving cp for PATH, then lists and sorts one database under the
 * same PATH and compares the result with a clean run.
 */
#include "tests/e2e/copy_path_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/database.h"

namespace zedero::testing {

std::string made(const std::string& path, mode_t mode, std::optional<uid_t> owner) {
  std::filesystem::create_directories(path);
  if (owner) {
    EXPECT_EQ(::chown(path.c_str(), *owner, 0), 0) << path;
  }
  // Set explicitly because the umask cuts the mode at creation: under 022, 0777 would become 0755.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

void write_stand_in_cp(const std::string& path, const std::string& marker, mode_t mode) {
  { std::ofstream(path) << "#!/bin/sh\ntouch '" + marker + "'\nexec /bin/cp \"$@\"\n"; }
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::function<void()> with_path(const std::string& path) {
  // Captured by value, so the hook stays valid after the caller's string is gone.
  return [path] {
    if (::setenv("PATH", path.c_str(), 1) != 0) ::_exit(125);
  };
}

ListedAndRun list_and_run(const std::string& path) {
  ScratchDir dir;
  const Files original = sample_database(12);
  write_files(dir, original);
  ListedAndRun result;
  // Listed first, while the database is still unsorted.
  result.listing = run_program_in(ZE_DERO_LIST_BINARY, {dir.path()}, "/", with_path(path));
  result.run = run_binary(dir.path(), with_path(path));
  result.differences = differences(read_files(dir), expected_run(original).files);
  return result;
}

}  // namespace zedero::testing
