// Appending to the host's news, bar and mail files: CR LF lines, each append one write in
// append mode under the file's lock, so nodes never tear or interleave each other's lines.
#include "hostfiles/hostlines.h"

#include "door/state.h"
#include "hostfiles/locks.h"
#include "hostfiles/programdir.h"
#include "platform/files.h"

namespace kvarn {

const std::string NewsSeparatorLine = "`." + std::string(32, ' ') + "`2-`0=`2-`0=`2-`0=`2-";

std::string MailFileName(int index) { return ProgramDir + "MAIL" + std::to_string(index) + ".DAT"; }

void AppendLines(const std::string& name, const std::vector<std::string>& lines) {
  if (lines.empty()) return;  // nothing to add: the file is not even created
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  SharedFileLock lock(name);
  AppendToFile(name, bytes);
}

void AppendNewsLines(const std::vector<std::string>& lines) { AppendLines(ProgramDir + "LogNow.TXT", lines); }

void AppendBarLines(const std::vector<std::string>& lines) { AppendLines(ProgramDir + "DarkBar.TXT", lines); }

void AppendMailItem(const std::string& mailFile, const std::string& text, char code, long amount) {
  const std::string bytes = MailItemLines(text, code, amount);
  if (bytes.empty()) return;  // nothing to add: no lock, no file
  SharedFileLock lock(mailFile);
  AppendToFile(mailFile, bytes);
}

std::string MailItemLines(const std::string& text, char code, long amount) {
  // The host applies the amount to the player; only a gain is ever written.
  if (amount <= 0) return "";
  return text + "\r\n`" + code + std::to_string(amount) + "\r\n";
}

std::string DeliveryNewsLine(const std::string& playerNameCoded, int messages) {
  std::string ending;
  if (messages <= 0) {
    ending = " `0H`2ad `0N`2o `0M`2essages `0T`2o `0D`2eliver `0T`2oday!";
  } else if (messages == 1) {
    ending = " `0D`2elivered `0A `0M`2essage `0T`2oday!";
  } else {
    ending = " `0D`2elivered" + SignedDecimal(messages) + " `0M`2essages `0T`2oday!";
  }
  return "  " + playerNameCoded + ending;
}

}  // namespace kvarn
