// The fake platform of the unit tests: an instant clock that moves only when the program
// waits, scripted keys on both sides, captured console and line bytes, and actions
// scheduled at clock times (a lock that vanishes, a caller who hangs up).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace kvarn::testing {

class FakePlatform;

class FakeLine : public LineDevice {
 public:
  bool CarrierLost() override { return carrierLost; }
  bool ByteWaiting() override { return !incoming.empty(); }
  int ReadByte() override;
  size_t Send(std::string_view bytes, bool carrierAbort) override;
  void Close() override { closed = true; }
  double CarrierLookInterval() const override { return carrierLook; }
  void SetSendPatience(double seconds) override { patience = seconds; }

  std::string sent;               // every byte that went out
  std::vector<size_t> sendCalls;  // bytes handed to each Send call
  std::deque<unsigned char> incoming;
  bool carrierLost = false;
  // 0: a lost carrier wakes the wait (a hang-up event); otherwise the device reports no
  // hang-up, its loss wakes nothing and the door layer must look within these seconds.
  double carrierLook = 0;
  int refusals = 0;     // Send calls still to refuse (-1: every one)
  // The caller's flow control holds the line: a send takes nothing and waits for room on
  // the fake clock, up to its patience (an hour when it has none), waking at a scheduled
  // action (a hang-up, the hold let go).
  bool held = false;
  double patience = -1;  // what the door layer last allowed a send to wait
  FakePlatform* platform = nullptr;
  size_t maxChunk = 0;  // when set, at most this many bytes go out per Send
  bool closed = false;
  bool carrierAbort = false;
};

class FakePlatform : public Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;

  double TimeOfDay() override { return now; }
  CivilTime LocalNow() override;
  void ConsoleWrite(std::string_view bytes) override;
  std::string ReadLocalKey() override;
  void WaitForInput(double seconds) override;
  void Sleep(double seconds) override;
  void WaitForHangup(double seconds) override;
  std::unique_ptr<LineDevice> OpenLine(const LineSettings& settings) override;
  void WatchLine(LineDevice* watched) override { watchedLine = watched; }
  bool TerminateRequested() override { return terminate; }
  bool HangupReceived() override { return hangup; }
  void RestoreTerminal() override { restored++; }
  void SetLocalCursorVisible(bool visible) override { cursorVisible = visible; }
  void AttachLocalSide(bool onStdio, const std::string& consoleSetting) override {
    attached = true;
    lineOnStdio = onStdio;
    attachedConsole = consoleSetting;
  }

  // Moves the clock on, running every scheduled action that falls due on the way.
  void Advance(double seconds);
  // Runs action once the clock reaches the time (seconds since midnight).
  void At(double time, std::function<void()> action);
  // Runs action once the clock has moved on by the given seconds from now.
  void After(double seconds, std::function<void()> action) { At(now + seconds, std::move(action)); }
  // As After, but the action wakes no wait (a DCD drop the device does not report): it runs
  // when a wait that was going to sleep past it anyway moves the clock by.
  void AfterQuietly(double seconds, std::function<void()> action);
  // Queues local keys, each string one key ("\0;" style extended keys are two bytes).
  void TypeLocal(const std::string& key) { localKeys.push_back(key); }
  // Queues bytes from the caller (the line must be open, or they wait for it).
  void TypeRemote(const std::string& bytes);

  double now = 36000.0;  // 10:00:00
  int year = 2026, month = 12, day = 22;
  std::string console;
  // Where in console each write began, and the clock at that write.
  std::vector<std::pair<size_t, double>> consoleTimes;
  std::deque<std::string> localKeys;
  std::string pendingRemote;  // typed before the line opened
  FakeLine* line = nullptr;   // the line OpenLine handed out (kept after it is closed)
  LineSettings opened;
  int openCalls = 0;
  LineDevice* watchedLine = nullptr;
  bool terminate = false;
  bool hangup = false;
  int restored = 0;
  bool cursorVisible = true;
  bool attached = false;
  bool lineOnStdio = false;
  std::string attachedConsole;
  int waits = 0;                     // WaitForInput calls
  double runawayLimit = 4 * 3600.0;  // a test that waits longer than this has hung

 private:
  struct Scheduled {
    double time;
    std::function<void()> action;
    bool wakes = true;
  };
  std::vector<Scheduled> scheduled_;
  std::vector<std::unique_ptr<FakeLine>> lines_;
  double advanced_ = 0;  // seconds the clock was moved on by waits
};

}  // namespace kvarn::testing
