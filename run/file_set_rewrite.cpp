#include "run/file_set_rewrite.h"

#include <algorithm>
#include <string>

#include "data/fields.h"
#include "errors/failure.h"
#include "platform/command_interpreter.h"
#include "platform/file_names.h"
#include "platform/interrupts.h"
#include "platform/system_calls.h"
#include "run/latest_renumbering.h"

namespace zedero {
namespace {

// In the order in which their temporaries are created; the copies follow it too.
constexpr const char* kDataFiles[] = {data::kReviewFile, data::kIndexFile, data::kTitleFile};

// Copies one record field by field into the target's buffer and writes it as record k. The write
// belongs to the copy's step: a failure there is reported with the copy's number.
void copy_record(RunState& state, int step, data::RecordFile& source, data::RecordFile& target,
                 std::span<const std::size_t> widths, std::uint64_t k) {
  state.step = step;
  auto from = data::split_fields(source.buffer(), widths);
  auto to = data::split_fields(target.buffer(), widths);
  for (std::size_t i = 0; i < from.size(); ++i) data::copy_field(to[i], from[i]);
  target.write(k);
  state.step = 880;
}

data::RecordFile& create_temporary(RunState& state, const char* name, std::size_t length) {
  data::RecordFile& file = state.files.create(name, length);
  state.created_temporaries.push_back(file.name());
  return file;
}

// A data file that went missing since it was read is made anew by the copy.
std::string name_on_disk(const char* name) {
  return platform::find_on_disk(name).value_or(platform::upper_case_name(name));
}

// Reads both files once, side by side; any difference in length or content is a failure. The
// data file is then flushed to disk, so the temporary is no longer the only complete copy.
void verify_copy(const std::string& data_file, const std::string& temporary) {
  constexpr std::size_t kChunk = 64 * 1024;
  data::RecordFile expected(temporary, platform::open_existing(temporary), kChunk, false);
  data::RecordFile actual(data_file, platform::open_existing(data_file), kChunk, false);
  const std::uint64_t length = expected.length();
  if (actual.length() != length) {
    throw Failure{code::kReplacement, "copy to " + data_file + " has the wrong length"};
  }
  for (std::uint64_t n = 1; (n - 1) * kChunk < length; ++n) {
    expected.read(n);
    actual.read(n);
    if (!std::equal(expected.buffer().begin(), expected.buffer().end(), actual.buffer().begin())) {
      throw Failure{code::kReplacement, "copy to " + data_file + " differs from " + temporary};
    }
  }
  actual.flush_to_disk();
  expected.close();
  actual.close();
}

}  // namespace

void write_temporaries(RunState& state) {
  state.step = 880;
  // The keys are not needed any more; the old numbers are.
  state.table.keys.clear();
  state.table.keys.shrink_to_fit();

  const auto review_widths = data::review_field_widths(state.layout);
  const std::size_t review_length = state.layout.review_record_length();
  data::RecordFile& review_temporary =
      create_temporary(state, data::kReviewTemporary, review_length);
  data::RecordFile& index_temporary =
      create_temporary(state, data::kIndexTemporary, data::kIndexRecordLength);
  data::RecordFile& title_temporary =
      create_temporary(state, data::kTitleTemporary, data::kTitleRecordLength);
  data::RecordFile& reviews = state.files.open(data::kReviewFile, review_length);
  data::RecordFile& index = state.files.open(data::kIndexFile, data::kIndexRecordLength);
  data::RecordFile& titles = state.files.open(data::kTitleFile, data::kTitleRecordLength);

  std::uint64_t output_number = 0;
  state.new_numbers.assign(state.table.old_numbers.size(), 0);
  for (std::size_t p = 0; p < state.table.old_numbers.size(); ++p) {
    auto n = static_cast<std::uint64_t>(state.table.old_numbers[p]);
    titles.read(n);
    if (titles.buffer()[0] == data::kDeletionMark) continue;
    std::uint64_t k = ++output_number;
    state.new_numbers[p] = static_cast<int>(k);
    copy_record(state, 980, titles, title_temporary, data::kTitleFieldWidths, k);
    reviews.read(n);
    copy_record(state, 900, reviews, review_temporary, review_widths, k);
    index.read(n);
    copy_record(state, 940, index, index_temporary, data::kIndexFieldWidths, k);
  }
  // The last gathered pieces reach the disk while the step is still the writing's, and all of
  // the new file set is on disk before any copy starts.
  review_temporary.flush_to_disk();
  index_temporary.flush_to_disk();
  title_temporary.flush_to_disk();
}

void replace_data_files(RunState& state) {
  state.step = 881;
  state.files.close_all();

  // The temporaries were created in the order of kDataFiles.
  const std::vector<std::string> temporaries = state.created_temporaries;
  std::string data_files[3];
  for (std::size_t i = 0; i < 3; ++i) data_files[i] = name_on_disk(kDataFiles[i]);

  // The latest list must follow the numbering of whichever file set is in place: it is
  // renumbered in memory now and written just before the copies, and the trap puts it back
  // until the copies begin.
  prepare_latest_renumbering(state);

  // An interrupt now would leave the data files half replaced: it waits until they are whole.
  platform::hold_interrupts();
  write_latest_renumbering(state);
  // The temporaries' names must survive a crash during the copies as surely as their contents.
  platform::sync_directory();
  state.keep_temporaries = true;
  for (std::size_t i = 0; i < 3; ++i) {
    std::string command =
        "cp " + platform::shell_quote(temporaries[i]) + " " + platform::shell_quote(data_files[i]);
    int status = 0;
    try {
      status = platform::run_command(command);
    } catch (const Failure& failure) {
      throw Failure{code::kReplacement, "cannot run cp: " + failure.description};
    }
    if (status != 0) {
      throw Failure{code::kReplacement, "cp " + temporaries[i] + " " + data_files[i] +
                                            " failed with status " + std::to_string(status)};
    }
  }
  for (std::size_t i = 0; i < 3; ++i) verify_copy(data_files[i], temporaries[i]);
  state.keep_temporaries = false;
  state.latest.changing = false;
  platform::release_interrupts();

  // Each name leaves the list once its file is gone, so that the trap does not delete it twice.
  while (!state.created_temporaries.empty()) {
    platform::remove(state.created_temporaries.front());
    state.created_temporaries.erase(state.created_temporaries.begin());
  }
}

}  // namespace zedero
