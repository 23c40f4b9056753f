#include "run/survey/survey.h"

#include <algorithm>

#include "data/fields.h"
#include "data/file_contents.h"
#include "data/file_layouts.h"
#include "data/record_file.h"
#include "data/text.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "run/survey/commit_reading.h"
#include "run/survey/first_look.h"

namespace zedero {
namespace {

constexpr std::size_t kLatestEntries = static_cast<std::size_t>(data::kLatestEntries);

// The file matching `name`, and whatever `read` takes from it, opened for reading only. What goes
// wrong with this one file stays with it, for its line of the listing; only a directory that
// cannot be scanned ends the listing. `as_entry`: the name is one the run creates, and anything
// but a regular file there (a link included) is in its way.
template <typename Read>
FoundFile look_at(const platform::Listing& listing, const char* name, std::size_t record_length,
                  bool as_entry, Read read) {
  FoundFile found;
  found.name = name;
  std::optional<std::string> on_disk;
  try {
    on_disk = listing.find(name);
  } catch (const Failure& failure) {
    found.exists = true;
    found.trouble = failure;
    return found;
  }
  if (!on_disk) return found;
  found.name = *on_disk;
  found.exists = true;
  try {
    if (as_entry) {
      auto entry = platform::look_up(*on_disk);
      if (entry && entry->kind != platform::FileKind::kRegular) {
        found.trouble =
            platform::in_the_way(platform::upper_case_name(name), *on_disk, entry->kind);
        return found;
      }
    }
    data::RecordFile file(platform::File::open_to_look(*on_disk), record_length, false);
    found.status = file.status();
    if (found.status.kind != platform::FileKind::kRegular) {
      // As the run refuses it, before reading a byte: a FIFO would never end.
      found.trouble = platform::not_a_file("open", *on_disk, found.status.kind);
      return found;
    }
    read(file, found.status);
    file.close();
  } catch (const Failure& failure) {
    found.trouble = failure;
  }
  return found;
}

void read_nothing(data::RecordFile&, const platform::FileStatus&) {}

std::string record_text(data::RecordFile& file, std::uint64_t n) {
  file.read(n);
  auto buffer = file.buffer();
  return std::string(buffer.begin(), buffer.end());
}

data::Seal seal_of(const std::string& name) {
  platform::File file = platform::File::open_for_reading(name);
  return data::seal_of(file);
}

// Runs `what` on a file already found readable; a failure makes it unreadable after all.
template <typename What>
void keep_trouble(FoundFile& file, What what) {
  if (!file.readable()) return;
  try {
    what();
  } catch (const Failure& failure) {
    file.trouble = failure;
  }
}

// What the run would hold the commit record against: each temporary, sealed when it has the
// length the record gives it (of another length it is no match, and a run never reads it).
void seal_temporaries(Survey& db) {
  for (std::size_t i = 0; i < kFileCount; ++i) {
    FoundFile& temporary = db.temporaries[i];
    if (temporary.status.length != db.record->files[i].temporary.length) continue;
    keep_trouble(temporary, [&] { db.temporary_seals[i] = seal_of(temporary.name); });
  }
}

// Runs `read`, keeping its value or its failure.
template <typename T, typename How>
Read<T> read_one(How read) {
  Read<T> result;
  try {
    result.value = read();
  } catch (const Failure& failure) {
    result.failure = failure;
  }
  return result;
}

// What each data file holds against the record, as a replacement would judge it; the temporary
// only when it is the one the record seals.
void look_at_recorded(Survey& db) {
  for (std::size_t i = 0; i < kFileCount; ++i) {
    if (!db.data[i].readable()) continue;
    const data::CommitRecord::DataFile& entry = db.record->files[i];
    RecordedFacts& facts = db.recorded[i].emplace();
    platform::File file;
    try {
      file = platform::File::open_for_reading(db.data[i].name);
    } catch (const Failure& failure) {
      facts.holds_new.failure = facts.holds_old.failure = facts.against.failure = failure;
      continue;
    }
    facts.holds_new = read_one<bool>(
        [&] { return data::copy_state(file, entry.temporary) == data::CopyState::kDone; });
    facts.holds_old = read_one<bool>([&] { return data::holds(file, entry.pages); });
    if (db.temporary_seals[i] != entry.temporary) continue;
    facts.against = read_one<data::CopyState>([&] {
      platform::File temporary = platform::File::open_for_reading(db.temporaries[i].name);
      return data::copy_state(file, temporary, entry.temporary, {entry.pages, entry.tail});
    });
  }
}

// The directory as it is now; one that cannot be read ends the listing.
platform::Listing directory_listing() {
  try {
    return platform::Listing();
  } catch (const Failure& failure) {
    throw ReadError{std::string(), failure.reason()};
  }
}

// Each data file and temporary; the count from the file that gives it, the titles from the one
// that gives the order, as the run loads them.
void read_data_files(const platform::Listing& listing, Survey& db) {
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const FileSetRow& row = kFileSet[i];
    db.temporaries[i] = look_at(listing, row.temporary, row.record_length, true, read_nothing);
    if (i == kCounting) {
      db.data[i] =
          look_at(listing, row.name, row.record_length, false, [&](auto&, const auto& status) {
            db.count = data::round_to_whole(status.length, row.record_length);
          });
    } else if (i == kOrdering) {
      // A missing review file counts as none.
      const bool loadable = !db.data[kCounting].trouble &&
                            db.count <= static_cast<std::uint64_t>(data::kMaximumRecordCount);
      db.data[i] =
          look_at(listing, row.name, row.record_length, false, [&](data::RecordFile& file, auto&) {
            if (!loadable) return;
            std::vector<TitleKey> titles;
            for (std::uint64_t n = 1; n <= db.count; ++n) {
              const std::string record = record_text(file, n);
              TitleKey& key = titles.emplace_back();
              std::copy(record.begin(), record.end(), key.begin());
            }
            db.titles = std::move(titles);
          });
      // A missing title file reads as blank titles, as the run creates it empty.
      if (!db.data[i].exists && loadable) {
        TitleKey blank;
        blank.fill(' ');
        db.titles.emplace(static_cast<std::size_t>(db.count), blank);
      }
    } else {
      db.data[i] = look_at(listing, row.name, row.record_length, false, read_nothing);
    }
  }
}

void read_latest_and_log(const platform::Listing& listing, Survey& db) {
  db.latest =
      look_at(listing, data::kLatestFile, data::kLatestEntryLength, false,
              [&](data::RecordFile& file, const platform::FileStatus& status) {
                const std::uint64_t length = data::kLatestEntryLength;
                db.latest_entries = (status.length + length - 1) / length;
                for (std::uint64_t e = 1; e <= db.latest_entries && e <= kLatestEntries; ++e) {
                  std::string entry = record_text(file, e);
                  auto fields = data::split_fields(entry, data::kLatestFieldWidths);
                  db.latest_numbers.push_back(data::text_to_number(data::field_text(fields[1])));
                  entry.resize(static_cast<std::size_t>(
                      std::min<std::uint64_t>(length, status.length - (e - 1) * length)));
                  db.latest_start += entry;
                }
              });

  db.log = look_at(listing, data::kErrorLog, data::kDefaultRecordLength, false,
                   [&](data::RecordFile& file, auto&) {
                     std::string record = record_text(file, 1);
                     auto fields = data::split_fields(record, data::kErrorLogFieldWidths);
                     db.log_message = data::field_text(fields[0]);
                     db.log_description = data::field_text(fields[1]);
                   });
}

// What would keep a run from writing: asked without writing anything.
void probe_for_writing(Survey& db, bool by_the_holder) {
  if (!by_the_holder) db.lock_holder = platform::lock_holder(data::kReviewFile);
  db.directory_unwritable = platform::why_not_writable(".");
  db.room = platform::room_left();
  db.cp_path = platform::copy_command_path();
  db.cp_found = db.cp_path.has_value();
  db.path_left_out = platform::copy_path_left_out();
  try {
    db.open_files_hidden = platform::why_copies_cannot_see_open_files();
  } catch (const Failure& failure) {
    db.open_files_hidden = failure;
  }
  auto writable = [](FoundFile& file) {
    if (file.readable()) file.unwritable = platform::why_not_writable(file.name);
  };
  for (FoundFile& file : db.data) writable(file);
  writable(db.latest);
}

}  // namespace

Survey take_survey(bool by_the_holder) {
  Survey db;
  const platform::Listing listing = directory_listing();
  // The names a run checks before anything else, as it checks them.
  try {
    db.refusal = first_look();
  } catch (const Failure& failure) {
    throw ReadError{std::string(), failure.reason()};
  }
  db.commit = look_at(listing, data::kCommitRecord, data::kDefaultRecordLength, true,
                      [&](data::RecordFile& found, const platform::FileStatus& status) {
                        // As the run reads it: whole, unless longer than any run writes.
                        const std::string& name = found.name();
                        if (auto failure = beyond_limits(data::kCommitRecord, name, status)) {
                          throw *failure;
                        }
                        platform::File file = platform::File::open_for_reading(name);
                        db.record = commit_record_of(data::read_start(file, status.length), name);
                      });

  read_data_files(listing, db);
  read_latest_and_log(listing, db);
  try {
    db.makers = makers_here(listing);
  } catch (const Failure&) {
    // Left as it is, this user and root alone: as a run that cannot tell either.
    db.makers.user = platform::effective_user();
  }
  probe_for_writing(db, by_the_holder);
  if (db.record) {
    seal_temporaries(db);
    look_at_recorded(db);
  }
  db.lock_reaches_other_mounts = platform::lock_reaches_other_mounts();
  if (!db.lock_reaches_other_mounts) db.leftover_statuses = leftover_statuses(listing);
  db.looked_at = platform::clock_now();
  return db;
}

}  // namespace zedero
