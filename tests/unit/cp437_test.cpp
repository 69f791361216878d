// The PC character set on a UTF-8 local terminal: ASCII runs pass unchanged, each byte of
// the high half becomes its character, wherever it stands in the text.
#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <string>

namespace kvarn::testing {
namespace {

TEST(Cp437, HighBytesBecomeTheirCharactersAndAsciiRunsStay) {
  struct {
    std::string Bytes;
    std::string Shown;
  } cases[] = {
      {"", ""},
      {"plain \x1b[0;1;33;40m text\x7f", "plain \x1b[0;1;33;40m text\x7f"},
      {"\x80", "\xc3\x87"},                                      // the first of the high half
      {"\xff", "\xc2\xa0"},                                      // the last: a no-break space
      {"\xb0\xb1\xb2", "\xe2\x96\x91\xe2\x96\x92\xe2\x96\x93"},  // shades, back to back
      {"a\x9e"
       "b",
       "a\xe2\x82\xa7"
       "b"},  // the peseta sign between two letters
      {"\xe1"
       "12\xe3",
       "\xc3\x9f"
       "12\xcf\x80"},
      // Longer runs of ASCII around the high bytes, at every place in an eight-byte word.
      {"0123456789abcdef\xdb"
       "0123456\xdc",
       "0123456789abcdef\xe2\x96\x88"
       "0123456\xe2\x96\x84"},
      {"1234567\xc4"
       "12345678",
       "1234567\xe2\x94\x80"
       "12345678"},
      {"12345678\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4"
       "x",
       "12345678\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
       "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
       "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(Cp437ToUtf8(c.Bytes), c.Shown);
    std::string out = "kept:";
    AppendCp437AsUtf8(c.Bytes, out);
    EXPECT_EQ(out, "kept:" + c.Shown);
  }
}

}  // namespace
}  // namespace kvarn::testing
