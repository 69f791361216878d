// One node of the lock test: waits until its standard input closes (the start signal that
// every node gets at once), then makes its entries in the host directory, each one a
// locked read-and-add of a shared counter and a news entry appended through the lock.
//   hostfiles_probe <host directory> <node> <entries> <clock speed>
// or, to end while holding a lock taken without a guard:
//   hostfiles_probe <host directory> hold
// or, to meet a stale lock with the other nodes and add one to the counter once it is taken
// over (printing "overlap" if another node was inside at the same time, else "alone", and
// the number of take-overs it went through):
//   hostfiles_probe <host directory> stale <clock speed>
// or, to log lines to DEBUG.MUL in the directory (its working directory) as fast as it can:
//   hostfiles_probe <host directory> log <node> <lines>
// The clock runs <clock speed> times faster than real time, so the lock waits of about a
// second take a fraction of it; the files are real and so is the contention.
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "door/state.h"
#include "hostfiles/hostlines.h"
#include "hostfiles/locks.h"
#include "hostfiles/programdir.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace {

double MonotonicSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

void SleepReal(double seconds) {
  if (seconds <= 0) return;
  timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  while (nanosleep(&t, &t) != 0) {
  }
}

// No screen, no keyboard, no line: a node that only works on files.
class HeadlessPlatform : public kvarn::Platform {
 public:
  explicit HeadlessPlatform(double speed) : speed_(speed), start_(MonotonicSeconds()) {}

  double TimeOfDay() override { return 36000.0 + (MonotonicSeconds() - start_) * speed_; }
  kvarn::CivilTime LocalNow() override {
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
  }
  void ConsoleWrite(std::string_view bytes) override {
    if (bytes.find("Locking regardless") != std::string_view::npos) takeovers++;
  }
  std::string ReadLocalKey() override { return ""; }
  void WaitForInput(double seconds) override { Sleep(seconds); }
  void WaitForHangup(double seconds) override { Sleep(seconds); }
  void Sleep(double seconds) override {
    sleeps++;
    SleepReal(seconds / speed_);
  }
  std::unique_ptr<kvarn::LineDevice> OpenLine(const kvarn::LineSettings&) override { return nullptr; }
  void WatchLine(kvarn::LineDevice*) override {}
  bool TerminateRequested() override { return false; }
  bool HangupReceived() override { return false; }
  void AttachLocalSide(bool, const std::string&) override {}
  void RestoreTerminal() override {}
  void SetLocalCursorVisible(bool) override {}

  long sleeps = 0;
  long takeovers = 0;

 private:
  double speed_;
  double start_;
};

// Adds one to the decimal counter in the file, under the file's lock.
void CountUnderLock(const std::string& counter) {
  kvarn::SharedFileLock lock(counter);
  long value = 0;
  if (kvarn::FileSize(counter) > 0) value = std::strtol(kvarn::ReadWholeFile(counter).c_str(), nullptr, 10);
  kvarn::OverwriteFile(counter, std::to_string(value + 1));
}

}  // namespace

// Takes KVARN.DTE's lock and fails before unlocking, as a run-time failure ends a visit.
int HoldAndFail(const std::string& directory) {
  HeadlessPlatform platform(1);
  kvarn::SetPlatform(&platform);
  kvarn::ProgramDir = directory + "/";
  try {
    kvarn::LockSharedFile(kvarn::ProgramDir + "KVARN.DTE");
    throw kvarn::RuntimeFailure("failed while holding the lock");
  } catch (const kvarn::RuntimeFailure&) {
  }
  return 0;
}

// One read-and-add of the counter inside its lock, held a while, with a mark made
// exclusively on the way in: a second node inside at the same time finds the mark.
int CountPastStaleLock(const std::string& directory, double speed) {
  HeadlessPlatform platform(speed);
  kvarn::SetPlatform(&platform);
  kvarn::ProgramDir = directory + "/";
  kvarn::DoorState.LocalMode = -1;
  char ignored[64];
  while (read(0, ignored, sizeof ignored) > 0) {
  }
  const std::string inside = directory + "/INSIDE";
  bool overlap = false;
  try {
    const std::string counter = kvarn::ProgramDir + "COUNTER.DAT";
    kvarn::SharedFileLock lock(counter);
    overlap = !kvarn::CreateFileExclusive(inside, "x");
    long value = 0;
    if (kvarn::FileSize(counter) > 0) {
      value = std::strtol(kvarn::ReadWholeFile(counter).c_str(), nullptr, 10);
    }
    SleepReal(0.02);
    kvarn::OverwriteFile(counter, std::to_string(value + 1));
    if (!overlap) kvarn::DeleteFile(inside);
  } catch (const kvarn::RuntimeFailure& failure) {
    std::fprintf(stderr, "stale: %s\n", failure.what());
    return 1;
  }
  // And how often it had to take a lock over: once, the stale one's; a node that took the
  // lock but counted it as lost would wait for its own lock and take that over too.
  std::printf("%s %ld\n", overlap ? "overlap" : "alone", platform.takeovers);
  return 0;
}

// Lines of about a hundred bytes, each naming the node and its number.
int LogLines(const std::string& directory, const std::string& node, int lines) {
  HeadlessPlatform platform(1);
  kvarn::SetPlatform(&platform);
  if (chdir(directory.c_str()) != 0) return 1;
  char ignored[64];
  while (read(0, ignored, sizeof ignored) > 0) {
  }
  for (int i = 0; i < lines; i++) {
    char text[128];
    std::snprintf(text, sizeof text, "node %s line %04d %s", node.c_str(), i,
                  std::string(64, node[0]).c_str());
    kvarn::AppendErrorLog(text);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[2], "hold") == 0) return HoldAndFail(argv[1]);
  if (argc == 5 && std::strcmp(argv[2], "log") == 0) {
    return LogLines(argv[1], argv[3], std::atoi(argv[4]));
  }
  if (argc == 4 && std::strcmp(argv[2], "stale") == 0) {
    return CountPastStaleLock(argv[1], std::atof(argv[3]));
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <host directory> <node> <entries> <clock speed>\n", argv[0]);
    return 2;
  }
  const std::string node = argv[2];
  const int entries = std::atoi(argv[3]);
  HeadlessPlatform platform(std::atof(argv[4]));
  kvarn::SetPlatform(&platform);
  kvarn::ProgramDir = std::string(argv[1]) + "/";
  kvarn::DoorState.LocalMode = -1;

  char ignored[64];
  while (read(0, ignored, sizeof ignored) > 0) {
  }
  try {
    for (int i = 0; i < entries; i++) {
      CountUnderLock(kvarn::ProgramDir + "COUNTER.DAT");
      kvarn::AppendNewsLines({kvarn::DeliveryNewsLine("`%Node" + node + "#" + std::to_string(i), 2),
                              kvarn::NewsSeparatorLine});
      // A node does other things between two uses of the files.
      SleepReal(0.002);
    }
  } catch (const kvarn::RuntimeFailure& failure) {
    std::fprintf(stderr, "node %s: %s\n", node.c_str(), failure.what());
    return 1;
  } catch (const kvarn::ProgramEnd&) {
    std::fprintf(stderr, "node %s: ended\n", node.c_str());
    return 1;
  }
  std::printf("%ld %ld\n", platform.sleeps, platform.takeovers);
  return 0;
}
