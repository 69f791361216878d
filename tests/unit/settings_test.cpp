// KVARN.INI's reader: each problem is reported with its line, a key set twice included.
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvarn::testing {
namespace {

std::vector<std::string> Problems(const std::string& text) {
  std::vector<std::string> problems;
  Settings = {};
  ParseSettings(text, [&](const std::string& message) { problems.push_back(message); });
  return problems;
}

TEST(SettingsReport, EachProblemNamesItsLine) {
  const struct {
    const char* Text;
    std::vector<std::string> Problems;
  } cases[] = {
      {"BBSName = A\r\n; note\r\n\r\nCOM1 = /dev/ttyUSB0\r\n", {}},
      {"BBSName = A\r\nCOM1 /dev/ttyS1\r\n", {"KVARN.INI line 2 ignored: no '='"}},
      {"Colour = red\n", {"KVARN.INI line 1 ignored: unknown key COLOUR"}},
      {"BBSName = A\r\n\r\nbbsname = B\r\n",
       {"KVARN.INI line 3: duplicate key BBSNAME (first set on line 1); this line wins"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Problems(c.Text), c.Problems);
  }
  // The later line still wins, and the line of each key is known.
  Problems("BBSName = A\r\nCOM2 = /dev/ttyUSB1\r\nbbsname = B\r\n");
  EXPECT_EQ(Settings.BBSName, "B");
  EXPECT_EQ(SettingsKeyLines.at("BBSNAME"), 3);
  EXPECT_EQ(SettingsKeyLines.at("COM2"), 2);
  Settings = {};
}

}  // namespace
}  // namespace kvarn::testing
