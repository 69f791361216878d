/*
 * Prints each finding as one labelled line and counts the problems, with helpers that make paths
 * and file kinds fit for its text.
 */
#include "check/report.h"

#include <cstdio>

#include "platform/fileinfo.h"

namespace kvarn {

namespace {

std::string Shown(const std::string& text) {
  std::string shown;
  // The unsigned type matters: as a signed char, bytes from 128 up would be negative and be
  // escaped as control bytes. A line feed becomes \x0a, which keeps a finding on one line.
  for (unsigned char c : text) {
    if (c < 32 || c == 127) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace

void Report::Add(Verdict verdict, const std::string& text) {
  // Both tables are indexed by Verdict's value and must keep its order. The colour codes are added
  // outside Shown, which would escape them.
  static const char* const kLabel[] = {"ok       ", "note     ", "PROBLEM  "};
  static const char* const kColour[] = {"\x1b[32m", "\x1b[36m", "\x1b[1;31m"};
  const int which = static_cast<int>(verdict);
  std::string line;
  if (colour_) line += kColour[which];
  line += kLabel[which];
  if (colour_) line += "\x1b[0m";
  line += Shown(text);
  line += '\n';
  WriteStandardOutput(line);
  if (verdict == Verdict::Problem) problems_++;
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

const char* KindText(char kind) {
  switch (kind) {
    case 'd':
      return "a directory";
    case 'l':
      return "a symbolic link";
    case 'c':
      return "a character device";
    case 'b':
      return "a block device";
    case 'p':
      return "a FIFO";
    case 's':
      return "a socket";
    default:
      return "not a regular file";
  }
}

}  // namespace kvarn
