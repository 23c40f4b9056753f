// ZE-DERO.ERR: record 1 holds the last failure.
#pragma once

#include <string>

#include "platform/system_calls.h"

namespace zedero {

// "Error", the code's number text, " in line", the step's number text: "Error 53 in line 850".
std::string error_message(int failure_code, int step);

// Writes record 1 of the error log: the message, then `description`, each padded with spaces.
// Other records of the log are left alone; a new log is given `audience`. The log is on disk when
// this returns. A log that this call creates and then cannot write is removed again.
void write_error_log(int failure_code, int step, const std::string& description,
                     const platform::Audience& audience);

}  // namespace zedero
