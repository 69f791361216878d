// The local terminal's character set from the locale's name, as the C library picks the
// name: LC_ALL, then LC_CTYPE, then LANG, the first that is set and not empty.
#include "platform/linux/charset.h"

#include <gtest/gtest.h>

namespace kvarn::testing {
namespace {

using linuxsys::CharsetOfLocaleName;
using linuxsys::NamedCharset;

TEST(Charset, TheFirstSetNameDecidesByItsCharacterSet) {
  struct {
    const char *All, *Ctype, *Lang;
    NamedCharset Expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, NamedCharset::Other},  // nothing set: the C locale
      {nullptr, nullptr, "C.UTF-8", NamedCharset::Utf8},
      {nullptr, nullptr, "en_GB.utf8", NamedCharset::Utf8},
      {nullptr, nullptr, "de_DE.UTF8@euro", NamedCharset::Utf8},
      {nullptr, nullptr, "de_DE.ISO-8859-15@euro", NamedCharset::Other},
      {nullptr, nullptr, "C", NamedCharset::Other},
      {nullptr, nullptr, "POSIX", NamedCharset::Other},
      {nullptr, nullptr, "en_US", NamedCharset::Unnamed},  // the installed locale tells
      {"", "", "C.UTF-8", NamedCharset::Utf8},             // empty is not set
      {"C", nullptr, "C.UTF-8", NamedCharset::Other},      // LC_ALL before LANG
      {nullptr, "POSIX", "C.UTF-8", NamedCharset::Other},  // LC_CTYPE before LANG
      {nullptr, "fr_FR.UTF-8", "C", NamedCharset::Utf8},
      {nullptr, nullptr, "xx.UTF-16", NamedCharset::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.All ? c.All : "-") << " " << (c.Ctype ? c.Ctype : "-")
                                      << " " << (c.Lang ? c.Lang : "-"));
    EXPECT_EQ(CharsetOfLocaleName(c.All, c.Ctype, c.Lang), c.Expected);
  }
}

}  // namespace
}  // namespace kvarn::testing
