// KVARN.INI: the module's few settings, all optional. Lines "Key = Value"; blank lines and
// lines starting with ";" are ignored; keys are matched without regard to case; an empty
// value leaves the key's default.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace kvarn {

// Whether a line on standard input/output speaks telnet: Auto is on for a socket only.
enum class TelnetMode { Auto, On, Off };

struct SettingsRecord {
  std::string BBSName = "the BBS";  // the farewell line's bulletin board name
  std::string ComDevice[4] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
  std::string Console;  // where local output goes when stdout carries no terminal
  TelnetMode Telnet = TelnetMode::Auto;
  // Minutes a key question waits for a key before the visit ends as at the time limit;
  // 0: no limit but the caller's time. Four minutes stays under the idle limit a BBS
  // itself commonly puts on a caller (five minutes or more), so the module ends its visit
  // in its own words before the BBS kills it; no question of the story needs that long.
  int32_t Inactivity = 4;
};

// The most Inactivity may be: a day.
constexpr int32_t kMostInactivity = 24 * 60;

extern SettingsRecord Settings;

// The most a settings file can sensibly hold: a few keys and their comments fit in 64 KiB.
constexpr int64_t kSettingsFileLimit = int64_t{64} << 10;

// Reads the settings file when it exists (found without regard to case); an unknown key or
// a malformed line is handed to report and otherwise ignored. Resets to defaults first. A
// file larger than kSettingsFileLimit is not read: RuntimeFailure, the defaults in force.
void LoadSettings(const std::string& path, const std::function<void(const std::string&)>& report);

// The line of the file that set each key (upper case) that the last parse met, known or
// not: the sysop's diagnosis names the line of a setting it finds wrong.
extern std::map<std::string, int> SettingsKeyLines;

// Parses settings text (the file's contents) into Settings.
void ParseSettings(const std::string& text, const std::function<void(const std::string&)>& report);

}  // namespace kvarn
