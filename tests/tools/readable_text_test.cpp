// How ze-dero-list shows the bytes of a title: nothing hidden, nothing that can be misread.
#include <gtest/gtest.h>

#include <string>

#include "tools/ze_dero_list/listing.h"

namespace zedero::listing {
namespace {

struct Case {
  std::string bytes;
  std::string shown;
};

TEST(ReadableText, ShowsEveryByteUnambiguously) {
  for (const Case& c : {
           Case{"Plain title", "Plain title"},
           Case{"Trailing   ", "Trailing"},
           Case{"   Leading and  inner", "   Leading and  inner"},
           Case{std::string(64, ' '), ""},
           Case{std::string("a\0b", 3), "a\\x00b"},
           Case{"Caf\xe9", "Caf\\xe9"},
           Case{"\x7f\x1f\xff", "\\x7f\\x1f\\xff"},
           Case{"tab\there", "tab\\x09here"},
           // A backslash is doubled, so that text which looks like an escape is told apart.
           Case{"\\x41", "\\\\x41"},
           // Only spaces are trimmed; a byte shown escaped at the end stays.
           Case{std::string("end\0  ", 6), "end\\x00"},
           Case{"~ !", "~ !"},
       }) {
    EXPECT_EQ(readable_text(c.bytes), c.shown) << c.bytes;
  }
}

}  // namespace
}  // namespace zedero::listing
