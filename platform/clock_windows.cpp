// The local clock, for showing when a file was written.
#include <ctime>
#include <string>

#include "platform/system_calls.h"

namespace zedero::platform {

std::string local_time(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32];
  if (::localtime_s(&parts, &time) != 0 ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

}  // namespace zedero::platform
