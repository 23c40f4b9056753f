/*
 * Fills in the review field widths that vary with the layout.
 */
#include "data/file_layouts.h"

namespace zedero::data {

std::array<std::size_t, 25> review_field_widths(const LayoutParameters& layout) {
  std::array<std::size_t, 25> widths = {
      15, 25, 1, 2, 6, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, layout.field16_width, 10};
  // At most 8 fit, as 17 + 8 = 25; those not set stay 0 wide.
  for (std::size_t i = 0; i < layout.repeated_field_count; ++i) {
    widths[17 + i] = layout.repeated_field_width;
  }
  return widths;
}

}  // namespace zedero::data
