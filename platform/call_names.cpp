// The names of the calls and of the kinds of file, the same on every system.
#include "platform/system_calls.h"

namespace zedero::platform {

// The names are string literals, so the pointer stays valid for the whole run and is never freed.
// With no default case, a compiler that checks enum switches can point out a Call added without a
// name.
const char* call_name(Call call) {
  switch (call) {
    case Call::kOpen:
      return "open";
    case Call::kRead:
      return "read";
    case Call::kWrite:
      return "write";
    case Call::kSync:
      return "sync";
    case Call::kClose:
      return "close";
    case Call::kStatus:
      return "status";
    case Call::kDelete:
      return "delete";
    case Call::kScanDirectory:
      return "scan";
    case Call::kRunCommand:
      return "command";
    case Call::kConsole:
      return "console";
    case Call::kLock:
      return "lock";
    case Call::kMode:
      return "mode";
    case Call::kGroup:
      return "group";
    case Call::kAccessList:
      return "access list";
  }
  // Reached only by a value that is none of the cases above, such as one cast from an integer.
  return "?";
}

const char* kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::kRegular:
      return "a regular file";
    case FileKind::kDirectory:
      return "a directory";
    case FileKind::kFifo:
      return "a FIFO";
    case FileKind::kLink:
      return "a symbolic link";
    case FileKind::kDevice:
      return "a device";
    case FileKind::kSocket:
      return "a socket";
    // Leaves the switch to share the answer below with values outside the enumeration.
    case FileKind::kOther:
      break;
  }
  return "an unknown kind of file";
}

}  // namespace zedero::platform
