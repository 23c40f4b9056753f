// The run's own survey of its data files (steps 850 to 852): the look it acts on. Unlike the
// lister's survey (survey.h), it opens each file as the run will use it, through the run's open
// files, a missing index or title file created empty as the rewrite needs it, and keeps each one
// open. It looks no further than the run goes: not past a file it could not look at, nor past a
// review file that gives no reviews or more than its count can number; with them all open and no
// more reviews than a run holds, it loads the titles (step 860), TITLE.BVX's one reading. Where
// the run stops and what it sorts is the plan's to say (plan_file_set_opening). A run that goes on
// to rewrite looks further (survey_rewrite), and the plan says whether the rewrite can be written
// and put in place (plan_rewrite_stop).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "data/commit_record.h"
#include "data/record_file.h"
#include "platform/system_calls.h"
#include "run/survey/file_set.h"
#include "run/survey/survey.h"

namespace zedero {

// The file set as the run holds it open.
struct OpenedSet {
  std::int16_t record_count = 0;
  // Each data file, open from here until the replacement closes the files: the stages after use
  // these and never look a data file up by name again.
  std::array<data::RecordFile*, kFileCount> files{};
  // Each data file as it was opened.
  std::array<data::FileIdentity, kFileCount> seen{};
  // Who may use each data file: a file that holds what it holds is for no one else.
  std::array<platform::Audience, kFileCount> audiences{};
  // Each data file's contents as first seen, when its times could not tell a later change
  // (data::times_tell_changes).
  std::array<std::optional<data::Pages>, kFileCount> held{};
  // The same for the file that gives the count: no file the run creates is more open.
  platform::Audience database_audience = platform::usual_audience();
  // How far apart the file system's times may be and still stand for one moment: what decided
  // `held`, and what the replacement judges its later looks by.
  std::int64_t time_resolution = 0;
};

struct RunSurvey {
  Survey db;         // the data files, the record count and the titles, as a plan reads them
  OpenedSet opened;  // the same files, as the run holds them
  platform::Listing listing;  // the directory as the look found it
};

// `step` follows the file being looked at, for a failure the look cannot keep with its file.
// Thrown: a directory that cannot be read (850), a title that cannot be read (860).
RunSurvey survey_file_set(int& step, data::OpenFiles& files, std::int64_t time_resolution);

// What keeps a rewrite from being written or put in place, asked without writing anything: whether
// each data file and the latest list may be written, what is in the way of the temporaries and of
// the commit record, whether the copies could see the open files, and where the copy command
// finds cp. Looked at only by a run that rewrites, since it costs a walk along PATH. Room is not
// asked: a disk that runs out of room is met by the write that finds it full. What goes wrong
// with a look at a file stays with its file, for the plan to say where the run stops; the look at
// /dev/fd that fails is thrown.
void survey_rewrite(RunSurvey& survey);

}  // namespace zedero
