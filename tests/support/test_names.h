// Names for parameterized tests that are the same in every build, so that a failing one can be
// run again by its name (ctest -R, --gtest_filter). Without a name, GoogleTest numbers the cases
// and CTest shows each parameter's bytes, pointers and all.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zedero::testing {

// The case's number in its list, then its bytes readably: letters and digits as they are, a space
// or a sign as _, any other byte as xNN. The number keeps names apart that read alike.
inline std::string parameter_name(std::size_t index, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name = std::to_string(index);
  if (!bytes.empty()) name += '_';
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= 'a' && byte <= 'z')) {
      name += c;
    } else if (byte >= ' ' && byte < 0x7F) {
      name += '_';
    } else {
      name += 'x';
      name += kHex[byte >> 4];
      name += kHex[byte & 0xF];
    }
  }
  return name;
}

// A name generator for parameters that GoogleTest can print (a PrintTo of their own, a string).
struct NameFromPrinting {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return parameter_name(info.index, ::testing::PrintToString(info.param));
  }
};

}  // namespace zedero::testing
