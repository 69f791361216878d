// The case-blind lookup of the host directory's files: only a whole name matches, and an
// entry spelt exactly as asked wins over another that differs only in case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake/fixture.h"
#include "platform/files.h"

namespace kvarn::testing {
namespace {

class LookupTest : public FakePlatformTest {};

TEST_F(LookupTest, OnlyAWholeNameMatchesAndTheExactSpellingWins) {
  struct {
    const char* Name;
    std::vector<std::string> Present;  // each file holds its own name
    const char* Asked;
    const char* Found;  // the entry's name, or nullptr for none
  } cases[] = {
      {"another case", {"kvarn.dte"}, "KVARN.DTE", "kvarn.dte"},
      {"a longer name is not the file", {"KVARN.DTE"}, "KVARN.DT", nullptr},
      {"a shorter name is not the file", {"KVARN.DT"}, "KVARN.DTE", nullptr},
      {"a name with a tail is not the file", {"MAIL1.DAT.bak", "MAIL1.DATX"}, "mail1.dat", nullptr},
      {"exact lower case beside upper", {"MAIL1.DAT", "mail1.dat"}, "mail1.dat", "mail1.dat"},
      {"exact upper case beside lower", {"MAIL1.DAT", "mail1.dat"}, "MAIL1.DAT", "MAIL1.DAT"},
      {"exact mixed case beside two others",
       {"MAIL1.DAT", "Mail1.Dat", "mail1.dat"},
       "Mail1.Dat",
       "Mail1.Dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> made;
    for (const auto& name : c.Present) {
      WriteHostFile(name, name);
      made.push_back(name);
    }
    const std::string asked = Path(c.Asked);
    if (c.Found == nullptr) {
      EXPECT_EQ(ResolvePath(asked), asked);
      EXPECT_EQ(FileSize(asked), -1);
    } else {
      EXPECT_EQ(ResolvePath(asked), Path(c.Found));
      EXPECT_EQ(ReadWholeFile(asked), c.Found);
    }
    for (const auto& name : made) std::remove(Path(name).c_str());
  }
}

}  // namespace
}  // namespace kvarn::testing
