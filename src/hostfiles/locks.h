// The lock-file convention of the host directory: a companion file whose name is the shared
// file's with its last character replaced by "X". The module's lock holds one line: "K", a
// blank, the machine's name, the process id and 64 random bits in hexadecimal, then CR LF
// ("K bbs1 4711 3f9c0a1e5b7d2468"); the host's own locks hold "K" CR LF. Only a lock's
// presence and length matter to the convention; the module reads its own line back to know
// the lock is its own. A copy that finds a lock waits up to 30 attempts of 18 ticks, then
// takes it over.
#pragma once

#include <cstdint>
#include <string>

namespace kvarn {

// -1 when the file exists and holds at least one byte; 0 otherwise. An existing empty file
// is deleted, under its lock, while it is still empty then. A missing file is not created.
int16_t FileExists(const std::string& name);

// The lock file's name for a shared file.
std::string LockFileName(const std::string& name);

// Returns when the caller may use the file; the lock file then exists and holds this run's
// line. The lock is taken in one exclusive step; after 30 attempts of 18 ticks a lock still
// holding the same line is taken over, by one waiting copy only.
void LockSharedFile(const std::string& name);
// Deletes the lock file while it holds this run's line; a lock already gone, or another
// copy's by now, counts as released.
void UnlockSharedFile(const std::string& name);

// Releases every lock this process still holds. It also runs by itself when the program
// leaves main, so a lock taken without a guard is not left behind by an ending.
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
