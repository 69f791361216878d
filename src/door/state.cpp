#include "door/state.h"

#include <cstdio>
#include <vector>

#include "door/input.h"
#include "door/localscreen.h"
#include "door/open.h"
#include "door/output.h"
#include "door/serial/serial.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace kvarn {

DoorStateRecord DoorState;

void ResetDoorState() {
  DoorState = {};
  DiscardHeldOutput();
  ResetKeyHistory();
}

std::string TrimBlank(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= 32) first++;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32) last--;
  return text.substr(first, last - first);
}

std::string SignedDecimal(long value) {
  std::string text = value < 0 ? "" : " ";
  text += std::to_string(value);
  return text;
}

namespace {

// A log line stays under 1,000 bytes with its date and line end, however long a path or a
// setting in the failure is.
constexpr size_t kLogTextLimit = 960;

// The text as one log line: control bytes shown as \xNN (a line end in a path would start
// a false line), and a text too long cut in its middle with "...", keeping its start and
// the reason at its end.
std::string BoundedLogText(const std::string& text) {
  std::vector<std::string> pieces;
  pieces.reserve(text.size());
  size_t total = 0;
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      pieces.emplace_back(escaped);
    } else {
      pieces.emplace_back(1, c);
    }
    total += pieces.back().size();
  }
  std::string head;
  std::string tail;
  if (total <= kLogTextLimit) {
    for (const auto& piece : pieces) head += piece;
    return head;
  }
  const size_t room = kLogTextLimit - 3;
  size_t front = 0;
  while (head.size() + pieces[front].size() <= room / 2) head += pieces[front++];
  size_t back = pieces.size();
  while (back > front && head.size() + tail.size() + pieces[back - 1].size() <= room) {
    tail.insert(0, pieces[--back]);
  }
  return head + "..." + tail;
}

}  // namespace

std::string ErrorLogLine(const std::string& text) {
  CivilTime now = Sys().LocalNow();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d-%02d-%04d %02d:%02d:%02d", now.Month % 100,
                now.Day % 100, now.Year % 10000, now.Hour % 100, now.Minute % 100,
                now.Second % 100);
  return BoundedLogText(text) + " Date >" + stamp;
}

bool CheckCarrier() {
  if (DoorState.LocalMode != 0) return true;
  if (SerialCarrierLost() == 0) return true;
  // Shown on the local screen only; the caller is gone.
  LocalColor(12, -1);
  LocalWrite("\r\n");
  LocalWrite(CenterText("(**CARRIER DROPPED**)") + "\r\n");
  LocalColor(7, -1);
  DoorShutdown();
}

void DoorShutdown() {
  // What the module showed last goes out before the port and the terminal are let go, with
  // the carrier test and the refusal rule of any output: a caller found gone on the way, or
  // a refused write, is then this ending's cause (its message, its log line). The held
  // bytes are taken before they are sent, so the ending that starts sends nothing again.
  FlushOutput();
  if (DoorState.PortState == "OPEN") SerialClose();
  DoorState.PortState.clear();
  // Files are never kept open; locks and the terminal are released as the stack unwinds.
  throw ProgramEnd{};
}

// DEBUG.MUL lies in the working directory, not in ProgramDir. Where it cannot be written
// (a read-only directory, a full disk), the line goes to standard error instead, so a run
// that ends at once still leaves a trace.
void AppendErrorLog(const std::string& text) {
  const std::string line = ErrorLogLine(text) + "\r\n";
  if (AppendLogLine("DEBUG.MUL", line)) return;
  WriteStandardError(line.substr(0, line.size() - 2) + "\n", DoorLineOnStdio());
}

void LogFatalError() {
  AppendErrorLog(DoorState.ErrorText);
  DoorShutdown();
}

void ErrorTrap(const std::string& failure) {
  AppendErrorLog(failure);
  DoorShutdown();
}

}  // namespace kvarn
