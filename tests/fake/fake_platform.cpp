/*
 * Stands in for the platform and the phone line, so a test runs hours of waiting in an instant.
 * Waits, sleeps and held sends all go through Advance, which moves the clock and runs the
 * scheduled actions that fall due, and those actions can change the same line, key and flag state
 * the waits look at. OpenLine keeps the real FakeLine in lines_ and hands out only a forwarding
 * handle. Bytes typed before the line opens are held back and delivered on opening.
 */
#include "fake/fake_platform.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kvarn::testing {

// The queue holds unsigned bytes, so 0xFF comes back as 255 and -1 can only mean an empty queue.
int FakeLine::ReadByte() {
  if (incoming.empty()) return -1;
  int byte = incoming.front();
  incoming.pop_front();
  return byte;
}

size_t FakeLine::Send(std::string_view bytes, bool abortOnLoss) {
  carrierAbort = abortOnLoss;
  sendCalls.push_back(bytes.size());
  if (refusals != 0) {
    // A positive count runs down, so 2 refuses two sends and lets the third through; a negative
    // count stays as it is and refuses every send.
    if (refusals > 0) refusals--;
    return 0;
  }
  if (held && !(carrierLost && abortOnLoss)) {
    platform->WaitForHangup(patience < 0 ? 3600.0 : patience);
    if (held) return 0;
  }
  // Looked at again after the wait above, because the action that ended it may have dropped the
  // carrier.
  if (carrierLost && abortOnLoss) return 0;
  size_t n = bytes.size();
  // A short count leaves the rest to the sender: with maxChunk 4, a send of 10 bytes returns 4.
  if (maxChunk != 0) n = std::min(n, maxChunk);
  sent.append(bytes.substr(0, n));
  return n;
}

namespace {

// What the door layer owns: a handle that forwards to a line the fake keeps, so a test can
// read what was sent after the door layer closed and dropped the line.
class FakeLineHandle : public LineDevice {
 public:
  explicit FakeLineHandle(FakeLine* target) : target_(target) {}
  bool CarrierLost() override { return target_->CarrierLost(); }
  bool ByteWaiting() override { return target_->ByteWaiting(); }
  int ReadByte() override { return target_->ReadByte(); }
  size_t Send(std::string_view bytes, bool abortOnLoss) override {
    return target_->Send(bytes, abortOnLoss);
  }
  void Close() override { target_->Close(); }
  double CarrierLookInterval() const override { return target_->CarrierLookInterval(); }
  void SetSendPatience(double seconds) override { target_->SetSendPatience(seconds); }

 private:
  FakeLine* target_;
};

}  // namespace

FakePlatform::FakePlatform() = default;
FakePlatform::~FakePlatform() = default;

// The time comes from now and the date from its own fields: 36061.5 gives 10:01:01, and passing
// midnight wraps the hour without changing the day.
CivilTime FakePlatform::LocalNow() {
  long seconds = static_cast<long>(std::floor(now));
  CivilTime t;
  t.Year = year;
  t.Month = month;
  t.Day = day;
  t.Hour = static_cast<int>((seconds / 3600) % 24);
  t.Minute = static_cast<int>((seconds / 60) % 60);
  t.Second = static_cast<int>(seconds % 60);
  return t;
}

void FakePlatform::ConsoleWrite(std::string_view bytes) {
  consoleTimes.emplace_back(console.size(), now);
  console.append(bytes);
}

std::string FakePlatform::ReadLocalKey() {
  if (localKeys.empty()) return "";
  std::string key = localKeys.front();
  localKeys.pop_front();
  return key;
}

void FakePlatform::Advance(double seconds) {
  advanced_ += seconds;
  double target = now + seconds;
  for (;;) {
    auto due =
        std::min_element(scheduled_.begin(), scheduled_.end(),
                         [](const Scheduled& a, const Scheduled& b) { return a.time < b.time; });
    if (due == scheduled_.end() || due->time > target) break;
    // An action scheduled in the past runs at the present time; the clock never steps back for it.
    now = std::max(now, due->time);
    // The action is taken out before it runs, since it may schedule others and so move the
    // vector's elements.
    auto action = std::move(due->action);
    scheduled_.erase(due);
    action();
  }
  now = target;
  if (advanced_ > runawayLimit) throw std::runtime_error("fake clock ran away: the program hung");
}

void FakePlatform::At(double time, std::function<void()> action) {
  scheduled_.push_back({time, std::move(action)});
}

void FakePlatform::AfterQuietly(double seconds, std::function<void()> action) {
  scheduled_.push_back({now + seconds, std::move(action), false});
}

void FakePlatform::WaitForInput(double seconds) {
  waits++;
  if (!localKeys.empty() || terminate || hangup) return;
  if (line != nullptr && (!line->incoming.empty() || (line->carrierLost && line->carrierLook == 0)))
    return;
  // Wake at the next scheduled action if it comes first, as a real poll wakes on input.
  double step = seconds;
  // The earliest waking action shortens the wait: at 100 with an action at 103, a wait of 10 moves
  // the clock by 3.
  for (const auto& s : scheduled_) {
    if (s.wakes) step = std::min(step, std::max(0.0, s.time - now));
  }
  // An action due right now gives a step of 0; the extra millisecond keeps a polling loop's clock
  // moving.
  Advance(step > 0 ? step : 0.001);
}

void FakePlatform::Sleep(double seconds) { Advance(seconds); }

void FakePlatform::WaitForHangup(double seconds) {
  if (terminate || hangup) return;
  if (line != nullptr && line->carrierLost && line->carrierLook == 0) return;
  double step = seconds;
  for (const auto& s : scheduled_) {
    if (s.wakes) step = std::min(step, std::max(0.0, s.time - now));
  }
  Advance(step > 0 ? step : 0.001);
}

std::unique_ptr<LineDevice> FakePlatform::OpenLine(const LineSettings& settings) {
  openCalls++;
  opened = settings;
  if (settings.ComPort < 1 || settings.ComPort > 4) return nullptr;
  lines_.push_back(std::make_unique<FakeLine>());
  line = lines_.back().get();
  line->platform = this;
  for (unsigned char c : pendingRemote) line->incoming.push_back(c);
  pendingRemote.clear();
  return std::make_unique<FakeLineHandle>(line);
}

void FakePlatform::TypeRemote(const std::string& bytes) {
  if (line == nullptr) {
    pendingRemote += bytes;
    return;
  }
  for (unsigned char c : bytes) line->incoming.push_back(c);
}

}  // namespace kvarn::testing
