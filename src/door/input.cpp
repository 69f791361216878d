#include "door/input.h"

#include <algorithm>

#include "door/localscreen.h"
#include "door/output.h"
#include "door/serial/serial.h"
#include "door/state.h"
#include "platform/platform.h"
#include "platform/rounding.h"
#include "platform/settings.h"

namespace kvarn {

const std::string DefaultKeySet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890 ?.,';:][}{=+-_)(*&^%$#@!\\|";

namespace {

// The PC timer: 1193180 / 65536 ticks a second.
constexpr double kTicksPerSecond = 1193180.0 / 65536.0;
// The shortest sleep of a wait that has a deadline: a wake a hair before the deadline
// (the clock is read to the hundredth) sleeps again instead of turning at once.
constexpr double kShortestWait = 0.01;

// SIGTERM ends the run; a hang-up of a local visit's terminal as well (a remote visit's
// hang-up is the carrier lost and goes through CheckCarrier).
void CheckEndRequests() {
  if (Sys().TerminateRequested()) DoorShutdown();
  if (Sys().HangupReceived() && DoorState.LocalMode != 0) DoorShutdown();
}

int32_t RoundHalfEven(double value) { return static_cast<int32_t>(RoundHalfToEven(value)); }

// Whether each side's last byte was a CR: a client on a cooked terminal sends a bare LF
// for Enter, one in raw mode CR LF, whose LF is no second key.
bool localAfterCR = false, remoteAfterCR = false;

std::string LineFeedAsEnter(std::string key, bool& afterCR) {
  if (key.empty()) return key;
  const bool bareLineFeed = key == "\n" && !afterCR;
  afterCR = key == "\r";
  return bareLineFeed ? "\r" : key;
}

// The caller's time is up, or no key came for the inactivity limit: the same words and the
// same ending for both.
[[noreturn]] void TimeExpired() {
  DoorNewLines(2);
  DoorPrint(
      "\x03"
      "6Time Has EXPIRED\x03"
      "0");
  DoorNewLines(2);
  DoorPause(2);
  EraseLocalStatusLine();
  DoorShutdown();
}

}  // namespace

void ResetKeyHistory() { localAfterCR = remoteAfterCR = false; }

// A reading that is a whole hundredth must not fall to the one below it: 2.51 x 100 is
// 250.99999... in binary, so the floor is taken a millionth of a hundredth higher.
double Clock() { return RoundDown(Sys().TimeOfDay() * 100.0 + 1e-6) / 100.0; }

uint32_t TickCount() {
  return static_cast<uint32_t>(RoundDown(Sys().TimeOfDay() * kTicksPerSecond));
}

std::string DoorReadKey() {
  std::string key = LineFeedAsEnter(Sys().ReadLocalKey(), localAfterCR);
  if (DoorState.LocalMode != 0) return key;
  if (!key.empty()) return key;
  return LineFeedAsEnter(DoorReadRemote(), remoteAfterCR);
}

// The caller's terminal keys come as the local keyboard's do: a cursor or function key's
// escape sequence is one key (the PC's extended key, or nothing), never its letters.
std::string DoorReadRemote() {
  CheckCarrier();
  if (SerialByteWaiting() != 0) return SerialReadKey();
  return "";
}

void DoorInputLine(const std::string& echoText, const std::string& promptText, std::string& result,
                   int16_t /*maxLength: only -1, one key, is asked*/,
                   const std::string& allowedKeys) {
  static const std::string kDefaultKeys = DefaultKeySet + '\b' + '\r';
  const std::string& keys = allowedKeys.empty() ? kDefaultKeys : allowedKeys;
  if (promptText.empty()) {
    DoorPrint(" ");
  } else {
    DoorPrint(promptText + " ");  // one text: a colour code may span the two
  }
  // Any key, taken or not, shows the caller is there.
  const double idleLimit = Settings.Inactivity * 60.0;
  double lastKey = Clock();
  std::string key;
  for (;;) {
    CheckCarrier();
    key = DoorReadKey();
    CheckTimeLeft();
    if (!key.empty()) lastKey = Clock();
    if (!key.empty() && keys.find(key) != std::string::npos) break;
    if (idleLimit > 0 && Clock() - lastKey >= idleLimit) TimeExpired();
    CheckEndRequests();
    // Nothing waiting: sleep until a key comes, the line hangs up or a limit runs out.
    if (key.empty()) {
      double until = DoorState.EndTime;
      if (idleLimit > 0) until = std::min(until, lastKey + idleLimit);
      DoorWait(std::max(until - Clock(), kShortestWait));
    }
  }
  result = key;
  DoorPrint(echoText);
  DoorNewLine();
}

void SetTimeLimit(int32_t seconds) {
  const double end = RoundHalfToEven(Clock() + seconds);
  // EndTime is 32-bit: a limit beyond it is an overflow, a run-time failure.
  if (end > INT32_MAX || end < INT32_MIN) {
    throw RuntimeFailure("time limit of " + std::to_string(seconds) + " seconds out of range");
  }
  DoorState.EndTime = static_cast<int32_t>(end);
  DoorState.TimeLimited = true;
}

void CheckTimeLeft() {
  if (Clock() < DoorState.EndTime) return;
  TimeExpired();
}

void EraseLocalStatusLine() {
  LocalSaveCursor();
  ConsoleWrite("\x1b[r");  // the whole screen is the text area
  LocalColor(7, 0);
  LocalLocate(25, 1);
  LocalWrite(std::string(80, ' '));
  LocalRestoreCursor();
}

void DoorNewLines(int16_t count) {
  if (count < 1) count = 1;
  for (int16_t i = 0; i < count; i++) DoorNewLine();
}

void DoorPause(int16_t seconds) {
  const double until = RoundHalfEven(Clock()) + seconds;
  for (;;) {
    CheckCarrier();
    DoorReadKey();  // keys typed meanwhile are thrown away
    CheckEndRequests();
    double left = until - Clock();
    if (left <= 0) break;
    DoorWait(std::max(left, kShortestWait));
  }
}

void DoorWait(double seconds) {
  // A send that waited for room has used up part of the wait.
  const double before = Clock();
  FlushOutput();
  seconds = std::max(seconds - (Clock() - before), 0.0);
  // A line whose lost carrier wakes nothing is looked at on its own slow look.
  double look = SerialCarrierLookInterval();
  if (look > 0) seconds = std::min(seconds, look);
  Sys().WaitForInput(seconds);
}

namespace {

// Seconds from now to just past the tick that ends a wait of ticks begun at start.
double UntilTheTick(uint32_t start, int32_t ticks) {
  const double target = (static_cast<double>(start) + ticks) / kTicksPerSecond;
  return std::max(target - Sys().TimeOfDay(), 0.0) + 0.0005;
}

}  // namespace

void Delay(int32_t ticks) {
  if (ticks <= 0) return;
  FlushOutput();
  const uint32_t start = TickCount();
  for (;;) {
    if (Sys().TerminateRequested()) DoorShutdown();
    uint32_t elapsed = TickCount() - start;
    if (elapsed >= static_cast<uint32_t>(ticks)) break;
    Sys().Sleep(UntilTheTick(start, ticks));
  }
}

void DelayWatchingCarrier(int32_t ticks) {
  FlushOutput();  // what was shown is on both screens before the wait
  const uint32_t start = TickCount();
  for (;;) {
    CheckEndRequests();
    CheckCarrier();
    if (TickCount() - start >= static_cast<uint32_t>(ticks)) return;
    double left = UntilTheTick(start, ticks);
    const double look = SerialCarrierLookInterval();
    if (look > 0) left = std::min(left, look);
    Sys().WaitForHangup(left);
  }
}

}  // namespace kvarn
