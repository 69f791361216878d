// The lock-file convention of the host directory: a companion file whose name is the shared
// file's with its last character replaced by "X", holding "K" CR LF. A copy that finds it
// waits up to 30 attempts of 18 ticks, then goes on regardless.
#pragma once

#include <cstdint>
#include <string>

namespace kvarn {

// -1 when the file exists and holds at least one byte; 0 otherwise. An existing empty file
// is deleted. A missing file is not created.
int16_t FileExists(const std::string& name);

// The lock file's name for a shared file.
std::string LockFileName(const std::string& name);

// Returns when the caller may use the file; the lock file then exists.
void LockSharedFile(const std::string& name);
// Deletes the lock file; a lock already gone counts as released.
void UnlockSharedFile(const std::string& name);

// Releases every lock this process still holds (every ending calls it).
void ReleaseHeldLocks();

// Holds a shared file's lock for a scope: released on every way out, exceptions included.
class SharedFileLock {
 public:
  explicit SharedFileLock(std::string name);
  ~SharedFileLock();
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;

 private:
  std::string name_;
};

}  // namespace kvarn
