// Who may use a file. Windows has no permission bits, groups of a file or POSIX access lists: a
// new file takes the access control list its folder hands down, the same list the data files
// beside it have from that folder (see create_private), so there is nothing to give it. The calls
// are asked of the fault seam all the same, as their POSIX forms are.
#include "platform/calls_windows.h"
#include "platform/gate.h"

namespace zedero::platform {

Audience audience_of(int, const std::string& name, const FileStatus& status) {
  gate(Call::kAccessList, "read the access list of", name);
  return Audience{status.mode, status.group, {}, false};
}

// The read-only attribute is left alone too, since a file the run writes must stay writable.
void give_audience(int, const std::string& name, const Audience& audience) {
  if (audience.usual) return;
  gate(Call::kGroup, "set the group of", name);
  gate(Call::kAccessList, "remove the access list of", name);
  gate(Call::kMode, "set the mode of", name);
}

}  // namespace zedero::platform
