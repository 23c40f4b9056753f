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

// The file matching `name`, and whatever `read` takes from it through the one handle opened
// here, for reading only. What goes wrong with this one file stays with it, for its line of the
// listing; only a directory that cannot be scanned ends the listing. `as_entry`: the name is one
// the run creates, and anything but a regular file there (a link included) is in its way. A
// reader may keep the handle (moving it away); one left here is closed here.
template <typename Read>
FoundFile look_at(const platform::Listing& listing, const char* name, bool as_entry, Read read) {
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
        found.status.kind = entry->kind;
        found.trouble =
            platform::in_the_way(platform::upper_case_name(name), *on_disk, entry->kind);
        return found;
      }
    }
    platform::File file = platform::File::open_to_look(*on_disk);
    found.status = file.status();
    if (found.status.kind != platform::FileKind::kRegular) {
      // As the run refuses it, before reading a byte: a FIFO would never end.
      found.trouble = platform::not_a_file("open", *on_disk, found.status.kind);
      return found;
    }
    read(file, found.status);
    if (file.is_open()) file.close();
  } catch (const Failure& failure) {
    found.trouble = failure;
  }
  return found;
}

std::string record_text(data::RecordFile& file, std::uint64_t n) {
  file.read(n);
  auto buffer = file.buffer();
  return std::string(buffer.begin(), buffer.end());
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

// What data file i, open as `file`, holds against the record, as a replacement would judge it;
// against its temporary only when that is the one the record seals (kept open in `sealed`).
void look_at_recorded(Survey& db, std::size_t i, platform::File& file,
                      std::array<platform::File, kFileCount>& sealed) {
  const data::CommitRecord::DataFile& entry = db.record->files[i];
  RecordedFacts& facts = db.recorded[i].emplace();
  facts.holds_new = read_one<bool>(
      [&] { return data::copy_state(file, entry.temporary) == data::CopyState::kDone; });
  facts.holds_old = read_one<bool>([&] { return data::holds(file, entry.pages); });
  if (db.temporary_seals[i] != entry.temporary) return;
  facts.against = read_one<data::CopyState>([&] {
    return data::copy_state(file, sealed[i], entry.temporary, {entry.pages, entry.tail});
  });
}

// A directory that cannot be read ends the survey, whichever of its reads failed.
Failure unreadable_directory(const Failure& failure) {
  return Failure{code::kDeviceIo, "read", "the directory", 0, failure.reason()};
}

// The directory as it is now.
platform::Listing directory_listing() {
  try {
    return platform::Listing();
  } catch (const Failure& failure) {
    throw unreadable_directory(failure);
  }
}

// Each data file and temporary; the count from the file that gives it, the titles from the one
// that gives the order, as the run loads them. Under a commit record, what the run would hold it
// against: each temporary sealed when it has the length the record gives it (of another length
// it is no match, and a run never reads it), and each data file's facts against the record.
void read_data_files(const platform::Listing& listing, Survey& db) {
  std::array<platform::File, kFileCount> sealed;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const FileSetRow& row = kFileSet[i];
    db.temporaries[i] = look_at(listing, row.temporary, true, [&](auto& file, const auto& status) {
      if (!db.record || status.length != db.record->files[i].temporary.length) return;
      db.temporary_seals[i] = data::seal_of(file);
      sealed[i] = std::move(file);
    });
    auto recorded = [&](platform::File& file) {
      if (db.record) look_at_recorded(db, i, file, sealed);
    };
    if (i == kCounting) {
      db.data[i] = look_at(listing, row.name, false, [&](auto& file, const auto& status) {
        recorded(file);
        db.count = data::round_to_whole(status.length, row.record_length);
      });
    } else if (i == kOrdering) {
      // A missing review file counts as none.
      const bool loadable = !db.data[kCounting].trouble && data::count_in_range(db.count);
      db.data[i] = look_at(listing, row.name, false, [&](platform::File& file, auto&) {
        recorded(file);
        if (!loadable) return;
        data::RecordFile records(std::move(file), row.record_length, false);
        std::vector<TitleKey> titles;
        for (std::uint64_t n = 1; n <= db.count; ++n) {
          const std::string record = record_text(records, n);
          TitleKey& key = titles.emplace_back();
          std::copy(record.begin(), record.end(), key.begin());
        }
        db.titles = std::move(titles);
        records.close();
      });
      // A missing title file reads as blank titles, as the run creates it empty.
      if (!db.data[i].exists && loadable) {
        TitleKey blank;
        blank.fill(' ');
        db.titles.emplace(static_cast<std::size_t>(db.count), blank);
      }
    } else {
      db.data[i] = look_at(listing, row.name, false, [&](auto& file, auto&) { recorded(file); });
    }
  }
}

void read_latest_and_log(const platform::Listing& listing, Survey& db) {
  db.latest =
      look_at(listing, data::kLatestFile, false,
              [&](platform::File& file, const platform::FileStatus& status) {
                const std::uint64_t length = data::kLatestEntryLength;
                data::RecordFile entries(std::move(file), length, false);
                db.latest_entries = (status.length + length - 1) / length;
                for (std::uint64_t e = 1; e <= db.latest_entries && e <= kLatestEntries; ++e) {
                  std::string entry = record_text(entries, e);
                  db.latest_numbers.push_back(data::latest_entry_number(entry));
                  entry.resize(static_cast<std::size_t>(
                      std::min<std::uint64_t>(length, status.length - (e - 1) * length)));
                  db.latest_start += entry;
                }
                entries.close();
              });

  db.log = look_at(listing, data::kErrorLog, false, [&](platform::File& file, auto&) {
    data::RecordFile records(std::move(file), data::kDefaultRecordLength, false);
    std::string record = record_text(records, 1);
    auto fields = data::split_fields(record, data::kErrorLogFieldWidths);
    db.log_message = data::field_text(fields[0]);
    db.log_description = data::field_text(fields[1]);
    records.close();
  });
}

// What would keep a run from writing: asked without writing anything.
void probe_for_writing(Survey& db, bool by_the_holder) {
  if (!by_the_holder) db.lock_holder = platform::lock_holder(data::kReviewFile);
  db.directory_unwritable = platform::why_not_writable(".");
  db.room = platform::room_left();
  platform::CopyPath copy_path = platform::copy_command_path();
  db.cp_path = std::move(copy_path.cp);
  db.path_left_out = std::move(copy_path.left_out);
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
    throw unreadable_directory(failure);
  }
  db.commit = look_at(listing, data::kCommitRecord, true,
                      [&](platform::File& file, const platform::FileStatus& status) {
                        db.record = read_record(file, status);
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
  db.lock_reaches_other_mounts = platform::lock_reaches_other_mounts();
  if (!db.lock_reaches_other_mounts) db.leftover_statuses = leftover_statuses(listing);
  db.looked_at = platform::clock_now();
  return db;
}

void look_at_medium(Survey& db) {
  db.overwrite_refused = platform::overwrite_refused();
  db.modes_not_kept = platform::modes_not_kept();
}

}  // namespace zedero
