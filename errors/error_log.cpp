#include "errors/error_log.h"

#include "data/fields.h"
#include "data/file_layouts.h"
#include "data/record_file.h"
#include "data/text.h"

namespace zedero {

std::string error_message(int failure_code, int step) {
  return "Error" + data::number_text(failure_code) + " in line" + data::number_text(step);
}

void write_error_log(int failure_code, int step, const std::string& description, unsigned mode) {
  data::OpenFiles files(1);
  data::RecordFile& log = files.open_or_create(data::kErrorLog, 0, mode);
  auto fields = data::split_fields(log.buffer(), data::kErrorLogFieldWidths);
  data::store_left(fields[0], error_message(failure_code, step));
  data::store_left(fields[1], description);
  log.write(1);
  files.close_all();
}

}  // namespace zedero
