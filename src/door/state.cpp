#include "door/state.h"

#include <cstdio>

#include "door/localscreen.h"
#include "door/output.h"
#include "door/serial/serial.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace kvarn {

DoorStateRecord DoorState;

void ResetDoorState() {
  DoorState = {};
  DiscardHeldOutput();
}

std::string TrimBlank(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= 32) first++;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32) last--;
  return text.substr(first, last - first);
}

std::string SignedDecimal(long value) {
  return value < 0 ? std::to_string(value) : " " + std::to_string(value);
}

std::string ErrorLogLine(const std::string& text) {
  CivilTime now = Sys().LocalNow();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d-%02d-%04d %02d:%02d:%02d", now.Month % 100,
                now.Day % 100, now.Year % 10000, now.Hour % 100, now.Minute % 100,
                now.Second % 100);
  return text + " Date >" + stamp;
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

namespace {

// DEBUG.MUL lies in the working directory, not in ProgramDir.
void AppendErrorLog(const std::string& text) {
  AppendToFile("DEBUG.MUL", ErrorLogLine(text) + "\r\n");
}

}  // namespace

void LogFatalError() {
  try {
    AppendErrorLog(DoorState.ErrorText);
  } catch (const RuntimeFailure&) {
    // The log cannot be written: the line is lost; the ending is the same.
  }
  DoorShutdown();
}

void ErrorTrap(const std::string& failure) {
  try {
    AppendErrorLog(failure);
  } catch (const RuntimeFailure&) {
  }
  DoorShutdown();
}

}  // namespace kvarn
