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

// Appends lines (each gets CR LF) to a file under its lock.
void AppendLines(const std::string& name, const std::vector<std::string>& lines);
void AppendNewsLines(const std::vector<std::string>& lines);
void AppendBarLines(const std::vector<std::string>& lines);
// The text line, then back-quote + code + the amount without blanks.
void AppendMailItem(const std::string& mailFile, const std::string& text, char code, long amount);

// The news entry line of a day's deliveries for the player named with colour codes.
std::string DeliveryNewsLine(const std::string& playerNameCoded, int messages);

}  // namespace kvarn
