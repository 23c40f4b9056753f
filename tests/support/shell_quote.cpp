/*
 * Wraps the word in single quotes, ending and reopening them around each inner quote: it's becomes
 * 'it'\''s'.
 */
#include "tests/support/shell_quote.h"

namespace zedero::testing {

std::string shell_quote(std::string_view word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

}  // namespace zedero::testing
