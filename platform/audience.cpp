// What two audiences share, the same on every system.
#include "platform/system_calls.h"

namespace zedero::platform {

Audience common_audience(const Audience& a, const Audience& b) {
  if (a.usual) return b;
  if (b.usual) return a;
  Audience both = a;
  both.mode = a.mode & b.mode;
  if (a.access_list != b.access_list || (!a.access_list.empty() && a.group != b.group)) {
    // Who either list lets in is not worked out: the owner alone is in both.
    both.access_list.clear();
    both.mode &= 0700;
  } else if (a.group != b.group) {
    both.mode &= ~0070u;
  }
  return both;
}

}  // namespace zedero::platform
