// One data file of a replacement: what it is judged to need, and the check of its copy. The
// replacement (run/act/replacement.cpp) goes through these file by file.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>

#include "data/commit_record.h"
#include "data/file_contents.h"
#include "platform/failure.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "run/act/run_state.h"
#include "run/plan/replacement_rules.h"
#include "run/survey/file_set.h"

namespace zedero {

// Each data file's action as the plan decided it.
using PlannedActions = std::array<FileAction, kFileCount>;

// Whose replacement is carried out, which decides how its files are judged. Each kind carries
// what it knows, so that a kind cannot come without its facts.
//
// The run that committed it just now: everything as it left it, or 93. It knows each temporary's
// identity once written, and the latest list as it read it.
struct OwnCommit {
  const std::array<data::FileIdentity, kFileCount>& temporaries;
  const LatestList& latest;
  // Which data files' times could not tell a change from the run's first look on.
  const std::array<std::optional<data::Pages>, kFileCount>& held;
};
// A later run: judged by contents; 94 when another program changed them.
struct Interrupted {
  const PlannedActions& planned;
};
// ze-dero --finish: each temporary over whatever its data file holds now.
struct AsDecided {
  const PlannedActions& planned;
};
using ReplacementMode = std::variant<OwnCommit, Interrupted, AsDecided>;

// A change another program made to `file` while the copies went on: the files copied before it
// are new already, so running again does not help.
Failure changed_during_copies(const std::string& file);

// One data file of the replacement: its names, and the open files themselves, which from the
// judging on stand for it whatever anyone does to the names.
struct Target {
  std::string data_name;
  std::string temporary_name;
  platform::File data;
  platform::File temporary;             // not open when the data file needs no copy
  data::FileIdentity judged;            // the data file as judged
  data::FileIdentity temporary_judged;  // the temporary as judged, when open
  bool copy = false;
  bool missing = false;  // gone, and to be made anew by a replacement a person wants finished
  // What it held as judged, when its times cannot tell a change by another program.
  std::optional<data::Pages> held;
  // platform::time_resolution(): how far its times can tell a change (data::same_status).
  std::int64_t time_resolution = 0;
};

// The data file is still as judged: its status, and where its times cannot tell, its contents.
bool as_judged(Target& target);

// The data file now holds exactly what its temporary holds, and is on disk: the temporary is no
// longer the only complete copy. Compared through the run's own handles, the temporary's being the
// very file the run wrote, or checked against the record (the same bytes as a checksum would
// show, at a fraction of the cost). Returns the file as verified.
data::FileIdentity verify_copy(Target& target, const data::Seal& sealed);

// The temporary of an interrupted run, checked through the very handle the copy will read.
void check_temporary(const data::CommitRecord::DataFile& entry, Target& target,
                     const Makers& makers, const platform::Listing& listing);

// A data file a person wants the replacement finished for, though another program removed it
// (`name`): its temporary, made by this user or root, is all it will hold.
void judge_missing(const data::CommitRecord::DataFile& entry, Target& target,
                   const std::string& name, const platform::Listing& listing, const Makers& makers);

// Such a data file made anew, only once everything is judged, for those its temporary is for.
void make_anew(Target& target);

// What data file i needs, decided before anything is changed, as `mode` judges it: the run that
// committed it (OwnCommit) knows its temporaries by their identity; a later run knows them only
// by their contents.
void judge(const data::CommitRecord::DataFile& entry, Target& target, const ReplacementMode& mode,
           std::size_t i, const platform::Listing& listing, const Makers& makers);

}  // namespace zedero
