#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "door/input.h"
#include "door/open.h"
#include "door/output.h"
#include "door/serial/serial.h"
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

// A caller who hangs up while the node waits at a lock ends the run within a second, as
// during a key wait, and leaves no lock behind: not even when the lock frees at that very
// moment and the wait would take it.
TEST_F(LockTest, HangUpDuringTheWaitEndsWithinASecondAndLeavesNoLock) {
  for (bool freedThen : {false, true}) {
    SCOPED_TRACE(freedThen ? "the lock frees as the caller hangs up" : "the lock stays");
    OpenRemoteLine();
    WriteHostFile("KVARN.DTX", "other node\r\n");
    const double hangUpAt = fake.now + 5.3;
    fake.At(hangUpAt, [&] {
      fake.line->carrierLost = true;
      if (freedThen) std::remove(Path("KVARN.DTX").c_str());
    });
    EXPECT_ENDS(LockSharedFile(Path("KVARN.DTE")));
    EXPECT_LT(fake.now - hangUpAt, 1.0);
    EXPECT_NE(fake.console.find("(**CARRIER DROPPED**)"), std::string::npos);
    if (freedThen) {
      EXPECT_FALSE(HostFileExists("KVARN.DTX"));
    } else {
      EXPECT_EQ(ReadHostFile("KVARN.DTX"), "other node\r\n");  // the other node's, untouched
    }
    ReleaseHeldLocks();
    EXPECT_EQ(HostFileExists("KVARN.DTX"), !freedThen);
    std::remove(Path("KVARN.DTX").c_str());
    ResetDoorState();
    DoorState.AnsiMode = 1;
  }
}

// Puts a new lock in place of the old one in one step, as another copy that took it over
// leaves it: another file, never the old one rewritten.
void ReplaceLock(const std::string& path, const std::string& bytes) {
  {
    std::FILE* f = std::fopen((path + ".new").c_str(), "wb");
    std::fputs(bytes.c_str(), f);
    std::fclose(f);
  }
  std::filesystem::rename(path + ".new", path);
}

// Of copies that time out together at a stale lock, one takes it over; this one finds that
// copy's new lock in place of the stale one and waits for it as for any other.
TEST_F(LockTest, ALockTakenOverByAnotherCopyMeanwhileIsWaitedFor) {
  WriteHostFile("KVARN.DTX", "stale\r\n");
  const double noticeAt = 30 * 18 / kTicksPerSecond;
  // During "Denied...": the other copy's lock replaces the stale one, and is released
  // twelve seconds later.
  fake.After(noticeAt + 1, [&] { ReplaceLock(Path("KVARN.DTX"), "K\r\n"); });
  fake.After(noticeAt + 13, [&] { std::remove(Path("KVARN.DTX").c_str()); });
  std::string lockDuring;
  fake.After(noticeAt + 10, [&] { lockDuring = ReadHostFile("KVARN.DTX"); });
  const double start = fake.now;
  LockSharedFile(Path("KVARN.DTE"));
  FlushOutput();
  EXPECT_GT(fake.now - start, noticeAt + 13);
  EXPECT_EQ(lockDuring, "K\r\n");
  const std::string waiting = At2050("Waiting for file access... ");
  EXPECT_EQ(fake.console, kRed + waiting + At2050("Denied.... inform your sysop !") +
                              At2050("Locking regardless...carry on ") +
                              At2050(std::string(30, ' ')) + kRed + waiting +
                              At2050(std::string(26, ' ')));
  EXPECT_EQ(ReadHostFile("KVARN.DTX"), "K\r\n");
  UnlockSharedFile(Path("KVARN.DTE"));
  EXPECT_FALSE(HostFileExists("KVARN.DTX"));
}

// A lock that another copy took over while this one held it is that copy's now: releasing
// this copy's lock, or every lock at an ending, leaves it in place.
TEST_F(LockTest, AReleaseDeletesOnlyTheLockThisCopyMade) {
  for (bool atEnding : {false, true}) {
    SCOPED_TRACE(atEnding ? "released at an ending" : "unlocked");
    LockSharedFile(Path("PLAYER.DAT"));
    ReplaceLock(Path("PLAYER.DAX"), "K\r\n");
    if (atEnding) {
      ReleaseHeldLocks();
    } else {
      UnlockSharedFile(Path("PLAYER.DAT"));
    }
    EXPECT_EQ(ReadHostFile("PLAYER.DAX"), "K\r\n");
    std::remove(Path("PLAYER.DAX").c_str());
  }
}

// A line whose caller hangs up the moment this copy's lock appears: the first carrier test
// after the take ends the run.
class HangUpOnceLockTaken : public FakePlatform {
 public:
  explicit HangUpOnceLockTaken(std::string lock) : lock_(std::move(lock)) {}
  std::unique_ptr<LineDevice> OpenLine(const LineSettings& settings) override {
    return std::make_unique<Line>(FakePlatform::OpenLine(settings), lock_);
  }

 private:
  class Line : public LineDevice {
   public:
    Line(std::unique_ptr<LineDevice> inner, std::string lock)
        : inner_(std::move(inner)), lock_(std::move(lock)) {}
    bool CarrierLost() override {
      std::FILE* f = std::fopen(lock_.c_str(), "rb");
      char bytes[8] = {};
      const size_t n = f != nullptr ? std::fread(bytes, 1, sizeof bytes, f) : 0;
      if (f != nullptr) std::fclose(f);
      return inner_->CarrierLost() || std::string(bytes, n) == "K\r\n";
    }
    bool ByteWaiting() override { return inner_->ByteWaiting(); }
    int ReadByte() override { return inner_->ReadByte(); }
    size_t Send(std::string_view bytes, bool abort) override { return inner_->Send(bytes, abort); }
    void Close() override { inner_->Close(); }
    double CarrierLookInterval() const override { return inner_->CarrierLookInterval(); }

   private:
    std::unique_ptr<LineDevice> inner_;
    std::string lock_;
  };
  std::string lock_;
};

// The wait takes the lock as it frees, and the caller has hung up just then: the clearing
// notice's carrier test ends the run, and the lock is already known as held, so the ending
// releases it.
TEST_F(LockTest, ALockTakenJustAsTheCallerHangsUpIsReleasedByTheEnding) {
  HangUpOnceLockTaken platform(Path("KVARN.DTX"));
  SetPlatform(&platform);
  DoorState.PortSpeed = 2400;
  DoorState.ComPort = 1;
  DoorOpen();
  WriteHostFile("KVARN.DTX", "other node\r\n");
  platform.After(2.5 * 18 / kTicksPerSecond, [&] { std::remove(Path("KVARN.DTX").c_str()); });
  EXPECT_ENDS(LockSharedFile(Path("KVARN.DTE")));
  EXPECT_NE(platform.console.find("Waiting for file access... "), std::string::npos);
  EXPECT_EQ(ReadHostFile("KVARN.DTX"), "K\r\n");
  ReleaseHeldLocks();  // as every ending does on its way out of the program
  EXPECT_FALSE(HostFileExists("KVARN.DTX"));
  SerialClose();
  SetPlatform(&fake);
}

// A lock name that no lock can be made at, nor taken over (a link to nowhere): after the
// wait the run ends through the failure path instead of waiting for ever, and nothing is
// made where the link points.
TEST_F(LockTest, ALockNameThatIsNoFileEndsTheRunAfterTheWait) {
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("KVARN.DTX").c_str()), 0);
  EXPECT_THROW(LockSharedFile(Path("KVARN.DTE")), RuntimeFailure);
  EXPECT_NE(fake.console.find("Locking regardless...carry on "), std::string::npos);
  EXPECT_FALSE(HostFileExists("elsewhere"));
}

}  // namespace
}  // namespace kvarn::testing
