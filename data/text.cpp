/*
 * Converts numbers to and from their stored text, orders titles bytewise and prepares text for
 * display, in functions that keep no state between calls.
 */
#include "data/text.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/failure.h"

namespace zedero::data {

std::string number_text(long number) {
  std::string digits = std::to_string(number);
  if (number < 0) return digits;  // to_string already leads with the minus sign
  return " " + digits;
}

long text_to_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // Tested before multiplying, because signed overflow is undefined. Once value is held at
    // LONG_MAX, this test holds for every later digit and it stays there; a minus sign then gives
    // -LONG_MAX, never LONG_MIN.
    if (value > (LONG_MAX - digit) / 10) {
      value = LONG_MAX;
    } else {
      value = value * 10 + digit;
    }
  }
  return negative ? -value : value;
}

int compare_text(std::string_view a, std::string_view b) {
  std::size_t common = std::min(a.size(), b.size());
  if (common > 0) {
    if (int order = std::memcmp(a.data(), b.data(), common); order != 0) return order;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::uint64_t round_to_whole(std::uint64_t numerator, std::uint64_t denominator) {
  // An exact half rounds up: 7 / 2 gives 3 with remainder 1, and 1 * 2 >= 2 adds one, so 4.
  return numerator / denominator + (numerator % denominator * 2 >= denominator ? 1 : 0);
}

std::string readable_text(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return printable_text(text);
}

}  // namespace zedero::data
