// A record buffer seen as consecutive fixed-width fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zedero::data {

using Field = std::span<char>;

// Splits `record` into fields of the given widths, from its first byte on, with no gaps.
std::vector<Field> split_fields(std::span<char> record, std::span<const std::size_t> widths);

inline std::string_view field_text(Field field) {
  return {field.data(), field.size()};
}

// Copies `text` in from the left, pads with spaces on the right, drops what does not fit.
void store_left(Field field, std::string_view text);
// As store_left, but padded with spaces on the left.
void store_right(Field field, std::string_view text);

// The field of a latest-list entry (kLatestEntryLength bytes) that holds the number of the review
// it names, right-aligned after the entry's text.
Field latest_number_field(std::span<char> entry);
// The number of the review a latest-list entry names, as every reader of the list takes it.
long latest_entry_number(std::span<char> entry);
// Whether that number names one of `count` reviews; an entry that names none keeps its number.
constexpr bool names_review(long number, std::uint64_t count) {
  return number >= 1 && static_cast<std::uint64_t>(number) <= count;
}

}  // namespace zedero::data
