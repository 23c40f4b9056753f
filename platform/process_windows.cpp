// The process's own settings: its standard handles, the mode of the files it creates, its user.
#include "platform/calls_windows.h"

namespace zedero::platform {

void open_standard_descriptors() {
  // A program started without them (from a service, say) writes to NUL instead of failing.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE present = ::GetStdHandle(which);
    if (present != nullptr && present != INVALID_HANDLE_VALUE) continue;
    const HANDLE null_device = open_null(false);
    if (null_device == INVALID_HANDLE_VALUE) fail("open", "NUL");
    if (!::SetStdHandle(which, null_device)) {
      ::CloseHandle(null_device);
      fail("open standard descriptor", "NUL");
    }
  }
}

// What status_of reports for a file the run creates (see create_private).
unsigned creation_mode() {
  return 0644;
}

// Windows knows its users by security identifiers, not numbers, and a file's owner is no test of
// who may write in the folder (its access control list decides): every file counts as the run's
// own.
std::uint64_t effective_user() {
  return 0;
}

std::optional<std::string> user_name(std::uint64_t) {
  return std::nullopt;
}

// Every file counts as the user's own already (effective_user), so the medium is never asked.
bool owners_are_the_mediums() {
  return false;
}

}  // namespace zedero::platform
