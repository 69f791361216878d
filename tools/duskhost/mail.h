// What the host does after a module has run: it reads the player's mail, showing the text
// lines and applying the command lines to the player's record, and shows the day's news.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostfiles.h"

namespace duskhost {

// A mail file taken apart: the lines to show and the sums of its command lines. A command
// line is a back-quote, G (gold), E (experience) or } (charm) and a whole number, nothing
// else; every other line (colour codes and all) is text.
struct Mail {
  std::vector<std::string> TextLines;
  int64_t Gold = 0, Experience = 0, Charm = 0;
  int Commands = 0;
};
Mail ParseMail(const std::string& bytes);

// Adds the mail's amounts to the record; no value goes below 0 or past its field's range.
void ApplyMail(Player& player, const Mail& mail);

// Reads MAIL<index>.DAT under its lock, applies it to the player's record under the player
// file's lock and deletes the file. Returns the screen text (ANSI, CR LF line ends), empty
// when no mail was waiting.
std::string ReadMail(const std::string& dir, int index);

// The day's news, LOGNOW.TXT, with its colour codes rendered; empty when there is none.
std::string ShowNews(const std::string& dir);

}  // namespace duskhost
