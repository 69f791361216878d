#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "door/input.h"
#include "door/output.h"
#include "door/state.h"
#include "fake/fixture.h"
#include "hostfiles/locks.h"

namespace kvarn::testing {
namespace {

constexpr double kTicksPerSecond = 1193180.0 / 65536.0;
const std::string kRed = "\x1b[0;31;40m";

std::string At2050(const std::string& text) { return "\x1b[20;50H" + text; }

class LockTest : public FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    DoorState.AnsiMode = 1;
  }
  void TearDown() override {
    ReleaseHeldLocks();
    FakePlatformTest::TearDown();
  }
  // Schedules the lock's deletion halfway between two attempts of the wait.
  void DeleteLockDuringAttempt(const std::string& lock, int attempt) {
    fake.After((attempt - 0.5) * 18 / kTicksPerSecond, [this, lock] { std::remove(Path(lock).c_str()); });
  }
};

TEST_F(LockTest, FreeLockIsTakenAtOnceSilentlyAndReleased) {
  const uint32_t start = TickCount();
  LockSharedFile(Path("PLAYER.DAT"));
  EXPECT_EQ(ReadHostFile("PLAYER.DAX"), "K\r\n");
  EXPECT_EQ(fake.console, "");
  EXPECT_EQ(TickCount(), start);
  UnlockSharedFile(Path("PLAYER.DAT"));
  EXPECT_FALSE(HostFileExists("PLAYER.DAX"));
  // A lock already gone counts as released.
  EXPECT_NO_THROW(UnlockSharedFile(Path("PLAYER.DAT")));
}

TEST_F(LockTest, LockThatVanishesAtTheTwelfthAttempt) {
  WriteHostFile("PLAYER.DAX", "K\r\n");
  DeleteLockDuringAttempt("PLAYER.DAX", 12);
  const uint32_t start = TickCount();
  LockSharedFile(Path("PLAYER.DAT"));
  FlushOutput();
  EXPECT_EQ(TickCount() - start, 12u * 18);
  EXPECT_EQ(fake.console, kRed + At2050("Waiting for file access... ") + At2050(std::string(26, ' ')));
  EXPECT_EQ(ReadHostFile("PLAYER.DAX"), "K\r\n");
}

TEST_F(LockTest, LockThatNeverVanishesIsTakenOverAfter648Ticks) {
  WriteHostFile("KVARN.DTX", "other node\r\n");
  const uint32_t start = TickCount();
  LockSharedFile(Path("KVARN.DTE"));
  FlushOutput();
  EXPECT_EQ(TickCount() - start, 30u * 18 + 54 + 54);
  EXPECT_EQ(fake.console, kRed + At2050("Waiting for file access... ") + At2050("Denied.... inform your sysop !") +
                              At2050("Locking regardless...carry on ") + At2050(std::string(30, ' ')));
  EXPECT_EQ(ReadHostFile("KVARN.DTX"), "K\r\n");
  UnlockSharedFile(Path("KVARN.DTE"));
  EXPECT_FALSE(HostFileExists("KVARN.DTX"));
}

TEST_F(LockTest, TheDenialNoticesHoldForThreeSecondsEach) {
  WriteHostFile("KVARN.DTX", "K\r\n");
  std::string shownAfterAttempts, shownAfterFirstNotice;
  const double noticeAt = 30 * 18 / kTicksPerSecond;
  fake.After(noticeAt + 1, [&] { shownAfterAttempts = fake.console; });
  fake.After(noticeAt + 54 / kTicksPerSecond + 1, [&] { shownAfterFirstNotice = fake.console; });
  LockSharedFile(Path("KVARN.DTE"));
  EXPECT_EQ(shownAfterAttempts, kRed + At2050("Waiting for file access... ") + At2050("Denied.... inform your sysop !"));
  EXPECT_EQ(shownAfterFirstNotice, shownAfterAttempts + At2050("Locking regardless...carry on "));
}

TEST_F(LockTest, EmptyLockCountsAsFreeAndIsReplaced) {
  WriteHostFile("LOGNOW.TXX", "");
  LockSharedFile(Path("LOGNOW.TXT"));
  EXPECT_EQ(fake.console, "");
  EXPECT_EQ(ReadHostFile("LOGNOW.TXX"), "K\r\n");
}

TEST_F(LockTest, LockNamesFollowTheSharedFileAsSpeltOnDisk) {
  // No file yet: the spelling given.
  EXPECT_EQ(LockFileName(Path("LogNow.TXT")), Path("LogNow.TXX"));
  // The host's own spelling of the shared file, then of an existing lock.
  WriteHostFile("lognow.txt", "news\r\n");
  EXPECT_EQ(LockFileName(Path("LogNow.TXT")), Path("lognow.txX"));
  WriteHostFile("LOGNOW.TXX", "K\r\n");
  EXPECT_EQ(LockFileName(Path("LogNow.TXT")), Path("LOGNOW.TXX"));
  // A lock held under another spelling makes the copy wait.
  DeleteLockDuringAttempt("LOGNOW.TXX", 2);
  LockSharedFile(Path("LogNow.TXT"));
  EXPECT_NE(fake.console.find("Waiting for file access... "), std::string::npos);
  EXPECT_EQ(ReadHostFile("LOGNOW.TXX"), "K\r\n");
  EXPECT_FALSE(HostFileExists("lognow.txX"));
  UnlockSharedFile(Path("LogNow.TXT"));
  EXPECT_FALSE(HostFileExists("LOGNOW.TXX"));
}

TEST_F(LockTest, GuardReleasesOnEveryWayOut) {
  EXPECT_THROW(
      {
        SharedFileLock lock(Path("PLAYER.DAT"));
        ASSERT_TRUE(HostFileExists("PLAYER.DAX"));
        throw RuntimeFailure("cannot read PLAYER.DAT");
      },
      RuntimeFailure);
  EXPECT_FALSE(HostFileExists("PLAYER.DAX"));
  EXPECT_ENDS({
    SharedFileLock lock(Path("PLAYER.DAT"));
    DoorShutdown();
  });
  EXPECT_FALSE(HostFileExists("PLAYER.DAX"));
}

TEST_F(LockTest, ReleaseHeldLocksFreesWhatThisCopyHoldsAndNothingElse) {
  LockSharedFile(Path("KVARN.DTE"));
  {
    SharedFileLock lock(Path("PLAYER.DAT"));
    ReleaseHeldLocks();
    EXPECT_FALSE(HostFileExists("KVARN.DTX"));
    EXPECT_FALSE(HostFileExists("PLAYER.DAX"));
    // Another node takes the freed lock before this guard goes out of scope.
    WriteHostFile("PLAYER.DAX", "K\r\n");
  }
  EXPECT_TRUE(HostFileExists("PLAYER.DAX"));
}

TEST_F(LockTest, FileExistsNeverCreatesAndDeletesOnlyEmptyFiles) {
  EXPECT_EQ(FileExists(Path("MAIL3.DAT")), 0);
  EXPECT_FALSE(HostFileExists("MAIL3.DAT"));
  WriteHostFile("MAIL4.DAT", "");
  EXPECT_EQ(FileExists(Path("MAIL4.DAT")), 0);
  EXPECT_FALSE(HostFileExists("MAIL4.DAT"));
  WriteHostFile("mail5.dat", "x");
  EXPECT_EQ(FileExists(Path("MAIL5.DAT")), -1);
  EXPECT_EQ(ReadHostFile("mail5.dat"), "x");
  // Something that exists but does not open for reading and writing ends the run.
  ASSERT_EQ(::mkdir(Path("MAIL6.DAT").c_str(), 0755), 0);
  EXPECT_THROW(FileExists(Path("MAIL6.DAT")), RuntimeFailure);
}

}  // namespace
}  // namespace kvarn::testing
