#include "errors/error_log.h"

#include <optional>

#include "data/fields.h"
#include "data/file_layouts.h"
#include "data/record_file.h"
#include "data/text.h"
#include "platform/failure.h"
#include "platform/file_names.h"
#include "platform/system_calls.h"

namespace zedero {
namespace {

void write_record(data::RecordFile& log, int failure_code, int step,
                  const std::string& description) {
  auto fields = data::split_fields(log.buffer(), data::kErrorLogFieldWidths);
  data::store_left(fields[0], error_message(failure_code, step));
  data::store_left(fields[1], description);
  log.write(1);
  log.close();
}

}  // namespace

std::string error_message(int failure_code, int step) {
  return "Error" + data::number_text(failure_code) + " in line" + data::number_text(step);
}

void write_error_log(int failure_code, int step, const std::string& description,
                     const platform::Audience& audience) {
  if (const std::optional<std::string> found = platform::find_on_disk(data::kErrorLog)) {
    data::RecordFile log(platform::File::open(*found), data::kDefaultRecordLength, false);
    write_record(log, failure_code, step, description);
    return;
  }
  const std::string name = platform::upper_case_name(data::kErrorLog);
  // Empty, it holds nothing to keep private: created with its mode at once, so that a run
  // stopped just after leaves it as a whole run would.
  data::RecordFile log(platform::File::create(name, audience), data::kDefaultRecordLength, false);
  try {
    log.give_audience(audience);
    write_record(log, failure_code, step, description);
  } catch (...) {
    // A log that holds no record would pass for one that does: what this run made goes again,
    // closed first (Windows removes no file the run holds open).
    log.abandon();
    try {
      platform::remove(name);
    } catch (const Failure&) {
    }
    throw;
  }
}

}  // namespace zedero
