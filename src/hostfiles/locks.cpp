// The lock files that keep the nodes out of each other's way in the host directory. A lock
// is taken in one exclusive step, so two copies can never both take it; a stale one is taken
// over by one copy only, and a copy deletes only the lock it made itself.
#include "hostfiles/locks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "door/input.h"
#include "door/output.h"
#include "door/state.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace kvarn {

namespace {

const std::string kLockContents = "K\r\n";

constexpr int kAttempts = 30;
constexpr int32_t kAttemptTicks = 18;
constexpr int32_t kNoticeTicks = 54;
constexpr int16_t kNoticeRow = 20;
constexpr int16_t kNoticeColumn = 50;

// Locks this process took and has not released yet: the shared file's name as the caller
// gave it, the lock file that was taken for it, and which file that lock is, so that a
// release never deletes a lock another copy has made since.
struct HeldLock {
  std::string Shared;
  std::string Lock;
  bool Known = false;
  FileIdentity Identity;
};

std::vector<HeldLock> heldLocks;

// Every ending of the program returns through main, which runs this on the way out: a lock
// taken without a guard does not make every later visit wait for its take-over. Defined
// after the list, so it is destroyed before it.
struct ReleaseAtExit {
  ~ReleaseAtExit() { ReleaseHeldLocks(); }
} releaseAtExit;

std::vector<HeldLock>::iterator FindHeld(const std::string& shared) {
  return std::find_if(heldLocks.begin(), heldLocks.end(),
                      [&](const HeldLock& h) { return h.Shared == shared; });
}

// Records a lock this copy has just made as held, before anything that can end the run.
void RecordHeld(const std::string& shared, const std::string& lock) {
  // The name as it now stands on disk: the lock may have been found in another spelling.
  HeldLock held{shared, ResolvePath(lock)};
  held.Known = IdentifyFile(held.Lock, held.Identity);
  heldLocks.push_back(std::move(held));
}

// Takes the lock if it is free. A 0-byte lock left by another program counts as free; the
// existence test deletes it. A lock is never made through a symbolic link in its place.
bool TryTake(const std::string& shared, const std::string& lock) {
  bool taken = CreateFileExclusive(lock, kLockContents, false);
  // Gone (or empty and deleted) since the attempt: one more try; another copy may have
  // been quicker, and then the lock is busy. Where locks are made by an exclusive open and
  // filled after (no hard links), an empty lock just made is another copy's, not a leftover.
  if (!taken && !MayBeBeingFilled(lock) && FileExists(lock) == 0) {
    taken = CreateFileExclusive(lock, kLockContents, false);
  }
  if (taken) RecordHeld(shared, lock);
  return taken;
}

// The lock that has kept this copy waiting: a copy that takes it over must find that same
// file still there.
bool Busy(const std::string& lock, FileIdentity& seen) { return IdentifyFile(lock, seen); }

void ShowNotice(const std::string& text) {
  DoorLocate(kNoticeRow, kNoticeColumn);
  DoorPrint(text);
}

// The 30 attempts. True when the lock was taken; false when it stayed busy, and seen is
// then the lock as the last attempt found it.
bool WaitForLock(const std::string& shared, const std::string& lock, FileIdentity& seen) {
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    DelayWatchingCarrier(kAttemptTicks);
    if (TryTake(shared, lock)) return true;
    if (!Busy(lock, seen)) seen = {};
  }
  return false;
}

// After the attempts ran out the lock is taken over regardless, but by one copy only: the
// one that takes the same lock file away that kept it waiting. Another copy that timed out
// together with it finds a new lock there and keeps waiting.
bool TakeOver(const std::string& shared, const std::string& lock, const FileIdentity& seen) {
  if (TryTake(shared, lock)) return true;
  FileIdentity now;
  if (!Busy(lock, now) && !TryTake(shared, lock) && !Busy(lock, now)) {
    // Neither free nor a file: a name no lock can be made at (a link to nowhere, say).
    // Waiting again would wait for ever.
    throw RuntimeFailure("cannot take over the lock " + lock + ": it is not a file");
  }
  if (!(now == seen) || !TakeFileAway(lock, seen)) return false;
  return TryTake(shared, lock);
}

}  // namespace

int16_t FileExists(const std::string& name) {
  const int64_t size = ReadWriteFileSize(name);
  if (size < 0) return 0;
  if (size == 0) {
    // An empty file counts as missing and is not left behind.
    DeleteFile(name);
    return 0;
  }
  return -1;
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
  FileIdentity seen;
  if (TryTake(name, lock)) return;
  Busy(lock, seen);
  for (;;) {
    DoorColor(4, 0);
    ShowNotice("Waiting for file access... ");
    if (WaitForLock(name, lock, seen)) {
      ShowNotice(std::string(26, ' '));
      return;
    }
    ShowNotice("Denied.... inform your sysop !");
    DelayWatchingCarrier(kNoticeTicks);
    ShowNotice("Locking regardless...carry on ");
    DelayWatchingCarrier(kNoticeTicks);
    ShowNotice(std::string(30, ' '));
    if (TakeOver(name, lock, seen)) return;
    // Another copy took it over first: wait for that one as for any other.
    Busy(lock, seen);
  }
}

void UnlockSharedFile(const std::string& name) {
  auto held = FindHeld(name);
  if (held == heldLocks.end()) return;  // not this copy's lock: nothing to release
  const HeldLock lock = *held;
  heldLocks.erase(held);
  // A lock that is gone, or is by now another copy's, was taken over: this copy's is released.
  if (lock.Known) DeleteFileIfSame(lock.Lock, lock.Identity);
}

void ReleaseHeldLocks() {
  std::vector<HeldLock> held;
  held.swap(heldLocks);
  for (const HeldLock& h : held) {
    try {
      if (h.Known) DeleteFileIfSame(h.Lock, h.Identity);
    } catch (const RuntimeFailure&) {
      // Nothing more can be done on the way out; the next copy takes it over.
    }
  }
}

SharedFileLock::SharedFileLock(std::string name) : name_(std::move(name)) { LockSharedFile(name_); }

SharedFileLock::~SharedFileLock() {
  try {
    // Already released at an ending: the name may by now be another copy's lock.
    if (FindHeld(name_) != heldLocks.end()) UnlockSharedFile(name_);
  } catch (...) {
    // A destructor must not throw while an ending unwinds; the lock is left to be taken over.
  }
}

}  // namespace kvarn
