// KVARN.INI values: an empty value is as if the key were missing, the Telnet modes and the
// inactivity minutes.
#include <gtest/gtest.h>

#include "platform/settings.h"

namespace kvarn::testing {
namespace {

TEST(SettingsValues, AnEmptyValueLeavesEveryKeyAtItsDefault) {
  Settings = {};  // what an earlier test of this process left does not count
  std::vector<std::string> problems;
  ParseSettings("COM2 = /dev/ttyUSB0\nTelnet = off\n",
                [&](const std::string& p) { problems.push_back(p); });
  // Empty, blank and tab-only values: as missing, with nothing reported.
  ParseSettings("BBSName =\nConsole =   \nCOM1 =\t\nCOM2 =\nTelnet =\n",
                [&](const std::string& p) { problems.push_back(p); });
  const SettingsRecord defaults;
  EXPECT_EQ(Settings.BBSName, "the BBS");
  EXPECT_EQ(Settings.Console, "");
  EXPECT_EQ(Settings.ComDevice[0], defaults.ComDevice[0]);
  EXPECT_EQ(Settings.ComDevice[1], "/dev/ttyUSB0");  // an earlier value is not wiped either
  EXPECT_EQ(Settings.Telnet, TelnetMode::Off);
  EXPECT_EQ(problems, std::vector<std::string>{});
  Settings = {};
}

// One line parsed from the defaults: what it reported, "" when nothing.
std::string ParsedAlone(const std::string& line) {
  Settings = {};
  std::string problems;
  ParseSettings(line + "\n", [&](const std::string& p) { problems += p; });
  return problems;
}

TEST(SettingsValues, TelnetModesAreReadWithoutRegardToCase) {
  const struct {
    const char* Text;
    TelnetMode Mode;
    bool Reported;
  } kCases[] = {
      {"Telnet = on", TelnetMode::On, false},
      {"TELNET = OFF", TelnetMode::Off, false},
      {"telnet = Auto", TelnetMode::Auto, false},
      {"Telnet = yes", TelnetMode::Auto, true},
  };
  for (const auto& c : kCases) {
    const std::string problems = ParsedAlone(c.Text);
    EXPECT_EQ(Settings.Telnet, c.Mode) << c.Text;
    EXPECT_EQ(!problems.empty(), c.Reported) << c.Text << ": " << problems;
  }
  Settings = {};
}

TEST(SettingsValues, InactivityIsWholeMinutesUpToADay) {
  const struct {
    const char* Text;
    int32_t Minutes;
    bool Reported;
  } kCases[] = {
      {"Inactivity = 10", 10, false},     {"INACTIVITY = 0", 0, false},
      {"inactivity = 1440", 1440, false}, {"Inactivity =", 4, false},
      {"Inactivity = 1441", 4, true},     {"Inactivity = -1", 4, true},
      {"Inactivity = 5 min", 4, true},    {"Inactivity = 99999999999", 4, true},
  };
  for (const auto& c : kCases) {
    const std::string problems = ParsedAlone(c.Text);
    EXPECT_EQ(Settings.Inactivity, c.Minutes) << c.Text;
    EXPECT_EQ(!problems.empty(), c.Reported) << c.Text << ": " << problems;
  }
  Settings = {};
}

}  // namespace
}  // namespace kvarn::testing
