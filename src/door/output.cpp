#include "door/output.h"

#include <algorithm>

#include "door/input.h"
#include "door/localscreen.h"
#include "door/serial/serial.h"
#include "door/state.h"
#include "platform/platform.h"

namespace kvarn {

namespace {

constexpr char kColorCode = 3;

// The pairs of the door colour codes 1-36; everything else is 7 on 0.
struct ColorPair {
  int16_t Foreground, Background;
};
constexpr ColorPair kCodePairs[37] = {
    {7, 0},                                                                           // default
    {11, 0}, {14, 0}, {5, 0},  {15, 1}, {2, 0},  {28, 0}, {1, 0},  {15, 0}, {10, 0},  // 1-9
    {14, 1}, {13, 1}, {11, 1}, {7, 1},  {14, 2}, {15, 2}, {15, 3}, {14, 3}, {0, 3},   // A-I
    {15, 4}, {14, 4}, {11, 4}, {10, 4}, {15, 5}, {14, 5}, {0, 5},  {0, 6},  {11, 6},  // J-R
    {14, 6}, {15, 6}, {0, 7},  {1, 7},  {14, 7}, {15, 7}, {23, 0}, {30, 0}, {31, 0},  // S-[
};

// ANSI parts of the PC colours 0-7.
constexpr const char* kForegroundParts[8] = {"30;", "34;", "32;", "36;",
                                             "31;", "35;", "33;", "37;"};
constexpr const char* kBackgroundParts[8] = {"40", "44", "42", "46", "41", "45", "43", "47"};

const std::string kWriteErrorText = "Error Writing Character to Com Port.  ";

// The most held for the caller before it is sent without waiting for the next pause.
constexpr size_t kHeldLineLimit = 16 * 1024;

// What the module has shown since it last waited, one buffer per side, in the order it was
// shown. Both go out when the module is about to wait (FlushOutput) or ends.
std::string heldConsole;
std::string heldLine;

[[noreturn]] void FailWrite() {
  DoorState.ErrorText = kWriteErrorText;
  LocalWriteLine(DoorState.ErrorText);
  LogFatalError();
}

// Writes one plain part to the local console first, then to the caller.
void ShowPart(const std::string& part) {
  ConsoleWrite(part);
  if (DoorState.LocalMode == 0) SendText(part);
}

}  // namespace

int16_t ColorCodeNumber(unsigned char selector) {
  int n = selector - 48;
  if (n > 9) n -= 7;
  return static_cast<int16_t>(n);
}

void ColorCodePair(int16_t n, int16_t& foreground, int16_t& background) {
  const ColorPair& pair = (n >= 1 && n <= 36) ? kCodePairs[n] : kCodePairs[0];
  foreground = pair.Foreground;
  background = pair.Background;
}

void DoorPrint(const std::string& text) {
  CheckCarrier();
  size_t start = 0;
  for (;;) {
    size_t code = text.find(kColorCode, start);
    if (code == std::string::npos) break;
    ShowPart(text.substr(start, code - start));
    if (code + 1 < text.size()) {
      ApplyColorCode(ColorCodeNumber(static_cast<unsigned char>(text[code + 1])));
      start = code + 2;
    } else {
      start = text.size();  // a code at the very end is dropped
    }
  }
  ShowPart(text.substr(start));
}

void ApplyColorCode(int16_t n) {
  if (DoorState.AnsiMode == 0) return;
  int16_t foreground, background;
  ColorCodePair(n, foreground, background);
  DoorPrint(AnsiColorSequence(foreground, background));
}

std::string AnsiColorSequence(int16_t foreground, int16_t background) {
  if (DoorState.AnsiMode == 0) return "";
  // Negative colours have no ANSI part either (no caller passes one).
  if (foreground > 31 || background > 7 || foreground < 0 || background < 0) return "";
  int f = foreground;
  bool blink = false, bright = false;
  if (f - 16 >= 0) {
    f -= 16;
    blink = true;
  }
  if (f - 8 >= 0) {
    f -= 8;
    bright = true;
  }
  // The three pairs with a sequence of their own are returned whole (no string is edited
  // in place: GCC 12 misreads such an edit as an overlapping copy).
  if (foreground == 7 && background == 0) return "\x1b[0m";
  if (foreground == 0 && background == 0) return "\x1b[0;8m";
  if (foreground == 0 && background == 7) return "\x1b[0;7m";
  std::string s = "\x1b[0;";
  if (bright) s += "1;";
  if (blink) s += "5;";
  s += kForegroundParts[f];
  s += kBackgroundParts[background];
  s += 'm';
  return s;
}

void DoorColor(int16_t foreground, int16_t background) {
  if (foreground == 0 && background == 0) return;
  DoorPrint(AnsiColorSequence(foreground, background));
}

void DoorLocate(int16_t row, int16_t column) {
  std::string sequence = "\x1b[" + std::to_string(row < 0 ? -row : row) + ";" +
                         std::to_string(column < 0 ? -column : column) + "H";
  SendText(sequence);
  ConsoleWrite(sequence);
}

void DoorClearScreen() {
  CheckCarrier();
  DoorPrint(DoorState.AnsiMode != 0 ? std::string("\x1b[2J") : std::string("\x0c"));
}

void DoorNewLine() {
  DoorPrint("\r");
  DoorPrint("\n");
}

void ConsoleWrite(const std::string& text) { heldConsole += text; }

void SendText(const std::string& text) {
  heldLine += text;
  // A caller who types faster than it reads what comes back: past a few screens, what is
  // held goes out (or waits for room), so it cannot grow without bound.
  if (heldLine.size() >= kHeldLineLimit) FlushOutput();
}

void FlushLocalOutput() {
  if (heldConsole.empty()) return;
  std::string bytes;
  bytes.swap(heldConsole);
  Sys().ConsoleWrite(bytes);
}

void FlushOutput() {
  FlushLocalOutput();
  if (heldLine.empty()) return;
  std::string bytes;
  bytes.swap(heldLine);
  // One carrier test before each byte that starts a driver write, and up to 100 tries for a
  // byte the driver refuses, as if each byte were sent singly; the bytes themselves go to
  // the driver in as few writes as it takes.
  std::string_view rest = bytes;
  while (!rest.empty()) {
    CheckCarrier();
    int tries = 0;
    size_t sent = 0;
    // A send waits for room no longer than the caller's time lasts.
    while ((sent = SerialSendBytes(rest, std::max(DoorState.EndTime - Clock(), 0.0))) == 0) {
      // A send refused because the caller is gone is the carrier-lost ending, and one held
      // by flow control gives up when the run is told to end: endings, not failed writes.
      CheckCarrier();
      if (Sys().TerminateRequested()) DoorShutdown();
      // The time is up and the caller takes nothing: what is held for it is dropped, and
      // the next key wait ends the visit.
      if (Clock() >= DoorState.EndTime) return;
      if (++tries == 100) FailWrite();
    }
    rest.remove_prefix(sent);
  }
}

void DiscardHeldOutput() {
  heldConsole.clear();
  heldLine.clear();
}

void SendChar(const std::string& character) {
  FlushOutput();
  CheckCarrier();
  if (character.empty()) return;
  for (int tries = 0; tries < 100; tries++) {
    if (SerialSendByte(static_cast<unsigned char>(character[0])) != 0) return;
  }
  FailWrite();
}

std::string CenterText(const std::string& text) {
  long blanks = 39 - static_cast<long>(StripDoorCodes(text).size() / 2);
  return std::string(blanks > 0 ? static_cast<size_t>(blanks) : 0, ' ') + text;
}

std::string StripDoorCodes(const std::string& text) {
  std::string result;
  bool marked = false;
  for (char c : text) {
    if (c == kColorCode) {
      marked = true;  // a byte 3 always starts a new code
    } else if (marked) {
      marked = false;
    } else {
      result += c;
    }
  }
  return result;
}

}  // namespace kvarn
