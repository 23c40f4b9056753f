// The rules a committed replacement is finished by, for each data file and for the latest list:
// what is to be done, or the failure that stops the run (code 94, nothing changed). The run that
// finishes a replacement (run/act/replacement.h) and the forecast of the next run (run/plan/plan.h)
// both ask these; neither has a rule of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/commit_record.h"
#include "data/file_contents.h"
#include "platform/failure.h"
#include "platform/system_calls.h"
#include "run/survey/commit_reading.h"
#include "run/survey/data_file_look.h"

namespace zedero {

enum class FileAction {
  kCopy,  // its temporary is copied over it
  kKeep,  // it holds its new contents already
};

// A data file of a committed replacement: what is to be done with it, or the failure (94).
FileAction judge_data_file(DataFileLook& look);

// Where the directory lock does not keep out a run through another mount (sshfs, bindfs), what a
// run left (a commit record, temporaries) may be another run's, still at work: it is left alone
// (code 92) while it or a data file changed less than this long ago. Longer than a live run leaves
// all its files untouched (the copy command's bound, 60 s and the copy at 256 KiB/s, is about
// 75 s for the largest database), with room for the clocks of two machines that disagree.
inline constexpr std::int64_t kLeftoversQuiet = 5LL * 60 * 1'000'000'000;
// The failure when `leftovers` (their status) may still be in use, given the data files' status,
// at `now` (platform::clock_now); nothing when there are none or all are quiet long enough.
std::optional<Failure> leftovers_in_use(const std::vector<platform::FileStatus>& leftovers,
                                        const std::vector<platform::FileStatus>& data_files,
                                        std::int64_t now);

// What a person can decide for a replacement that cannot be finished (code 94).
enum class Settlement {
  kFinish,   // ze-dero --finish: the interrupted run's result, whatever the data files hold now
  kAbandon,  // ze-dero --abandon: the data files as they are; the temporaries and record go
};

// --finish: each data file gets its temporary unless it holds it already. Refused when a temporary
// does not match the record: the new contents are not known then.
FileAction judge_finish(DataFileLook& look);

// --abandon: whether each data file holds its old contents whole (true) or its new ones (false).
// Refused when one holds neither, since then the old database is gone and only --finish or a
// backup can make it whole.
bool judge_abandon(DataFileContents& look);
// And for the set: refused when some hold the old contents and some the new, since the files
// would not be parallel, and when all hold the new but the latest list is not renumbered
// (`latest_renumbered`), since it would name the old numbers.
void judge_abandoned_set(const std::vector<std::pair<std::string, bool>>& old_by_file,
                         bool latest_renumbered);
// Whether the latest list is what the replacement makes of it: its renumbered entries, compared
// with `start`, the first bytes of the list up to the record's region (nullptr: there is none).
bool latest_renumbered(const data::CommitRecord& record, const std::string* start);

enum class LatestAction {
  kLeave,   // the renumbering changes nothing
  kWrite,   // the renumbered entries are written over it
  kCreate,  // it is created, empty
};
// `exists`, `length` and `start` (its first bytes, up to the record's region) describe the list as
// found under `name`.
LatestAction judge_latest(const data::CommitRecord& record, bool exists, std::uint64_t length,
                          std::string_view start, const std::string& name);

// Whether a latest list of `length` bytes that starts with `start` is as it was, renumbered, or on
// the way: a start of the renumbered list followed by the rest of the old one.
bool latest_fits(const data::CommitRecord& record, std::uint64_t length, std::string_view start);

// Who could have made what a run honours: see Makers (run/survey/commit_reading.h).
// Whether a leftover record or temporary owned by `owner` may be trusted as one a run made.
// Anything else could be another user's way to have this run write their bytes into files they
// may not write.
bool made_by_a_run(std::uint64_t owner, const Makers& makers);

// The temporary a commit record seals for a data file, as a finish, or the plan of one, finds it.
struct TemporaryFound {
  std::string name;    // its name on disk, or the file set's when it is not there
  bool there = false;  // a regular file under some spelling of its name
  // Its owner, once it is open for reading; a failure to read it is thrown as it is.
  std::function<std::uint64_t()> owner;
  // Whether it holds what the record seals; asked only of one a run made.
  std::function<bool()> matches;
};
// The checks the source of a copy passes, in their order: there, made by a run, holding what the
// record seals. Throws the first that fails (94, or the failure of reading it).
void judge_temporary(const TemporaryFound& temporary, const std::string& data_file,
                     const Makers& makers);

// What a run says when a committed replacement cannot be finished (code 94).
namespace unfinished {

Failure missing(const std::string& file);
Failure temporary_missing(const std::string& temporary, const std::string& data_file);
Failure temporary_differs(const std::string& temporary);
Failure data_file_changed(const std::string& data_file);
Failure latest_changed(const std::string& latest);
// A leftover of `owner`, and what to do: run as that user, or settle it with --abandon.
Failure not_made_by_a_run(const std::string& file, std::uint64_t owner);
// What --finish or --abandon refuses, and why; nothing is changed.
Failure refused(const std::string& file, const std::string& why);

}  // namespace unfinished

}  // namespace zedero
