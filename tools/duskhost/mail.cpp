/*
 * Turns a player's mail file into changes to the player's record plus screen text, and renders the
 * news. ReadMail drives the first job: ParseMail sorts lines into text and summed amounts,
 * ApplyMail clamps the sums into a copy of the record, and the copies before and after give the
 * reported changes. The record is written before the mail file is deleted, so a failed write that
 * throws leaves the mail for the next reading.
 */
#include "mail.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <sstream>

namespace duskhost {

namespace {

// The amount of a command line, or false when the line is not one. Long digit strings
// saturate instead of wrapping.
bool CommandAmount(const std::string& line, size_t from, int64_t& amount) {
  // The caller must ensure from <= line.size(), or substr throws. Blanks are trimmed at the end
  // but not in front, so "`G250 " is a command and "`G 250" stays text.
  std::string rest = line.substr(from);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
  size_t i = 0;
  bool negative = false;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) negative = rest[i++] == '-';
  if (i == rest.size()) return false;
  int64_t value = 0;
  for (; i < rest.size(); i++) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    // Capping after each digit keeps value * 10 well inside 64 bits however long the string is.
    value = std::min<int64_t>(value * 10 + (rest[i] - '0'), std::numeric_limits<int32_t>::max());
  }
  amount = negative ? -value : value;
  return true;
}

template <typename T>
T Clamped(int64_t base, int64_t delta) {
  // The sum is made in 64 bits before narrowing: gold 100 with -250 gives 0, charm 32760 with +100
  // gives 32767.
  return static_cast<T>(std::clamp<int64_t>(base + delta, 0, std::numeric_limits<T>::max()));
}

}  // namespace

Mail ParseMail(const std::string& bytes) {
  Mail mail;
  for (const std::string& line : TextLines(bytes)) {
    int64_t amount = 0;
    // A back-quoted line that fails here or matches no letter below, such as a colour code or a
    // bare "`G", falls through to the text lines.
    if (line.size() >= 2 && line[0] == '`' && CommandAmount(line, 2, amount)) {
      if (line[1] == 'G' || line[1] == 'g') {
        mail.Gold += amount;
        mail.Commands++;
        continue;
      }
      if (line[1] == 'E' || line[1] == 'e') {
        mail.Experience += amount;
        mail.Commands++;
        continue;
      }
      if (line[1] == '}') {
        mail.Charm += amount;
        mail.Commands++;
        continue;
      }
    }
    mail.TextLines.push_back(line);
  }
  return mail;
}

void ApplyMail(Player& player, const Mail& mail) {
  player.Gold = Clamped<int32_t>(player.Gold, mail.Gold);
  player.Experience = Clamped<int32_t>(player.Experience, mail.Experience);
  player.Charm = Clamped<int16_t>(player.Charm, mail.Charm);
}

std::string ReadMail(const std::string& dir, int index) {
  std::string path = HostFile(dir, "MAIL" + std::to_string(index) + ".DAT");
  // The mail lock is held until the file is gone, so an item a module appends meanwhile
  // is not deleted unread; the player file's lock is taken inside it, always in this order.
  SharedFileLock mailLock(path);
  std::string bytes = ReadFileBytes(path);
  if (bytes.empty()) return "";
  Mail mail = ParseMail(bytes);
  Player before = ReadPlayer(dir, index);
  Player after = before;
  ApplyMail(after, mail);
  if (mail.Commands > 0) WritePlayer(dir, index, after);
  ::unlink(path.c_str());

  std::string shown = AnsiColor(14) + "You have mail:\r\n";
  for (const std::string& line : mail.TextLines) {
    shown += AnsiColor(2) + "  " + RenderColorCodes(line) + "\r\n";
  }
  // Shows the clamped effect, not the amount in the mail: gold 100 and "`G-250" read "100 -> 0".
  auto change = [&](const char* what, int64_t from, int64_t to) {
    if (from != to) {
      shown += AnsiColor(15) + "  " + what + ": " + std::to_string(from) + " -> " +
               std::to_string(to) + "\r\n";
    }
  };
  change("Gold", before.Gold, after.Gold);
  change("Experience", before.Experience, after.Experience);
  change("Charm", before.Charm, after.Charm);
  return shown + AnsiColor(7);
}

std::string ShowNews(const std::string& dir) {
  std::string path = HostFile(dir, "LOGNOW.TXT");
  std::string bytes;
  {
    // The lock covers the read alone; rendering works on the copy.
    SharedFileLock lock(path);
    bytes = ReadFileBytes(path);
  }
  std::vector<std::string> lines = TextLines(bytes);
  if (lines.empty()) return "";
  std::string shown = AnsiColor(14) + "The day's news:\r\n";
  for (const std::string& line : lines) shown += AnsiColor(2) + RenderColorCodes(line) + "\r\n";
  return shown + AnsiColor(7);
}

}  // namespace duskhost
