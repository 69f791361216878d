// The waits on the real Linux platform through pseudo-terminals: an idle key question sleeps
// without a tick, and a hang-up during a key question or a pause ends the run at once, on
// the local terminal and on both line back-ends.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

// The process's voluntary context switches so far: each sleep that ends is one.
long Wakeups(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

enum class Side { LocalTerminal, TtyDevice, StandardInputOutput };

struct WaitCase {
  const char* Name;
  Side Where;
};
void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.Name; }

// The door probe running one command on the side: the caller's line is a pty pair whose
// master the test holds, or (a local visit) the probe's own terminal.
class DoorWaits : public ::testing::TestWithParam<WaitCase> {
 protected:
  void Start(const std::string& command) {
    run.reset();
    line = std::make_unique<CallerLine>();
    std::vector<std::string> args = {command};
    RunOptions options;
    options.dir = host.Path();
    switch (GetParam().Where) {
      case Side::LocalTerminal:
        args.push_back("speed=0");
        break;
      case Side::TtyDevice:
        args.insert(args.end(), {"speed=38400", "port=1"});
        host.Write("KVARN.INI", "COM1 = " + line->SlavePath() + "\n");
        break;
      case Side::StandardInputOutput:
        args.insert(args.end(), {"speed=38400", "port=1", "fossil=1"});
        options.stdioPath = line->SlavePath();
        host.Write("KVARN.INI", "Console = console.log\n");
        break;
    }
    run = std::make_unique<PtyProgram>(DOOR_PROBE, args, options);
  }
  bool WaitForReady() {
    if (GetParam().Where == Side::LocalTerminal) return run->WaitForText("ready");
    return line->WaitFor("ready");
  }
  void HangUp() {
    if (GetParam().Where == Side::LocalTerminal) {
      run->HangUp();
    } else {
      line->HangUp();
    }
  }

  HostDir host;
  std::unique_ptr<CallerLine> line;
  std::unique_ptr<PtyProgram> run;
};

TEST_P(DoorWaits, AnIdleKeyQuestionDoesNotTick) {
  Start("ask:Hh");
  ASSERT_TRUE(WaitForReady());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into its wait
  long before = Wakeups(run->Pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long after = Wakeups(run->Pid());
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, 2);
  EXPECT_FALSE(run->Exited());
}

TEST_P(DoorWaits, AHangUpEndsAKeyQuestionAndAPauseAtOnce) {
  for (const char* command : {"ask:Hh", "pause:30"}) {
    SCOPED_TRACE(command);
    Start(command);
    ASSERT_TRUE(WaitForReady());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double start = Now();
    HangUp();
    EXPECT_EQ(run->WaitForExit(2.0), 0);
    EXPECT_LT(Now() - start, 1.0);
  }
}

TEST(DoorWaitsHeldLine, AHangUpWhileXoffHoldsTheLineEndsTheRunAtOnce) {
  HostDir host;
  CallerLine line;
  host.Write("KVARN.INI", "COM1 = " + line.SlavePath() + "\n");
  PtyProgram run(DOOR_PROBE, {"ask:Hh", "speed=38400", "port=1", "flow=1"}, {.dir = host.Path()});
  ASSERT_TRUE(line.WaitFor("ready "));
  line.Send("\x13h");  // XOFF, then the answer: its echo waits for room on the line
  ASSERT_TRUE(run.WaitForBytes("KEY=68"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double start = Now();
  line.HangUp();
  EXPECT_EQ(run.WaitForExit(2.0), 0);
  EXPECT_LT(Now() - start, 1.0);
}

INSTANTIATE_TEST_SUITE_P(EverySide, DoorWaits,
                         ::testing::Values(WaitCase{"LocalTerminal", Side::LocalTerminal},
                                           WaitCase{"TtyDevice", Side::TtyDevice},
                                           WaitCase{"StandardInputOutput",
                                                    Side::StandardInputOutput}),
                         [](const auto& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace kvarn::harness
