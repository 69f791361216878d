#include "door/localscreen.h"

#include <charconv>

#include "door/output.h"
#include "platform/platform.h"

namespace kvarn {

namespace {

// PC colour 0-7 to ANSI colour: blue and red, cyan and brown trade places.
constexpr int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

std::string LocalColorSequence(int foreground, int background) {
  std::string sequence;
  if (background < 0) {
    // Foreground only: the background stays as it is.
    sequence = (foreground & 8) ? "\x1b[1" : "\x1b[22";
    sequence += (foreground & 16) ? ";5" : ";25";
  } else {
    sequence = "\x1b[0";
    if (foreground & 8) sequence += ";1";
    if (foreground & 16) sequence += ";5";
  }
  char digits[8];
  // Appended piece by piece: GCC 12 misreads ";" + std::to_string(...) as an overlapping
  // copy (-Wrestrict).
  sequence += ';';
  sequence.append(
      digits, std::to_chars(digits, digits + sizeof digits, 30 + kAnsiOfPc[foreground & 7]).ptr);
  if (background >= 0) {
    // A bright background (8-15) shows as the bright colour, not as blinking.
    int base = kAnsiOfPc[background & 7];
    sequence += ';';
    sequence.append(digits, std::to_chars(digits, digits + sizeof digits,
                                          (background & 8) ? 100 + base : 40 + base)
                                .ptr);
  }
  sequence += 'm';
  return sequence;
}

std::string LocalLocateSequence(int row, int column) {
  char sequence[32] = "\x1b[";
  char* at = std::to_chars(sequence + 2, sequence + 15, row).ptr;
  *at++ = ';';
  at = std::to_chars(at, sequence + 30, column).ptr;
  *at++ = 'H';
  return std::string(sequence, static_cast<size_t>(at - sequence));
}

void LocalColor(int foreground, int background) {
  if (!Sys().LocalScreenShown()) return;
  ConsoleWrite(LocalColorSequence(foreground, background));
}

void LocalLocate(int row, int column) {
  if (!Sys().LocalScreenShown()) return;
  ConsoleWrite(LocalLocateSequence(row, column));
}

void LocalWrite(const std::string& text) { ConsoleWrite(text); }

void LocalWriteLine(const std::string& text) {
  ConsoleWrite(text);
  ConsoleWrite("\r\n");
}

void LocalClearScreen() { ConsoleWrite("\x1b[0m\x1b[2J\x1b[H"); }

void LocalCursorVisible(bool visible) { Sys().SetLocalCursorVisible(visible); }

void LocalSaveCursor() {
  ConsoleWrite(
      "\x1b"
      "7");
}

void LocalRestoreCursor() {
  ConsoleWrite(
      "\x1b"
      "8");
}

void LocalLeaveScreen() {
  FlushLocalOutput();
  // The status line's row is the last of the 25, where the story never writes.
  Sys().ConsoleWrite("\x1b[0m\x1b[r\x1b[25;1H\x1b[2K");
}

}  // namespace kvarn
