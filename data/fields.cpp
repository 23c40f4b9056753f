/*
 * Cuts a record into views of its own bytes and fills such views with padded text, so a store
 * through a field changes the record itself.
 */
#include "data/fields.h"

#include <algorithm>
#include <cassert>

#include "data/file_layouts.h"
#include "data/text.h"

namespace zedero::data {

std::vector<Field> split_fields(std::span<char> record, std::span<const std::size_t> widths) {
  std::vector<Field> fields;
  fields.reserve(widths.size());
  std::size_t offset = 0;
  for (std::size_t width : widths) {
    // The widths may add up to less than the record; the bytes left over belong to no field.
    assert(offset + width <= record.size());
    fields.push_back(record.subspan(offset, width));
    offset += width;
  }
  return fields;
}

void store_left(Field field, std::string_view text) {
  std::size_t kept = std::min(text.size(), field.size());
  std::copy_n(text.data(), kept, field.data());
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(kept), field.end(), ' ');
}

void store_right(Field field, std::string_view text) {
  std::size_t kept = std::min(text.size(), field.size());
  // Text too long still loses its end, not its start: "123456" in 5 bytes becomes "12345", with no
  // padding.
  std::size_t pad = field.size() - kept;
  std::fill_n(field.data(), pad, ' ');
  std::copy_n(text.data(), kept, field.data() + pad);
}

Field latest_number_field(std::span<char> entry) {
  // Widths 58 and 5 put the number at offset 58.
  return split_fields(entry, kLatestFieldWidths)[1];
}

long latest_entry_number(std::span<char> entry) {
  return text_to_number(field_text(latest_number_field(entry)));
}

}  // namespace zedero::data
