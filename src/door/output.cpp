#include "door/output.h"

#include <algorithm>
#include <charconv>
#include <string_view>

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
constexpr std::string_view kForegroundParts[8] = {"30;", "34;", "32;", "36;",
                                                  "31;", "35;", "33;", "37;"};
constexpr std::string_view kBackgroundParts[8] = {"40", "44", "42", "46",
                                                  "41", "45", "43", "47"};

const std::string kWriteErrorText = "Error Writing Character to Com Port.  ";

// The most held for the caller before it is sent without waiting for the next pause.
constexpr size_t kHeldLineLimit = 16 * 1024;
// The room each held buffer has from the start: a screen's bytes between two pauses, so
// that gathering them allocates nothing (a larger screen still grows it).
constexpr size_t kHeldRoom = 1024;

// What the module has shown since it last waited, one buffer per side, in the order it was
// shown. Both go out when the module is about to wait (FlushOutput) or ends. The bytes are
// taken out of the buffer before they are written (a failed write ends the run, and the
// ending must not send them again); the spare keeps its room for the next screen.
std::string heldConsole;
std::string heldLine;
std::string spareConsole;
std::string spareLine;
bool sendingLine = false;  // spareLine is being written

[[noreturn]] void FailWrite() {
  DoorState.ErrorText = kWriteErrorText;
  LocalWriteLine(DoorState.ErrorText);
  LogFatalError();
}

// Writes one plain part to the local console first, then to the caller.
void ShowPart(std::string_view part) {
  ConsoleWrite(part);
  if (DoorState.LocalMode == 0) SendText(part);
}

// A colour sequence, made on the spot without a string: at most "ESC [0;1;5;37;47m", 14
// bytes. Each part is copied with its length against the room left, so no part can write
// past the buffer whatever the parts are.
struct ColorText {
  char Bytes[16];
  size_t Length = 0;
  void Add(std::string_view part) {
    const size_t n = std::min(part.size(), sizeof Bytes - Length);
    std::copy_n(part.data(), n, Bytes + Length);
    Length += n;
  }
  std::string_view View() const { return std::string_view(Bytes, Length); }
};

// The colour sequence of a pair, or empty (no ANSI, or a pair out of range).
ColorText ColorSequence(int16_t foreground, int16_t background) {
  ColorText s;
  if (DoorState.AnsiMode == 0) return s;
  // Negative colours have no ANSI part either (no caller passes one).
  if (foreground > 31 || background > 7 || foreground < 0 || background < 0) return s;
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
  s.Add("\x1b[");
  // Three pairs have a sequence of their own.
  if (foreground == 7 && background == 0) {
    s.Add("0");
  } else if (foreground == 0 && background == 0) {
    s.Add("0;8");
  } else if (foreground == 0 && background == 7) {
    s.Add("0;7");
  } else {
    s.Add("0;");
    if (bright) s.Add("1;");
    if (blink) s.Add("5;");
    s.Add(kForegroundParts[f]);
    s.Add(kBackgroundParts[background]);
  }
  s.Add("m");
  return s;
}

// DoorPrint of a text without colour codes: the carrier test, then both sides.
void PrintPlain(std::string_view text) {
  CheckCarrier();
  ShowPart(text);
}

// Appends the decimal digits of a number that is not negative.
void AppendNumber(char*& at, char* end, int value) { at = std::to_chars(at, end, value).ptr; }

// Hands the bytes to the driver: a carrier test before each driver write, up to 100 tries
// for a byte the driver refuses, as if each byte were sent singly; the bytes themselves go
// in as few writes as the driver takes.
void SendHeldLine(std::string_view rest) {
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

void DoorPrint(std::string_view text) {
  CheckCarrier();
  std::string_view rest = text;
  for (;;) {
    const size_t code = rest.find(kColorCode);
    if (code == std::string_view::npos) break;
    ShowPart(rest.substr(0, code));
    if (code + 1 < rest.size()) {
      ApplyColorCode(ColorCodeNumber(static_cast<unsigned char>(rest[code + 1])));
      rest.remove_prefix(code + 2);
    } else {
      rest = {};  // a code at the very end is dropped
    }
  }
  ShowPart(rest);
}

void ApplyColorCode(int16_t n) {
  if (DoorState.AnsiMode == 0) return;
  int16_t foreground, background;
  ColorCodePair(n, foreground, background);
  PrintPlain(ColorSequence(foreground, background).View());
}

std::string AnsiColorSequence(int16_t foreground, int16_t background) {
  return std::string(ColorSequence(foreground, background).View());
}

void DoorColor(int16_t foreground, int16_t background) {
  if (foreground == 0 && background == 0) return;
  PrintPlain(ColorSequence(foreground, background).View());
}

void DoorLocate(int16_t row, int16_t column) {
  char sequence[16] = "\x1b[";
  char* at = sequence + 2;
  char* const end = sequence + sizeof sequence;
  AppendNumber(at, end, row < 0 ? -row : row);
  *at++ = ';';
  AppendNumber(at, end, column < 0 ? -column : column);
  *at++ = 'H';
  const std::string_view bytes(sequence, static_cast<size_t>(at - sequence));
  SendText(bytes);
  ConsoleWrite(bytes);
}

void DoorClearScreen() {
  CheckCarrier();
  PrintPlain(DoorState.AnsiMode != 0 ? std::string_view("\x1b[2J") : std::string_view("\x0c"));
}

void DoorNewLine() {
  PrintPlain("\r");
  PrintPlain("\n");
}

void ConsoleWrite(std::string_view text) {
  // Local output that goes nowhere (the line on standard input and output, no Console
  // setting) is not gathered at all.
  if (!Sys().LocalScreenShown()) return;
  if (heldConsole.capacity() < kHeldRoom) heldConsole.reserve(kHeldRoom);
  heldConsole.append(text);
}

void SendText(std::string_view text) {
  if (heldLine.capacity() < kHeldRoom) heldLine.reserve(kHeldRoom);
  heldLine.append(text);
  // A caller who types faster than it reads what comes back: past a few screens, what is
  // held goes out (or waits for room), so it cannot grow without bound.
  if (heldLine.size() >= kHeldLineLimit) FlushOutput();
}

void FlushLocalOutput() {
  if (heldConsole.empty()) return;
  spareConsole.swap(heldConsole);
  Sys().ConsoleWrite(spareConsole);
  spareConsole.clear();
}

void FlushOutput() {
  // The caller's line first: the sysop's screen (and its conversion to UTF-8) is not on
  // the caller's way to the answer. A line held by the caller's XOFF must not hold the
  // sysop's screen as well: that goes first then.
  if (!heldLine.empty()) {
    if (!heldConsole.empty() && !Sys().LineTakesBytesNow()) FlushLocalOutput();
    if (sendingLine) {
      // An ending met while the line was being written sends what was shown since.
      std::string bytes;
      bytes.swap(heldLine);
      SendHeldLine(bytes);
    } else {
      spareLine.swap(heldLine);
      sendingLine = true;
      try {
        SendHeldLine(spareLine);
      } catch (...) {
        sendingLine = false;
        spareLine.clear();
        throw;
      }
      sendingLine = false;
      spareLine.clear();
    }
  }
  FlushLocalOutput();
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
