// The shipped program's fault seam: no call is ever made to fail.
#include "platform/system_calls.h"

namespace zedero::platform {

int injected_error(Call) {
  return 0;
}

}  // namespace zedero::platform
