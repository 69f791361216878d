/*
 * Builds the screen texts from player and module data, fills the node file's values for a visit,
 * and reads the number a caller types. Menus number their lines from 1 and ParseChoice accepts the
 * same numbers, so a caller subtracts 1 to get the vector index.
 */
#include "screens.h"

namespace duskhost {

std::string PlayerListScreen(const std::vector<Player>& players) {
  std::string text = "\x1b[2J\x1b[H" + AnsiColor(15) + "Duskmoor - who are you?\r\n\r\n";
  for (size_t i = 0; i < players.size(); i++) {
    std::string number = std::to_string(i + 1);
    // The extra blank lines up one- and two-digit numbers.
    text += AnsiColor(2) + std::string(number.size() < 2 ? " " : "") + number + ") " +
            AnsiColor(2) + RenderColorCodes(players[i].Name);
    // Padding goes by the name without colour codes, as those take bytes but no columns. Ten
    // visible characters get 12 blanks; 22 or more get one.
    size_t shown = StripColorCodes(players[i].Name).size();
    text += std::string(shown < 22 ? 22 - shown : 1, ' ') + AnsiColor(10) + "level " +
            std::to_string(players[i].Level) + "\r\n";
  }
  return text + AnsiColor(7);
}

std::string OtherPlacesScreen(const Player& player, const std::vector<ModuleEntry>& modules) {
  std::string text = "\r\n" + AnsiColor(15) + "Other Places" + AnsiColor(2) + " - " +
                     RenderColorCodes(player.Name) + "\r\n" + AnsiColor(10) + std::string(40, '-') +
                     "\r\n";
  for (size_t i = 0; i < modules.size(); i++) {
    text += AnsiColor(2) + "(" + AnsiColor(10) + std::to_string(i + 1) + AnsiColor(2) + ") " +
            AnsiColor(2) + RenderColorCodes(modules[i].MenuLine) + "\r\n";
  }
  if (modules.empty()) text += AnsiColor(2) + "No other places are open today.\r\n";
  text += AnsiColor(2) + "(" + AnsiColor(10) + "Q" + AnsiColor(2) + ") Back to the village\r\n";
  return text + AnsiColor(7);
}

std::string StandingLine(const Player& player) {
  return AnsiColor(15) + RenderColorCodes(player.Name) + AnsiColor(2) + ": " +
         std::to_string(player.Gold) + " gold, " + std::to_string(player.Experience) +
         " experience, " + std::to_string(player.Charm) + " charm" + AnsiColor(7) + "\r\n";
}

// Node, minutes, speed and the other fields keep their NodeFile defaults, which describe a local
// game; a visit on another line has to set them afterwards.
NodeFile NodeFileFor(const Player& player, int index) {
  NodeFile node;
  node.PlayerIndex = index;
  node.NameCoded = player.Name;
  std::string real = player.RealName.empty() ? StripColorCodes(player.Name) : player.RealName;
  size_t blank = real.find(' ');
  // The split is at the first blank: "Anna Maria Berg" gives "Anna" and "Maria Berg". Without a
  // blank the whole name goes here and LastName stays empty, which EncodeNodeFile writes as "-".
  node.FirstName = real.substr(0, blank);
  node.LastName = blank == std::string::npos ? "" : real.substr(blank + 1);
  return node;
}

int ParseChoice(const std::string& text, int count) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  if (begin == std::string::npos) return 0;
  std::string word = text.substr(begin, end - begin + 1);
  // Four characters keep value at 9999 or less, so it cannot overflow; "00012" is refused too.
  if (word.size() > 4) return 0;
  int value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  // With count 12, "12" gives 12, while "13" and "0" give 0, which PlayLocal takes as a reason to
  // ask again.
  return value >= 1 && value <= count ? value : 0;
}

}  // namespace duskhost
