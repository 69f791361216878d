// The news (LOGNOW.TXT), the bar (DARKBAR.TXT) and the players' mail files (MAIL<n>.DAT):
// CR LF text with back-quote colour codes, only ever appended to, each append under the
// file's lock and in one write.
#pragma once

#include <string>
#include <vector>

namespace kvarn {

// "`." + 32 blanks + "`2-`0=`2-`0=`2-`0=`2-": 55 characters.
extern const std::string NewsSeparatorLine;

// ProgramDir + "MAIL" + index + ".DAT".
std::string MailFileName(int index);

// Appends lines (each gets CR LF) to a file under its lock, in one write; a missing file is
// created with the spelling given. No lines: nothing is touched.
void AppendLines(const std::string& name, const std::vector<std::string>& lines);
void AppendNewsLines(const std::vector<std::string>& lines);
void AppendBarLines(const std::vector<std::string>& lines);
// The text line, then back-quote + code + the amount without blanks. The host applies the
// amount to the player: an amount not above 0 is not written at all.
void AppendMailItem(const std::string& mailFile, const std::string& text, char code, long amount);
// The two CR LF lines of such an item, or nothing for an amount not above 0.
std::string MailItemLines(const std::string& text, char code, long amount);

// The news entry line of a day's deliveries for the player named with colour codes.
std::string DeliveryNewsLine(const std::string& playerNameCoded, int messages);

}  // namespace kvarn
