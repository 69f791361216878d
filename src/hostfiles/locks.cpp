// The lock files that keep the nodes out of each other's way in the host directory. A lock
// is taken in one atomic step (its "K" CR LF is written to a private file and linked to the
// lock's name), so two copies can never both take it and no copy ever sees it empty.
#include "hostfiles/locks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "door/input.h"
#include "door/output.h"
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
// gave it, and the lock file that was taken for it.
struct HeldLock {
  std::string Shared;
  std::string Lock;
};

std::vector<HeldLock>& HeldLocks() {
  static std::vector<HeldLock> held;
  return held;
}

std::vector<HeldLock>::iterator FindHeld(const std::string& shared) {
  auto& held = HeldLocks();
  return std::find_if(held.begin(), held.end(), [&](const HeldLock& h) { return h.Shared == shared; });
}

// Takes the lock if it is free. A 0-byte lock left by another program counts as free; the
// existence test deletes it.
bool TryTake(const std::string& lock) {
  if (CreateFileExclusive(lock, kLockContents)) return true;
  if (FileExists(lock) != 0) return false;
  // Gone (or empty and deleted) since the attempt: one more try; another copy may have
  // been quicker, and then the lock is busy.
  return CreateFileExclusive(lock, kLockContents);
}

void ShowNotice(const std::string& text) {
  DoorLocate(kNoticeRow, kNoticeColumn);
  DoorPrint(text);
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
  if (!TryTake(lock)) {
    DoorColor(4, 0);
    ShowNotice("Waiting for file access... ");
    bool taken = false;
    for (int attempt = 1; attempt <= kAttempts && !taken; attempt++) {
      Delay(kAttemptTicks);
      taken = TryTake(lock);
    }
    if (taken) {
      ShowNotice(std::string(26, ' '));
    } else {
      ShowNotice("Denied.... inform your sysop !");
      Delay(kNoticeTicks);
      ShowNotice("Locking regardless...carry on ");
      Delay(kNoticeTicks);
      ShowNotice(std::string(30, ' '));
      // Taken over: the other copy's lock is replaced whole, never truncated in place.
      if (!CreateFileExclusive(lock, kLockContents)) ReplaceFile(lock, kLockContents);
    }
  }
  HeldLocks().push_back({name, lock});
}

void UnlockSharedFile(const std::string& name) {
  // The lock taken for this name, even if the shared file's spelling on disk changed since.
  auto held = FindHeld(name);
  const std::string lock = held != HeldLocks().end() ? held->Lock : LockFileName(name);
  if (held != HeldLocks().end()) HeldLocks().erase(held);
  // A lock already gone was deleted by a copy that went on regardless: it is released.
  DeleteFile(lock);
}

void ReleaseHeldLocks() {
  std::vector<HeldLock> held;
  held.swap(HeldLocks());
  for (const HeldLock& h : held) {
    try {
      DeleteFile(h.Lock);
    } catch (const RuntimeFailure&) {
      // Nothing more can be done on the way out; the next copy takes it over.
    }
  }
}

SharedFileLock::SharedFileLock(std::string name) : name_(std::move(name)) { LockSharedFile(name_); }

SharedFileLock::~SharedFileLock() {
  try {
    // Already released at an ending: the name may by now be another copy's lock.
    if (FindHeld(name_) != HeldLocks().end()) UnlockSharedFile(name_);
  } catch (...) {
    // A destructor must not throw while an ending unwinds; the lock is left to be taken over.
  }
}

}  // namespace kvarn
