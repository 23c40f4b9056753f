// The listing's last parts: the error log, what an earlier run left and what the next run does
// with it, and the copy command.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "data/text.h"
#include "errors/steps.h"
#include "platform/arguments.h"
#include "platform/system_calls.h"
#include "tools/ze_dero_list/listing.h"
#include "tools/ze_dero_list/listing_parts.h"

namespace zedero::listing {
namespace {

// Whether any data file was changed after the log was last written: the failure it holds is
// then not the last thing that happened to the database.
bool older_than_data_files(const Survey& db) {
  // Both times come from the survey, so nothing is read from disk here. render_log calls this only
  // after it has returned for a log that does not exist or has trouble.
  const platform::FileStatus& log = db.log.status;
  for (const FoundFile& data : db.data) {
    // A data file that cannot be read is passed over, so its time never marks the log as old.
    if (!data.readable()) continue;
    const platform::FileStatus& file = data.status;
    // Nanoseconds decide only when the seconds are equal, and equal times do not count as newer.
    // With the log at 100 s and 5 ns, a data file at 100 s and 6 ns returns true, while one at 100
    // s and 5 ns does not.
    if (file.modified_seconds > log.modified_seconds ||
        (file.modified_seconds == log.modified_seconds &&
         file.modified_nanoseconds > log.modified_nanoseconds)) {
      return true;
    }
  }
  return false;
}

std::string commit_remark(const Survey& db) {
  // The remark stays empty here because file_line already says what is wrong with a file that has
  // trouble.
  if (db.commit.trouble) return "";
  return db.record ? "a commit record" : "not a commit record: cut short or damaged";
}

std::string temporary_remark(const Plan& plan, std::size_t i) {
  // This tests whether the plan holds an answer at all, not what the answer is. A comparison that
  // came out false passes this line and gets the "does not match" remark below.
  if (!plan.temporary_matches[i]) return "";
  return *plan.temporary_matches[i] ? "matches the commit record"
                                    : "does not match the commit record";
}

// What the finishing does with data file i.
std::string finishing_text(const Survey& db, const Plan& plan, std::size_t i) {
  const Plan::Finishing& finishing = plan.finishing[i];
  if (finishing.action == FileAction::kKeep) return "already replaced";
  const std::string copy = "the next run copies " + db.temporaries[i].name + " over it";
  // Both wordings announce the same copy; `untouched` only tells whether the data file still has
  // its old content or was already partly overwritten.
  return finishing.untouched ? "as before the replacement; " + copy
                             : "copied in part; " + copy + " again";
}

// What ze-dero --finish does when it goes ahead: each copy, as planned.
std::string finish_text(const Survey& db, const Plan::Settling& finish) {
  std::vector<std::string> copies;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    // The index pairs each temporary with the data file it replaces, so both arrays must keep the
    // same order. Files with another action are not mentioned.
    if (finish.actions[i] == FileAction::kCopy) {
      copies.push_back(db.temporaries[i].name + " over " + db.data[i].name);
    }
  }
  const std::string copied = copies.empty() ? "copies nothing (each data file holds its temporary)"
                                            : "copies " + names_text(copies);
  return copied + ", renumbers the latest list, and removes the leftovers";
}

std::string abandon_text(const Plan::Settling& abandon) {
  return "keeps the data files as they are and removes " + names_text(abandon.removes);
}

// What settles a replacement the next run cannot finish, when the plan says a person may:
// ze-dero --finish or --abandon, each carried out as planned or refused.
std::string settlements_text(const Survey& db, const Plan& forecast) {
  // Returning an empty string lets render_leftovers append the result without a test of its own.
  if (!forecast.finish && !forecast.abandon) return "";
  std::string out =
      "Keep the temporaries and " + db.commit.name + "; decide which copy is right (see " +
      std::string(platform::recovery_documentation()) + "), then settle it with one command:\n";
  // Writes one line per command into `out`, which it captures by reference. A refusal with code 70
  // gives "  ze-dero --finish is refused (code 70): " and its description, and `does` is then
  // dropped although the caller has already built it.
  auto settling = [&](const char* command, const Plan::Settling& what, const std::string& does) {
    out += std::string("  ") + command +
           (what.refused ? " is refused (code " + std::to_string(what.refused->code) +
                               "): " + what.refused->description()
                         : " " + does) +
           ".\n";
  };
  if (forecast.finish) {
    settling("ze-dero --finish", *forecast.finish, finish_text(db, *forecast.finish));
  }
  if (forecast.abandon) {
    settling("ze-dero --abandon", *forecast.abandon, abandon_text(*forecast.abandon));
  }
  return out;
}

std::string latest_finishing_text(const Plan& plan) {
  // There is no default case, so a compiler that checks switches over enums can point out an
  // action added later. Until it gets a case, such an action would read as "is created empty".
  switch (plan.latest_finishing) {
    case LatestAction::kLeave:
      return "stays as it is";
    case LatestAction::kWrite:
      return "gets the renumbered entries";
    case LatestAction::kCreate:
      break;
  }
  return "is created empty";
}

}  // namespace

std::string render_log(const Survey& db) {
  const FoundFile& log = db.log;
  if (!log.exists) return "";
  std::string out = "\nError log " + log.name;
  // This must come before the time and the message: for a log with trouble, the line gives only
  // the trouble and its consequence.
  if (log.trouble) {
    return out + ": " + trouble_text(log) + "\n  A failing run cannot record its failure there.\n";
  }
  out += ", written " + platform::local_time(log.status.modified_seconds);
  if (older_than_data_files(db)) out += " (older than the data files: it is from an earlier run)";
  const std::string description = data::readable_text(db.log_description);
  out += ":\n  " + data::readable_text(db.log_message);
  // The test is on the converted text, the same text that is printed, so no "; " is left dangling
  // when there is no description.
  if (!description.empty()) out += "; " + description;
  return out + "\n";
}

std::string render_leftovers(const Survey& db, const Plan& forecast) {
  // The lines are gathered before the heading is written, so that a directory without leftovers
  // gets no heading.
  std::string lines;
  if (db.commit.exists) {
    lines += file_line(db.commit, commit_remark(db));
  }
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const FoundFile& temporary = db.temporaries[i];
    if (!temporary.exists) continue;
    lines += file_line(temporary, temporary_remark(forecast, i));
  }
  if (lines.empty()) return "";
  std::string out = "\nLeft by an earlier run:\n" + lines;
  // The order of these branches matters. A stop before the leftovers are looked at overrides
  // whatever else the forecast says, and a forecast that finishes the replacement is taken before
  // the stop is examined, so a later stop is not reported as a failure to finish.
  if (forecast.stop && forecast.stop->before_looking) {
    out += "The next run stops before it looks at them.\n";
  } else if (forecast.recovery == Recovery::kFinishes) {
    out += "The replacement it records was committed: the next run finishes this replacement.\n";
    // Every data file gets a line, including those already replaced, so the reader sees how far
    // the earlier run came.
    for (std::size_t i = 0; i < kFileCount; ++i) {
      out += "  " + left(db.data[i].name, kNameColumn) + finishing_text(db, forecast, i) + "\n";
    }
    out += "  " + left(db.latest.name, kNameColumn) + latest_finishing_text(forecast) + "\n";
    out += "Then it removes the temporaries and " + db.commit.name +
           ", and goes on as any run does.\n";
  } else if (db.record && forecast.stop) {
    // Reached only with a readable record and a stop that is not before looking. Without a record,
    // the next branch needs the stop to be at the recovery step, since other stops say nothing
    // about the commit.
    out += "The replacement it records was committed, but the next run cannot finish it: it " +
           stop_text(*forecast.stop) + ".\n";
    out += settlements_text(db, forecast);
  } else if (forecast.stop && forecast.stop->step == step::kRecovery) {
    out += "The next run cannot tell whether a replacement was committed: it " +
           stop_text(*forecast.stop) + ".\n";
  } else if (forecast.recovery == Recovery::kRemoves) {
    out += "Left by a run that stopped before its commit point; the next run removes " +
           names_text(forecast.stale) + ".\n";
  }
  // Separate from the chain above, as it can apply alongside most of its outcomes. The stop is
  // tested again because a run that ends before looking never meets these entries.
  if (!forecast.in_the_way.empty() && !(forecast.stop && forecast.stop->before_looking)) {
    out +=
        "The next run leaves what is not a regular file where it goes; a rewrite refuses it "
        "(code " +
        std::to_string(code::kInTheWay) + ").\n";
  }
  return out;
}

// Which copy command the copies use, when the next run copies, and what of PATH it leaves out.
std::string render_copy_command(const Survey& db, const Plan& forecast) {
  std::string out;
  const bool copies = forecast.copies;
  if (copies && db.cp_path) out += "\nThe copies use " + data::readable_text(*db.cp_path) + ".\n";
  if (!db.path_left_out.empty()) {
    // The blank line that sets this part off is written once: by the sentence about the copies if
    // there is one, otherwise here.
    out += copies && db.cp_path ? "" : "\n";
    out +=
        "Warning: PATH was cut for the copy command; left out, as others may write them or "
        "they are not absolute:";
    for (const std::string& entry : db.path_left_out) {
      out += ' ';
      // An empty PATH entry would otherwise show as nothing but a space.
      out += entry.empty() ? std::string("(empty)") : data::readable_text(entry);
    }
    out += "\n";
  }
  return out;
}

std::string render_medium(const Survey& db, const Plan& forecast) {
  if (!forecast.medium_matters) return {};
  std::string out;
  // The two remarks about the medium are independent: either, both or neither may appear, and each
  // starts with its own blank line.
  if (db.overwrite_refused) {
    out += "\nThis medium cannot overwrite a file (" + *db.overwrite_refused +
           "): a run's copies over the data files would fail after its commit and may leave a data "
           "file broken, so a run that rewrites stops just before it, with code 90, and changes "
           "nothing; copy the directory to a disk that overwrites and sort it there (this medium "
           "takes new files: remove the old ones before copying the sorted ones back).\n";
  }
  const std::optional<platform::ModesNotKept>& modes = db.modes_not_kept;
  if (!modes) return out;
  char mode[8];
  // Pads to four octal digits, so mode 0644 prints as "0644" with its leading zero. The size
  // passed to snprintf keeps a longer value inside the buffer by cutting it off.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(modes->mode));
  return out + "\nThis medium keeps no Unix modes (a change of mode is " + modes->refusal +
         "): every file here shows " + mode +
         ", and so will the files the run creates, execute bits and all; who may read and write "
         "them is set by how it is mounted (uid=, gid=, umask=).\n";
}

}  // namespace zedero::listing
