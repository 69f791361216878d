// KVARN.INI values: an empty value is as if the key were missing, and the Telnet modes.
#include <gtest/gtest.h>

#include "platform/settings.h"

namespace kvarn::testing {
namespace {

TEST(SettingsValues, AnEmptyValueLeavesEveryKeyAtItsDefault) {
  Settings = {};  // whatever a test before left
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
    Settings = {};
    std::string problems;
    ParseSettings(std::string(c.Text) + "\n", [&](const std::string& p) { problems += p; });
    EXPECT_EQ(Settings.Telnet, c.Mode) << c.Text;
    EXPECT_EQ(!problems.empty(), c.Reported) << c.Text << ": " << problems;
  }
  Settings = {};
}

}  // namespace
}  // namespace kvarn::testing
