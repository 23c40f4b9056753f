// Numbers as the database stores them, and the byte order of titles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zedero::data {

// A space (a minus sign for a negative number), then the decimal digits: 12 gives " 12".
std::string number_text(long number);

// Skips leading spaces, reads an optional sign and the decimal digits up to the first other
// byte; 0 when no digit is read. Values past the range of long are held at its limit.
long text_to_number(std::string_view text);

// Byte by byte as unsigned values; the first differing byte decides; a proper prefix is smaller.
// Negative, zero or positive as a is smaller, equal or greater.
int compare_text(std::string_view a, std::string_view b);

// numerator / denominator to the nearest whole number (denominator > 0).
std::uint64_t round_to_whole(std::uint64_t numerator, std::uint64_t denominator);

// Text from outside (a title, a PATH entry) as it can be shown on a terminal: trailing spaces
// dropped, the rest as platform::printable_text escapes it.
std::string readable_text(std::string_view text);

}  // namespace zedero::data
