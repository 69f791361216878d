// A small soak inside the suite: six nodes of the telnet front door at once, each caller
// making one visit, two of the six hanging up at a random moment. The full soak (64 nodes,
// 10 visits each) is the soak_bench program.
#include <gtest/gtest.h>

#include "soak_driver.h"

namespace kvarn::soak {
namespace {

TEST(Soak, SixNodesAtOnceWithHangUpsLeaveEveryHostFileWhole) {
  const SoakResult result = RunSoak({.Nodes = 6,
                                     .VisitsPerNode = 1,
                                     .HangUpShare = 1.0 / 3,
                                     .Seed = 7,
                                     .Kvarn = KVARN_BINARY,
                                     .Duskhost = DUSKHOST_BINARY});
  std::string faults;
  for (const auto& fault : result.Faults) faults += fault + "\n";
  EXPECT_EQ(faults, "");
  EXPECT_EQ(result.Visits, 6);
  EXPECT_EQ(result.HungUp, 2);
  EXPECT_EQ(result.Finished, 4);
}

// Twelve callers at once, each hanging up at another step of its way: the player question,
// the host's menu, the module's start, each story question in turn, the farewell. No visit
// counts as played, and nothing is left behind.
TEST(Soak, AHangUpAtEveryStepLeavesNoPlayNoLockAndNoProcess) {
  const SoakResult result = RunSoak({.Nodes = 12,
                                     .VisitsPerNode = 1,
                                     .Seed = 3,
                                     .HangUpAtEachStep = true,
                                     .Kvarn = KVARN_BINARY,
                                     .Duskhost = DUSKHOST_BINARY});
  std::string faults;
  for (const auto& fault : result.Faults) faults += fault + "\n";
  EXPECT_EQ(faults, "");
  // The story has about eight questions on its longest way; a step beyond them finishes.
  EXPECT_GE(result.HungUp, 11);
  EXPECT_EQ(result.HungUp + result.Finished, 12);
  // Late, after the farewell: the caller at the farewell, and the one at the host's key under
  // the mail.
  EXPECT_EQ(result.HungUpLate, 2);
}

}  // namespace
}  // namespace kvarn::soak
