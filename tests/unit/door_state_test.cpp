/*
 * Checks text trimming and number formatting on fixed inputs, with no fixture or door state.
 */
#include <gtest/gtest.h>

#include "door/state.h"

namespace kvarn {
namespace {

TEST(TrimBlank, RemovesControlBytesAndBlanksAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\tinner text\r\n  ", "inner text"},
      {"\x80 keep \xff", "\x80 keep \xff"},  // bytes 128-255 are text
      {" \x01\x1f\r\n ", ""},
      {"", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimBlank(c.in), c.out) << c.in;
}

// The blank stands where a minus sign would, so 48 and -16 both take three characters.
TEST(SignedDecimal, LeadingBlankForNonNegative) {
  EXPECT_EQ(SignedDecimal(0), " 0");
  EXPECT_EQ(SignedDecimal(48), " 48");
  EXPECT_EQ(SignedDecimal(-16), "-16");
}

}  // namespace
}  // namespace kvarn
