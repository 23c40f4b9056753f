// What the tests of ze-dero-list share: running the real binaries with their outputs captured,
// small databases, and reading the parts of a listing back.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/scratch.h"

namespace zedero::testing {

// Runs `program` with `arguments` in `directory`, no input, both outputs captured (standard
// output into `output_path` instead, when given). `in_child` runs in the child just before the
// program starts; it may end the child with _exit.
RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              const std::string& directory, const char* output_path = nullptr,
              const std::function<void()>& in_child = {});

// ze-dero-list on `dir`, named by its full path, run from /.
RunResult list(const ScratchDir& dir);

// The real ze-dero in `dir` with `fake_bin` first on its PATH (a `cp` of the test's own there).
RunResult run_with_path_first(const ScratchDir& dir, const std::string& fake_bin);

// Writes an executable `cp` into `bin` that runs `script` (sh, the arguments as $1 and $2).
void write_fake_cp(const ScratchDir& bin, const std::string& script);

// A latest entry naming `number_field`, the 5-byte number field as it is on disk.
inline Bytes latest_entry(std::string_view number_field) {
  return latest_entry("latest entry", number_field);
}

struct Database {
  std::vector<std::string> titles;
  std::vector<std::string> latest;  // the 5-byte number fields
};

// The database builder's file set (file_set: a reordering shows in every file) with a latest
// list of the given number fields.
void write_database(const ScratchDir& dir, const Database& database);

// The rest of the line that starts with `start` (after a line end), or a note that there is none.
std::string line_after(const std::string& text, const std::string& start);
bool contains(const std::string& text, const std::string& part);

// The "after run" column of the latest list.
std::vector<long> foreseen_latest(const std::string& listing);
// The numbers of entries 1 to 10 of LATEST.BVX as they are on disk.
std::vector<long> latest_numbers(const ScratchDir& dir);

// Copies of ze-dero and ze-dero-list in a directory of their own under /tmp, open to everyone, for
// runs as another user: the build tree may lie where only root may enter. Removed with the object.
class ReachableBinaries {
 public:
  ReachableBinaries();
  ~ReachableBinaries();
  ReachableBinaries(const ReachableBinaries&) = delete;
  ReachableBinaries& operator=(const ReachableBinaries&) = delete;
  // Empty when the copies could not be made.
  const std::string& ze_dero() const { return ze_dero_; }
  const std::string& lister() const { return lister_; }

 private:
  std::string directory_;
  std::string ze_dero_;
  std::string lister_;
};

// Sets the modification time of `dir`'s `name`.
void set_modified(const ScratchDir& dir, const std::string& name, std::time_t seconds);

// Every entry but the error log, for comparing what two runs left.
std::vector<std::pair<std::string, Bytes>> without_log(const ScratchDir& dir);

// The run's failure as a listing foretells it: "code 75 at step 851", then the description.
struct ForetoldFailure {
  int code = 0;
  int step = 0;
  std::string description;
};
// From the "Dropped by the next run:" line; code 0 when the listing foretells no failure. The
// description of a failure that line leaves to the leftovers below is taken from there.
ForetoldFailure foretold_failure(const std::string& listing);

// Runs as another user: nobody, whom permissions bind, as they do not bind root.
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;
// For `in_child`: the child becomes nobody, or ends with status 125.
void become_nobody();
// Hands the directory and every entry in it to nobody.
void give_to_nobody(const ScratchDir& dir);

// The sample database of make-sample-database in `dir`.
void make_sample(const ScratchDir& dir);

}  // namespace zedero::testing
