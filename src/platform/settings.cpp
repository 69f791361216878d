/*
 * Turns the text of KVARN.INI into the global settings record. LoadSettings puts the defaults
 * back, then reads the file and hands its text to ParseSettings, which walks it line by line and
 * overwrites only fields given a usable value. A bad line goes to the report callback and parsing
 * goes on, so one mistake does not cost the other settings. The map of key lines is filled on the
 * way and also reveals duplicates.
 */
#include "platform/settings.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/files.h"
#include "platform/files/bounded.h"

namespace kvarn {

SettingsRecord Settings;
std::map<std::string, int> SettingsKeyLines;

namespace {

std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The cast to unsigned char matters: toupper is undefined for a negative char other than EOF.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Clears the key lines but not Settings: a field the text does not set keeps its present value.
void ParseSettings(const std::string& text, const std::function<void(const std::string&)>& report) {
  size_t start = 0;
  int number = 0;
  SettingsKeyLines.clear();
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Trimmed(text.substr(start, end - start));
    // Without a final newline end is the text's size, so start passes it and the loop stops.
    start = end + 1;
    // Counted before blank and comment lines are skipped, so reports match the file's own
    // numbering.
    number++;
    if (line.empty() || line[0] == ';') continue;
    // Only the first '=' splits: "BBSName = A=B" gives the value "A=B".
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      report("KVARN.INI line " + std::to_string(number) + " ignored: no '='");
      continue;
    }
    std::string key = Upper(Trimmed(line.substr(0, equals)));
    std::string value = Trimmed(line.substr(equals + 1));
    // A key set twice: the later line wins, as it always has, but not silently.
    if (auto earlier = SettingsKeyLines.find(key); earlier != SettingsKeyLines.end()) {
      report("KVARN.INI line " + std::to_string(number) + ": duplicate key " + key +
             " (first set on line " + std::to_string(earlier->second) + "); this line wins");
    }
    SettingsKeyLines[key] = number;
    // An empty value is as if the key were missing: the default stays.
    auto set = [&](std::string& field) {
      if (!value.empty()) field = value;
    };
    if (key == "BBSNAME") {
      set(Settings.BBSName);
    } else if (key == "CONSOLE") {
      set(Settings.Console);
    } else if (key.size() == 4 && key.compare(0, 3, "COM") == 0 && key[3] >= '1' && key[3] <= '4') {
      set(Settings.ComDevice[key[3] - '1']);
    } else if (key == "TELNET") {
      const std::string mode = Upper(value);
      if (mode.empty()) {
        // as missing
      } else if (mode == "AUTO") {
        Settings.Telnet = TelnetMode::Auto;
      } else if (mode == "ON") {
        Settings.Telnet = TelnetMode::On;
      } else if (mode == "OFF") {
        Settings.Telnet = TelnetMode::Off;
      } else {
        report("KVARN.INI line " + std::to_string(number) + " ignored: Telnet is auto, on or off");
      }
    } else if (key == "INACTIVITY") {
      if (value.empty()) continue;
      // At most four digits keeps stoi from overflowing: "1440" passes, "1441" fails the range
      // check, and "-5" or "10m" becomes -1 and is refused.
      const bool digits =
          value.size() <= 4 && value.find_first_not_of("0123456789") == std::string::npos;
      const int minutes = digits ? std::stoi(value) : -1;
      if (minutes < 0 || minutes > kMostInactivity) {
        report("KVARN.INI line " + std::to_string(number) +
               " ignored: Inactivity is a number of minutes, 0 (none) to " +
               std::to_string(kMostInactivity));
      } else {
        Settings.Inactivity = minutes;
      }
    } else {
      report("KVARN.INI line " + std::to_string(number) + " ignored: unknown key " + key);
    }
  }
}

void LoadSettings(const std::string& path, const std::function<void(const std::string&)>& report) {
  // Reset before anything can return or throw, so a missing or oversized file leaves the defaults.
  Settings = {};
  SettingsKeyLines.clear();
  if (FileSize(path) < 0) return;
  ParseSettings(ReadWholeFileBounded(path, kSettingsFileLimit), report);
}

}  // namespace kvarn
