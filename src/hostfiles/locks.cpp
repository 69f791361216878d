// The lock files that keep the nodes out of each other's way in the host directory. A lock
// is taken in one exclusive step, so two copies can never both take it; a stale one is taken
// over by one copy only, and a copy deletes only the lock it made itself.
#include "hostfiles/locks.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "door/input.h"
#include "door/output.h"
#include "door/state.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace kvarn {

namespace {

constexpr int kAttempts = 30;
// The PC timer: 1193180 / 65536 ticks a second.
constexpr double kTicksPerSecond = 1193180.0 / 65536.0;
constexpr int32_t kAttemptTicks = 18;
constexpr int32_t kNoticeTicks = 54;
constexpr int16_t kNoticeRow = 20;
constexpr int16_t kNoticeColumn = 50;

// An empty lock this young is another copy's (or the host's), made and not yet written:
// it is held. Older, it is a leftover of a run that ended in between.
constexpr double kYoungSeconds = 5.0;
// How much of a lock is read: its one line. A longer lock (a damaged one, another program's)
// is known by this much of it and its length.
constexpr size_t kReadLimit = 256;
// Steps at which a name that is found gone is tried again within one attempt.
constexpr int kGoneRetries = 4;

// What a lock holds: one short line, "K", this machine's name, this process's id and 64
// random bits, so that every lock ever made is told apart from every other, on every
// machine sharing the directory. Its first byte is still the "K" of the convention.
std::string LockLine() {
  return "K " + MachineName() + " " + std::to_string(ProcessId()) + " " + RandomHex() + "\r\n";
}

// Locks this process took and has not released yet: the shared file's name as the caller
// gave it, the lock file that was taken for it, and the line this run wrote into it, so
// that a release never deletes a lock another copy has made since.
struct HeldLock {
  std::string Shared;
  std::string Lock;
  std::string Line;
};

std::vector<HeldLock> heldLocks;

// Every ending of the program returns through main, which runs this on the way out: a lock
// taken without a guard does not make every later visit wait for its take-over. Defined
// after the list, so it is destroyed before it.
void ReleaseAll(bool log);
struct ReleaseAtExit {
  ~ReleaseAtExit() { ReleaseAll(false); }  // the platform is gone by now
} releaseAtExit;

std::vector<HeldLock>::iterator FindHeld(const std::string& shared) {
  return std::find_if(heldLocks.begin(), heldLocks.end(),
                      [&](const HeldLock& h) { return h.Shared == shared; });
}

void ForgetHeld(const std::string& lock) {
  std::erase_if(heldLocks, [&](const HeldLock& h) { return h.Lock == lock; });
}

// Records a lock this copy has just made as held, before anything that can end the run.
// One entry a lock file: it is released once.
void RecordHeld(const std::string& shared, const std::string& lock, const std::string& line) {
  ForgetHeld(lock);
  heldLocks.push_back({shared, lock, line});
}

// What one copy's wait for a lock keeps from attempt to attempt.
struct Wait {
  std::optional<FileHead> Seen;       // the lock as the last attempt read it
  std::optional<FileHead> ClaimSeen;  // a take-over claim found at the last take-over
};

// The claim beside a lock: only the copy that made it moves the lock away, so of several
// copies that time out together one takes a stale lock over. It is made by an exclusive
// create, which the server decides, so it holds between machines too.
std::string ClaimName(const std::string& lock) {
  const size_t slash = lock.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : lock.substr(0, slash);
  const std::string base = slash == std::string::npos ? lock : lock.substr(slash + 1);
  return dir + "/.kvarn-takeover-" + base + ".tmp";
}

// Makes the claim. A claim found at a take-over and found again unchanged a whole round
// later (36 seconds) was left by a copy that ended in the middle of its take-over: it is
// cleared and made anew.
bool MakeClaim(const std::string& claim, const std::string& line, Wait& wait, bool atTakeOver) {
  if (CreateFileExclusive(claim, line, false)) return true;
  FileHead there;
  if (!ReadFileHead(claim, kReadLimit, there)) return CreateFileExclusive(claim, line, false);
  if (!atTakeOver) return false;
  if (wait.ClaimSeen && *wait.ClaimSeen == there) {
    wait.ClaimSeen.reset();
    DeleteFileHolding(claim, there);
    return CreateFileExclusive(claim, line, false);
  }
  wait.ClaimSeen = there;
  return false;
}

enum class Moved { Taken, Gone, Changed, Claimed };

// Moves the lock away while it holds the expected bytes, under the claim: Taken or Gone
// leave the name free for a create; Changed and Claimed mean another copy has it.
Moved MoveAwayUnderClaim(const std::string& lock, const FileHead& expected, Wait& wait,
                         bool atTakeOver) {
  const std::string claim = ClaimName(lock);
  const std::string mine = LockLine();
  if (!MakeClaim(claim, mine, wait, atTakeOver)) return Moved::Claimed;
  Moved moved = Moved::Changed;
  try {
    // Under the claim the lock is read once more: another copy's take-over may have ended
    // just before this claim was made, or the lock's owner let it go.
    FileHead now;
    if (!ReadFileHead(lock, kReadLimit, now)) {
      moved = Moved::Gone;
    } else if (now == expected) {
      switch (TakeFileAway(lock, expected)) {
        case TakeAway::Taken: moved = Moved::Taken; break;
        case TakeAway::Gone: moved = Moved::Gone; break;
        case TakeAway::Changed: moved = Moved::Changed; break;
      }
    }
  } catch (...) {
    // A failure, or an ending (a hang-up) while the move waited out a share's caches: the
    // claim goes with it, so the next take-over need not wait a round for it.
    try {
      DeleteFileHolding(claim, HeadOf(mine));
    } catch (const RuntimeFailure&) {
    }
    throw;
  }
  DeleteFileHolding(claim, HeadOf(mine));
  return moved;
}

// One attempt: true when this copy holds the lock. The lock is made in one exclusive step
// with this run's own line, then read back through a fresh open: only a lock that holds
// that line is this run's (a share that let two copies make it lets only one line stay).
// A name found gone at any step means the create is tried again; an empty lock older than a
// few seconds is a leftover, taken away under the claim. A lock is never made through a
// symbolic link in its place.
bool TryTake(const std::string& shared, const std::string& lock, Wait& wait) {
  for (int step = 0; step < kGoneRetries; step++) {
    const std::string line = LockLine();
    if (CreateFileExclusive(lock, line, false)) {
      const std::string made = ResolvePath(lock);
      RecordHeld(shared, made, line);
      FileHead back;
      const bool there = ReadFileHead(made, kReadLimit, back);
      if (there && back == HeadOf(line)) return true;
      ForgetHeld(made);
      if (there) return false;  // another copy's line: it won
      continue;
    }
    // One look at the name, and the decision on what that look saw.
    const FileLook look = LookAtName(lock);
    if (look.What == FileLook::Gone) continue;
    if (look.What == FileLook::Regular && look.Size == 0 && look.AgeSeconds >= kYoungSeconds) {
      const Moved moved = MoveAwayUnderClaim(lock, HeadOf(""), wait, false);
      if (moved == Moved::Taken || moved == Moved::Gone) continue;
    }
    return false;
  }
  return false;
}

// The caller's time is up: the visit ends as at any question ("Time Has EXPIRED"), and
// DEBUG.MUL says which lock it waited for. The sysop's commands have no time limit.
void EndWhenTimeIsUp(const std::string& lock) {
  if (!DoorState.TimeLimited || Clock() < DoorState.EndTime) return;
  AppendErrorLog("the time ran out waiting for the lock " + lock);
  CheckTimeLeft();
}

// A pause of a lock wait, up to the caller's time limit: a hang-up, a termination request
// or the end of the time ends the visit there.
void LockPause(int32_t ticks, const std::string& lock) {
  EndWhenTimeIsUp(lock);
  if (DoorState.TimeLimited) {
    const double left = (DoorState.EndTime - Clock()) * kTicksPerSecond;
    ticks = static_cast<int32_t>(std::min<double>(ticks, std::ceil(left)));
  }
  DelayWatchingCarrier(ticks);
  EndWhenTimeIsUp(lock);
}

// The moment a log line waits for its lock: a line takes milliseconds to append.
constexpr int kLogLockTries = 20;
constexpr long kLogLockPauseNs = 50 * 1000 * 1000;

// The log's lock taken within the moment, on the system's clock (a line is also logged
// where the platform's waits would end the run); false when it was not.
bool TakeLogLock(const std::string& path) {
  const std::string lock = LockFileName(path);
  Wait wait;
  for (int attempt = 0; attempt < kLogLockTries; attempt++) {
    if (attempt > 0) {
      timespec pause{0, kLogLockPauseNs};
      while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
    }
    if (TryTake(path, lock, wait)) return true;
  }
  return false;
}

void ShowNotice(const std::string& text) {
  DoorLocate(kNoticeRow, kNoticeColumn);
  DoorPrint(text);
}

// The 30 attempts. True when the lock was taken; false when it stayed busy, and the wait
// then keeps the lock's line as the last attempt found it.
bool WaitForLock(const std::string& shared, const std::string& lock, Wait& wait) {
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    LockPause(kAttemptTicks, lock);
    if (TryTake(shared, lock, wait)) return true;
  }
  FileHead seen;
  wait.Seen.reset();
  if (LookAtName(lock).What == FileLook::Regular && ReadFileHead(lock, kReadLimit, seen)) {
    wait.Seen = seen;
  }
  return false;
}

// After the attempts ran out the lock is taken over regardless, but by one copy only: the
// one whose claim moves away the same lock that kept it waiting. Another copy that timed
// out with it finds the claim made, or a new lock in the old one's place, and keeps
// waiting. A lock found free at any step is simply taken. A take-over that fails for any
// other reason ends the run.
bool TakeOver(const std::string& shared, const std::string& lock, Wait& wait) {
  for (int step = 0; step < kGoneRetries; step++) {
    if (TryTake(shared, lock, wait)) return true;
    const FileLook look = LookAtName(lock);
    if (look.What == FileLook::Gone) continue;
    if (look.What == FileLook::Other) {
      // Neither free nor a file: a name no lock can be made at (a link to nowhere, say).
      // Waiting again would wait for ever.
      throw RuntimeFailure("cannot take over the lock " + lock + ": it is not a file");
    }
    FileHead now;
    if (!ReadFileHead(lock, kReadLimit, now)) continue;
    if (!wait.Seen || now != *wait.Seen) return false;  // another lock than the stale one
    const Moved moved = MoveAwayUnderClaim(lock, now, wait, true);
    if (moved != Moved::Taken && moved != Moved::Gone) return false;
  }
  return false;
}

}  // namespace

int16_t FileExists(const std::string& name) {
  const int64_t size = ReadWriteFileSize(name);
  if (size < 0) return 0;
  if (size > 0) return -1;
  // An empty file counts as missing and is not left behind. It goes under its lock, and
  // only while it is still empty then: another node may be appending its first lines.
  SharedFileLock lock(name);
  const int64_t now = ReadWriteFileSize(name);
  if (now > 0) return -1;
  if (now == 0) DeleteFile(name);
  return 0;
}

std::string LockFileName(const std::string& name) {
  // The lock belongs to the file as it is spelt on disk; its own name is then looked up
  // without regard to case as well.
  std::string lock = ResolvePath(name);
  if (lock.empty()) return "X";
  lock.back() = 'X';
  return ResolvePath(lock);
}

void LockSharedFile(const std::string& name) {
  const std::string lock = LockFileName(name);
  Wait wait;
  if (TryTake(name, lock, wait)) return;
  for (;;) {
    DoorColor(4, 0);
    ShowNotice("Waiting for file access... ");
    if (WaitForLock(name, lock, wait)) {
      ShowNotice(std::string(26, ' '));
      return;
    }
    ShowNotice("Denied.... inform your sysop !");
    LockPause(kNoticeTicks, lock);
    ShowNotice("Locking regardless...carry on ");
    LockPause(kNoticeTicks, lock);
    ShowNotice(std::string(30, ' '));
    if (TakeOver(name, lock, wait)) return;
    // Another copy took it over first: wait for that one as for any other.
  }
}

void UnlockSharedFile(const std::string& name) {
  auto held = FindHeld(name);
  if (held == heldLocks.end()) return;  // not this copy's lock: nothing to release
  const HeldLock lock = *held;
  heldLocks.erase(held);
  // A lock that is gone, or holds another copy's line by now, was taken over: this copy's
  // is released. One that cannot be deleted for good ends the run, logged.
  DeleteFileHolding(lock.Lock, HeadOf(lock.Line));
}

namespace {

// A release that gave up leaves the lock for the next copy to wait out and take over: the
// log says which and why, where the platform is still there to date the line.
void LogReleaseFailure(const RuntimeFailure& failure, bool log) {
  if (log) AppendErrorLog(std::string(failure.what()) + ": the lock is left to be taken over");
}

void ReleaseAll(bool log) {
  std::vector<HeldLock> held;
  held.swap(heldLocks);
  for (const HeldLock& h : held) {
    try {
      DeleteFileHolding(h.Lock, HeadOf(h.Line));
    } catch (const RuntimeFailure& failure) {
      // Nothing more can be done on the way out.
      LogReleaseFailure(failure, log);
    }
  }
}

}  // namespace

void ReleaseHeldLocks() { ReleaseAll(true); }

bool AppendLogLineLocked(const std::string& path, std::string_view line) {
  bool held = false;
  try {
    held = TakeLogLock(path);
  } catch (const RuntimeFailure&) {
    // No lock can be made here: the line goes in without one.
  }
  auto release = [&] {
    if (!held) return;
    try {
      UnlockSharedFile(path);
    } catch (const RuntimeFailure&) {
      // Left to the next line's wait; a failure of the log is not logged.
    }
  };
  bool written = false;
  try {
    written = AppendLogLine(path, line);
  } catch (...) {
    release();  // an ending (SIGTERM) while the append waited for a share
    throw;
  }
  release();
  return written;
}

SharedFileLock::SharedFileLock(std::string name) : name_(std::move(name)) { LockSharedFile(name_); }

SharedFileLock::~SharedFileLock() {
  try {
    // Already released at an ending: the name may by now be another copy's lock.
    if (FindHeld(name_) != heldLocks.end()) UnlockSharedFile(name_);
  } catch (const RuntimeFailure& failure) {
    // A destructor must not throw while an ending unwinds; the lock is left to be taken
    // over, and the log says so.
    try {
      LogReleaseFailure(failure, true);
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace kvarn
