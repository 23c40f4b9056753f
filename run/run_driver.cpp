#include "run/run_driver.h"

#include <limits>
#include <new>

#include "data/text.h"
#include "errors/error_trap.h"
#include "platform/console.h"
#include "platform/file_deletion.h"
#include "platform/file_names.h"
#include "platform/interrupts.h"
#include "run/file_set_rewrite.h"
#include "run/title_sort.h"

namespace zedero {
namespace {

void show_opening_screen() {
  platform::clear_screen();
  platform::move_cursor(8, 29);
  platform::print_line("Brastovelin Sort Program");
  platform::move_cursor(10, 28);
  platform::print_line("Sorting files, please wait");
}

// Steps 850 to 852. Returns false when there are no reviews: the run then goes to step 890.
bool open_file_set(RunState& state) {
  state.step = 850;
  // A missing review file means an empty database; nothing needs creating to find that out.
  if (!platform::find_on_disk(data::kReviewFile)) return false;
  const std::size_t record_length = state.layout.review_record_length();
  data::RecordFile& reviews = state.files.open(data::kReviewFile, record_length);
  const std::uint64_t length = reviews.length();
  const std::uint64_t count = data::round_to_whole(length, record_length);
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int16_t>::max())) {
    throw Failure{code::kOutOfRange,
                  std::to_string(count) + " records in " + reviews.name() + " are more than 32767"};
  }
  state.record_count = static_cast<std::int16_t>(count);
  if (state.record_count == 0) {
    state.files.close_all();
    // Only a file with no bytes at all is deleted: shorter bytes may matter to someone.
    if (length == 0) platform::delete_file(data::kReviewFile);
    return false;
  }
  state.step = 851;
  state.files.open(data::kIndexFile, data::kIndexRecordLength);
  state.step = 852;
  state.files.open(data::kTitleFile, data::kTitleRecordLength);
  return true;
}

void main_sequence(RunState& state) {
  state.moved = false;
  state.table.keys.reserve(static_cast<std::size_t>(state.layout.maximum_reviews));
  state.table.old_numbers.reserve(static_cast<std::size_t>(state.layout.maximum_reviews));
  show_opening_screen();
  if (!open_file_set(state)) return;
  run_title_sort(state);
  state.step = 875;
  if (!state.moved) return;
  state.step = 880;
  // The rewrite renumbers the latest list as part of the replacement.
  run_file_set_rewrite(state);
}

}  // namespace

void end_run(RunState& state) {
  state.step = state.trap_entered ? 5000 : 890;
  state.files.close_all();
  platform::clear_screen();
}

int run_program() {
  RunState state;
  platform::reset_interrupts();
  try {
    platform::install_interrupt_handlers();
    main_sequence(state);
    end_run(state);
    return kExitNormal;
  } catch (const Failure& failure) {
    return enter_error_trap(state, failure);
  } catch (const std::bad_alloc&) {
    return enter_error_trap(state, Failure{code::kOutOfMemory, "out of memory"});
  }
}

}  // namespace zedero
