#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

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

// The line a lock of this module holds: "K", the machine, the process id, 64 random bits.
bool IsOwnLockLine(const std::string& bytes) {
  static const std::regex line("K [!-~]+ [0-9]+ [0-9a-f]{16}\r\n");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return std::regex_match(bytes, line) &&
         bytes.starts_with("K " + std::string(host) + " " + std::to_string(::getpid()) + " ");
}

// Another node's lock, as a copy of the module on another machine writes it.
const std::string kOtherNode = "K bbs2 4711 0123456789abcdef\r\n";

// Seconds from the start of a wait to the take-over: 30 attempts and the two notices.
const double kTakeOverAt = (30 * 18 + 54 + 54) / kTicksPerSecond;

// Sets a file's modification time the given seconds into the past.
void Age(const std::string& path, int seconds) {
  const timespec aged[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), aged, 0), 0);
}

// Holds every open of a file in a directory until its action has run, through fanotify's
// permission events: a test can change a lock at the very moment the program opens it.
// The action gets the opened file's path and a descriptor of it open for reading and
// writing; it must not open files of the directory itself. Needs root.
class OpenWatch {
 public:
  OpenWatch(const std::string& dir, std::function<void(const std::string&, int)> action)
      : action_(std::move(action)) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDWR | O_LARGEFILE);
    if (fd_ < 0) return;
    if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        dir.c_str()) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~OpenWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Watching() const { return fd_ >= 0; }

 private:
  void Run() {
    alignas(fanotify_event_metadata) char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (auto* e = reinterpret_cast<fanotify_event_metadata*>(buffer); n > 0 && FAN_EVENT_OK(e, n);
           e = FAN_EVENT_NEXT(e, n)) {
        if (e->fd < 0) continue;
        char path[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(e->fd);
        if (::readlink(link.c_str(), path, sizeof path - 1) > 0) action_(path, e->fd);
        fanotify_response allow{e->fd, FAN_ALLOW};
        (void)!::write(fd_, &allow, sizeof allow);
        ::close(e->fd);
      }
    }
  }
  std::function<void(const std::string&, int)> action_;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  std::thread thread_;
};

#define SKIP_WITHOUT_WATCH(watch) \
  if (!(watch).Watching()) GTEST_SKIP() << "needs fanotify (root) to hold an open of the lock"

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Mounts of this test process's own, which go with it even when it is killed mid-test:
// a mount namespace of its own, not shared with the machine's.
bool OwnMounts() {
  static const bool own = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                          ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return own;
}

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
  const std::string line = ReadHostFile("PLAYER.DAX");
  EXPECT_TRUE(IsOwnLockLine(line)) << line;
  EXPECT_EQ(fake.console, "");
  EXPECT_EQ(TickCount(), start);
  UnlockSharedFile(Path("PLAYER.DAT"));
  EXPECT_FALSE(HostFileExists("PLAYER.DAX"));
  // A lock already gone counts as released.
  EXPECT_NO_THROW(UnlockSharedFile(Path("PLAYER.DAT")));
  // Every lock is told apart from every other, this run's next one too.
  LockSharedFile(Path("PLAYER.DAT"));
  EXPECT_TRUE(IsOwnLockLine(ReadHostFile("PLAYER.DAX")));
  EXPECT_NE(ReadHostFile("PLAYER.DAX"), line);
}

TEST_F(LockTest, LockThatVanishesAtTheTwelfthAttempt) {
  WriteHostFile("PLAYER.DAX", "K\r\n");
  DeleteLockDuringAttempt("PLAYER.DAX", 12);
  const uint32_t start = TickCount();
  LockSharedFile(Path("PLAYER.DAT"));
  FlushOutput();
  EXPECT_EQ(TickCount() - start, 12u * 18);
  EXPECT_EQ(fake.console, kRed + At2050("Waiting for file access... ") + At2050(std::string(26, ' ')));
  EXPECT_TRUE(IsOwnLockLine(ReadHostFile("PLAYER.DAX")));
}

TEST_F(LockTest, LockThatNeverVanishesIsTakenOverAfter648Ticks) {
  WriteHostFile("KVARN.DTX", "other node\r\n");
  const uint32_t start = TickCount();
  LockSharedFile(Path("KVARN.DTE"));
  FlushOutput();
  EXPECT_EQ(TickCount() - start, 30u * 18 + 54 + 54);
  EXPECT_EQ(fake.console, kRed + At2050("Waiting for file access... ") + At2050("Denied.... inform your sysop !") +
                              At2050("Locking regardless...carry on ") + At2050(std::string(30, ' ')));
  EXPECT_TRUE(IsOwnLockLine(ReadHostFile("KVARN.DTX")));
  UnlockSharedFile(Path("KVARN.DTE"));
  EXPECT_FALSE(HostFileExists("KVARN.DTX"));
  EXPECT_EQ(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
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

// An empty lock older than a few seconds was left by a run that ended between making it
// and writing it (or by another program): it counts as free. A young one is another node's,
// made by an exclusive open or a truncating one and not yet written: it is held, and only
// when it stays empty through the whole wait is it taken over.
TEST_F(LockTest, AnOldEmptyLockIsALeftoverAYoungOneIsHeld) {
  struct Case {
    const char* what;
    int age;                // seconds, when the wait begins
    double filledAt;        // seconds into the wait at which its maker writes it (0: never)
    double freedAt;         // and lets it go (0: never)
    double takenAt;         // seconds into the wait at which this copy has it
  } cases[] = {
      {"an old leftover", 60, 0, 0, 0},
      {"just made, written and let go", 0, 1.5 * 18 / kTicksPerSecond, 3.5 * 18 / kTicksPerSecond,
       4 * 18 / kTicksPerSecond},
      {"just made and never written", 0, 0, 0, kTakeOverAt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteHostFile("LOGNOW.TXX", "");
    if (c.age > 0) Age(Path("LOGNOW.TXX"), c.age);
    std::string whileWaiting = "(not looked at)";
    if (c.filledAt > 0) {
      fake.After(c.filledAt, [&] {
        std::FILE* f = std::fopen(Path("LOGNOW.TXX").c_str(), "wb");
        std::fputs(kOtherNode.c_str(), f);
        std::fclose(f);
      });
      fake.After(c.freedAt - 0.1, [&] { whileWaiting = ReadHostFile("LOGNOW.TXX"); });
      fake.After(c.freedAt, [&] { std::remove(Path("LOGNOW.TXX").c_str()); });
    }
    const double start = fake.now;
    LockSharedFile(Path("LOGNOW.TXT"));
    EXPECT_NEAR(fake.now - start, c.takenAt, 1 / kTicksPerSecond);
    EXPECT_EQ(fake.console.empty(), c.takenAt == 0);
    if (c.filledAt > 0) {
      EXPECT_EQ(whileWaiting, kOtherNode);  // never deleted as a leftover
    }
    EXPECT_TRUE(IsOwnLockLine(ReadHostFile("LOGNOW.TXX")));
    UnlockSharedFile(Path("LOGNOW.TXT"));
    EXPECT_FALSE(HostFileExists("LOGNOW.TXX"));
    fake.console.clear();
  }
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
  EXPECT_TRUE(IsOwnLockLine(ReadHostFile("LOGNOW.TXX")));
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
  // An empty one whose lock another node holds while it writes the first letter: the letter
  // stays, and no lock is left.
  WriteHostFile("MAIL7.DAT", "");
  WriteHostFile("MAIL7.DAX", kOtherNode);
  fake.After(2.0, [&] {
    WriteHostFile("MAIL7.DAT", "a letter\r\n");
    std::remove(Path("MAIL7.DAX").c_str());
  });
  EXPECT_EQ(FileExists(Path("MAIL7.DAT")), -1);
  EXPECT_EQ(ReadHostFile("MAIL7.DAT"), "a letter\r\n");
  EXPECT_FALSE(HostFileExists("MAIL7.DAX"));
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
  EXPECT_TRUE(IsOwnLockLine(ReadHostFile("KVARN.DTX")));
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
      char bytes[64] = {};
      const size_t n = f != nullptr ? std::fread(bytes, 1, sizeof bytes, f) : 0;
      if (f != nullptr) std::fclose(f);
      return inner_->CarrierLost() || IsOwnLockLine(std::string(bytes, n));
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
  EXPECT_TRUE(IsOwnLockLine(ReadHostFile("KVARN.DTX")));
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

// The stale lock goes away at the very moment this copy takes it over (its owner lets it go
// as this copy opens it to read its line): the lock is free, so it is taken there and then,
// held once and released once; no second wait, no lock left.
TEST_F(LockTest, AStaleLockFreedAtTheMomentOfTheTakeOverIsTakenThereAndThen) {
  WriteHostFile("KVARN.DTX", kOtherNode);
  std::atomic<bool> armed{false}, freed{false};
  OpenWatch watch(dir, [&](const std::string& path, int) {
    if (armed && !freed && path == Path("KVARN.DTX")) freed = ::unlink(path.c_str()) == 0;
  });
  SKIP_WITHOUT_WATCH(watch);
  fake.After(kTakeOverAt - 0.5, [&] { armed = true; });  // during the second notice
  const double start = fake.now;
  LockSharedFile(Path("KVARN.DTE"));
  FlushOutput();
  EXPECT_TRUE(freed);
  EXPECT_NEAR(fake.now - start, kTakeOverAt, 1 / kTicksPerSecond);
  EXPECT_EQ(fake.console, kRed + At2050("Waiting for file access... ") + At2050("Denied.... inform your sysop !") +
                              At2050("Locking regardless...carry on ") + At2050(std::string(30, ' ')));
  EXPECT_TRUE(IsOwnLockLine(ReadHostFile("KVARN.DTX")));
  UnlockSharedFile(Path("KVARN.DTE"));
  EXPECT_EQ(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
}

// A share that let another machine make the same lock at the same moment keeps only one
// line: the maker reads its lock back through a fresh open, and a lock holding another's
// line is that one's; this copy waits for it.
TEST_F(LockTest, ALockThatReadsBackWithAnothersLineIsNotHeld) {
  std::atomic<bool> overwritten{false};
  OpenWatch watch(dir, [&](const std::string& path, int fd) {
    if (overwritten || path != Path("PLAYER.DAX")) return;
    overwritten = ::ftruncate(fd, 0) == 0 &&
                  ::pwrite(fd, kOtherNode.data(), kOtherNode.size(), 0) ==
                      static_cast<ssize_t>(kOtherNode.size());
  });
  SKIP_WITHOUT_WATCH(watch);
  DeleteLockDuringAttempt("PLAYER.DAX", 3);
  const double start = fake.now;
  LockSharedFile(Path("PLAYER.DAT"));
  EXPECT_TRUE(overwritten);
  EXPECT_NEAR(fake.now - start, 3 * 18 / kTicksPerSecond, 1 / kTicksPerSecond);
  EXPECT_NE(fake.console.find("Waiting for file access... "), std::string::npos);
  EXPECT_TRUE(IsOwnLockLine(ReadHostFile("PLAYER.DAX")));
}

// The existence test looks at the lock's name (stat) and never opens it: an open and a later
// look can see two different locks, and over a share a lock deleted between the two ended
// the visit ("cannot examine").
TEST_F(LockTest, TheWaitLooksAtTheLockWithoutOpeningIt) {
  WriteHostFile("PLAYER.DAX", kOtherNode);
  std::atomic<int> opens{0};
  OpenWatch watch(dir, [&](const std::string& path, int) {
    if (path == Path("PLAYER.DAX")) opens++;
  });
  SKIP_WITHOUT_WATCH(watch);
  DeleteLockDuringAttempt("PLAYER.DAX", 12);
  LockSharedFile(Path("PLAYER.DAT"));
  // The one open is this copy's read-back of its own new lock.
  EXPECT_EQ(opens, 1);
}

// Of copies that time out together at a stale lock, only the one that made the claim beside
// it takes it away; this one finds the claim made and waits on, the stale lock in place,
// until the claimer's own lock comes and goes.
TEST_F(LockTest, AWaiterThatDidNotMakeTheClaimLeavesTheStaleLock) {
  const std::string claim = ".kvarn-takeover-KVARN.DTX.tmp";
  WriteHostFile("KVARN.DTX", "K\r\n");
  WriteHostFile(claim, kOtherNode);
  std::string lockAfterTakeOver;
  fake.After(kTakeOverAt + 1, [&] { lockAfterTakeOver = ReadHostFile("KVARN.DTX"); });
  // The claimer moves the stale lock away, makes its own, lets its claim go; then its lock.
  fake.After(kTakeOverAt + 2, [&] {
    ReplaceLock(Path("KVARN.DTX"), kOtherNode);
    std::remove(Path(claim).c_str());
  });
  fake.After(kTakeOverAt + 6, [&] { std::remove(Path("KVARN.DTX").c_str()); });
  const double start = fake.now;
  LockSharedFile(Path("KVARN.DTE"));
  EXPECT_EQ(lockAfterTakeOver, "K\r\n");
  EXPECT_GT(fake.now - start, kTakeOverAt + 6);
  EXPECT_LT(fake.now - start, kTakeOverAt + 8);
  EXPECT_TRUE(IsOwnLockLine(ReadHostFile("KVARN.DTX")));
  EXPECT_FALSE(HostFileExists(claim));
}

// Locks and claims of any length and content, as a damaged file or another program leaves
// them: a line longer than the part of a lock that is read, a block of binary bytes.
const std::string kLongLine = "K " + std::string(297, 'x') + "\r\n";
std::string BinaryBlock() {
  std::string bytes;
  for (int i = 0; i < 4096; i++) bytes += static_cast<char>((i * 37) % 256);
  return bytes;
}

// A claim that stays, unchanged, a whole round of waiting after it was found was left by a
// copy that ended in the middle of its take-over: it is cleared, and the stale lock taken.
TEST_F(LockTest, AClaimLeftByACopyThatEndedIsClearedARoundLater) {
  const std::string claim = ".kvarn-takeover-KVARN.DTX.tmp";
  for (const std::string& left : {kOtherNode, kLongLine, BinaryBlock()}) {
    SCOPED_TRACE(left.size());
    WriteHostFile("KVARN.DTX", "K\r\n");
    WriteHostFile(claim, left);
    const double start = fake.now;
    LockSharedFile(Path("KVARN.DTE"));
    EXPECT_NEAR(fake.now - start, 2 * kTakeOverAt, 1 / kTicksPerSecond);
    EXPECT_TRUE(IsOwnLockLine(ReadHostFile("KVARN.DTX")));
    UnlockSharedFile(Path("KVARN.DTE"));
    EXPECT_EQ(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
  }
}

// A stale lock is taken over once the wait has run out, whatever it holds and however long
// it is; a lock that differs from it only past the part read, or only in its length, is
// another lock, and is waited for.
TEST_F(LockTest, AStaleLockOfAnyLengthAndContentIsTakenOverOnce) {
  for (const std::string& stale : {std::string("K\r\n"), kLongLine, BinaryBlock(),
                                   std::string(1 << 20, '\0') + "K\r\n"}) {
    SCOPED_TRACE(stale.size());
    WriteHostFile("KVARN.DTX", stale);
    const double start = fake.now;
    LockSharedFile(Path("KVARN.DTE"));
    EXPECT_NEAR(fake.now - start, kTakeOverAt, 1 / kTicksPerSecond);
    EXPECT_TRUE(IsOwnLockLine(ReadHostFile("KVARN.DTX")));
    UnlockSharedFile(Path("KVARN.DTE"));
    EXPECT_EQ(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
  }
  for (const std::string& next : {kLongLine + "more", kLongLine.substr(0, 290) + "y\r\n"}) {
    SCOPED_TRACE(next.size());
    WriteHostFile("KVARN.DTX", kLongLine);
    // Another node's lock in its place during the notices, freed ten seconds later.
    fake.After(30 * 18 / kTicksPerSecond + 1, [&] { ReplaceLock(Path("KVARN.DTX"), next); });
    fake.After(30 * 18 / kTicksPerSecond + 11, [&] { std::remove(Path("KVARN.DTX").c_str()); });
    std::string during;
    fake.After(30 * 18 / kTicksPerSecond + 10, [&] { during = ReadHostFile("KVARN.DTX"); });
    LockSharedFile(Path("KVARN.DTE"));
    EXPECT_EQ(during, next);
    UnlockSharedFile(Path("KVARN.DTE"));
    fake.console.clear();
  }
}

// Every wait for a lock ends at the caller's time limit (a minute here), as any question
// does, with a line in DEBUG.MUL naming the lock; a hang-up ends it at once; a stale lock
// is taken over before the limit. The sysop's commands have no time limit and wait on.
TEST_F(LockTest, EveryLockWaitEndsAtTheTimeLimitOrAHangUp) {
  const struct Case {
    const char* what;
    bool limited;
    bool renewed;     // another node holds it and takes it anew every ten seconds
    double hangUpAt;  // 0: never
    double endsAt;    // seconds into the wait
    bool taken;
  } cases[] = {
      {"a lock held on and on", true, true, 0, 60 + 2, false},
      {"a stale lock of 300 bytes", true, false, 0, kTakeOverAt, true},
      {"no time limit (INSTALL)", false, true, 0, 100, true},
      {"a hang-up in the second round", true, true, 45, 45, false},
  };
  char oldCwd[4096];
  ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);  // DEBUG.MUL goes to the working directory
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.hangUpAt > 0) OpenRemoteLine();
    if (c.limited) SetTimeLimit(60);
    const double start = fake.now;
    WriteHostFile("KVARN.DTX", c.renewed ? kOtherNode : kLongLine);
    for (int i = 1; c.renewed && i * 10 < 100; i++) {
      fake.At(start + i * 10, [this, i] {
        ReplaceLock(Path("KVARN.DTX"), "K bbs2 4711 " + std::to_string(i) + "\r\n");
      });
    }
    fake.At(start + 100, [this] { std::remove(Path("KVARN.DTX").c_str()); });
    if (c.hangUpAt > 0) fake.At(start + c.hangUpAt, [&] { fake.line->carrierLost = true; });
    if (c.taken) {
      LockSharedFile(Path("KVARN.DTE"));
      EXPECT_TRUE(IsOwnLockLine(ReadHostFile("KVARN.DTX")));
      ReleaseHeldLocks();
    } else {
      EXPECT_ENDS(LockSharedFile(Path("KVARN.DTE")));
      EXPECT_FALSE(IsOwnLockLine(ReadHostFile("KVARN.DTX")));
    }
    EXPECT_NEAR(fake.now - start, c.endsAt, 1.0);  // within an attempt
    const bool timeUp = c.limited && !c.taken && c.hangUpAt == 0;
    EXPECT_EQ(fake.console.find("Time Has EXPIRED") != std::string::npos, timeUp);
    EXPECT_EQ(HostFileExists("DEBUG.MUL") &&
                  ReadHostFile("DEBUG.MUL").starts_with("the time ran out waiting for the lock " +
                                                        Path("KVARN.DTX") + " Date >"),
              timeUp);
    fake.Advance(start + 110 - fake.now);  // what was still to come
    std::remove(Path("KVARN.DTX").c_str());
    std::remove(Path("DEBUG.MUL").c_str());
    ResetDoorState();
    DoorState.AnsiMode = 1;
    fake.console.clear();
  }
  ASSERT_EQ(chdir(oldCwd), 0);
}

// A termination request, or a hang-up of a local visit's terminal, one second into the
// wait ends the run at once, and the other node's lock stays as it was.
TEST_F(LockTest, TerminationOrALocalHangUpEndsTheWaitAtOnce) {
  for (bool terminate : {true, false}) {
    SCOPED_TRACE(terminate ? "SIGTERM" : "the local terminal hangs up");
    DoorState.LocalMode = terminate ? 0 : -1;
    WriteHostFile("KVARN.DTX", kOtherNode);
    const double at = fake.now + 1.0;
    fake.At(at, [&] { (terminate ? fake.terminate : fake.hangup) = true; });
    EXPECT_ENDS(LockSharedFile(Path("KVARN.DTE")));
    EXPECT_LT(fake.now - at, 0.1);
    EXPECT_EQ(ReadHostFile("KVARN.DTX"), kOtherNode);
    fake.terminate = fake.hangup = false;
    ResetDoorState();
    DoorState.AnsiMode = 1;
  }
}

// A file another process holds for a moment cannot be deleted on some shares (SMB: EBUSY);
// here the lock is a mount point for half a second. The release is tried again until it
// goes, not given up with the lock left for every later node to wait out.
TEST_F(LockTest, AReleaseRefusedForAMomentIsTriedAgain) {
  if (!OwnMounts()) GTEST_SKIP() << "needs root (a mount namespace) to make the lock a mount point";
  LockSharedFile(Path("PLAYER.DAT"));
  WriteHostFile("same", ReadHostFile("PLAYER.DAX"));
  ASSERT_TRUE(Shell("mount --bind " + Path("same") + " " + Path("PLAYER.DAX")));
  // The retries pause on the system's clock (a release also runs as the program exits).
  std::thread freed([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Shell("umount -l " + Path("PLAYER.DAX"));  // detached even while the release reads it
  });
  EXPECT_NO_THROW(UnlockSharedFile(Path("PLAYER.DAT")));
  freed.join();
  EXPECT_FALSE(HostFileExists("PLAYER.DAX"));
}

// A stale lock that cannot be moved away for a moment (here a mount point for half a
// second) is moved once it can. One that cannot be moved for good (a mount point that
// stays): the take-over ends the run through the failure path, naming the lock, instead of
// waiting round after round; the claim does not stay behind.
TEST_F(LockTest, ATakeOverWaitsOutAMomentaryRefusalAndEndsTheRunAtOneThatStays) {
  if (!OwnMounts()) GTEST_SKIP() << "needs root (a mount namespace) to make the lock a mount point";
  WriteHostFile("KVARN.DTX", kOtherNode);
  WriteHostFile("same", kOtherNode);
  ASSERT_TRUE(Shell("mount --bind " + Path("same") + " " + Path("KVARN.DTX")));
  std::thread freed([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Shell("umount -l " + Path("KVARN.DTX"));
  });
  EXPECT_NO_THROW(LockSharedFile(Path("KVARN.DTE")));
  freed.join();
  EXPECT_NE(ReadHostFile("KVARN.DTX"), kOtherNode);  // this run's own lock now
  UnlockSharedFile(Path("KVARN.DTE"));
  EXPECT_FALSE(HostFileExists("KVARN.DTX"));

  WriteHostFile("KVARN.DTX", kOtherNode);
  WriteHostFile("same", kOtherNode);
  ASSERT_TRUE(Shell("mount --bind " + Path("same") + " " + Path("KVARN.DTX")));
  std::string failure;
  try {
    LockSharedFile(Path("KVARN.DTE"));
  } catch (const RuntimeFailure& f) {
    failure = f.what();
  }
  Shell("umount -l " + Path("KVARN.DTX"));
  EXPECT_NE(failure.find("cannot move aside " + Path("KVARN.DTX")), std::string::npos) << failure;
  EXPECT_FALSE(HostFileExists(".kvarn-takeover-KVARN.DTX.tmp"));
}

// A node takes and releases locks all day: none of the reads, looks and take-overs keeps a
// descriptor open.
TEST_F(LockTest, LocksLeaveNoDescriptorOpen) {
  // The case-blind lookup keeps one watch of the directory for the whole run, opened at its
  // first look: that one is counted in before.
  LockSharedFile(Path("PLAYER.DAT"));
  UnlockSharedFile(Path("PLAYER.DAT"));
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 3; i++) {
    LockSharedFile(Path("PLAYER.DAT"));
    UnlockSharedFile(Path("PLAYER.DAT"));
  }
  WriteHostFile("KVARN.DTX", kOtherNode);  // waited out and taken over
  LockSharedFile(Path("KVARN.DTE"));
  UnlockSharedFile(Path("KVARN.DTE"));
  EXPECT_EQ(OpenDescriptors(), before);
}

// A release that fails for a reason that does not pass ends the run at once, saying what
// failed on what: here the lock was replaced by a link to itself, which no open resolves.
TEST_F(LockTest, AReleaseThatCannotReadTheLockEndsTheRunSayingWhy) {
  LockSharedFile(Path("PLAYER.DAT"));
  std::remove(Path("PLAYER.DAX").c_str());
  ASSERT_EQ(::symlink("PLAYER.DAX", Path("PLAYER.DAX").c_str()), 0);
  std::string failure;
  try {
    UnlockSharedFile(Path("PLAYER.DAT"));
  } catch (const RuntimeFailure& f) {
    failure = f.what();
  }
  EXPECT_EQ(failure, "cannot open for reading " + Path("PLAYER.DAX") +
                         ": Too many levels of symbolic links");
}

}  // namespace
}  // namespace kvarn::testing
