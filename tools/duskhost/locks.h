// The lock-file convention the stand-in host shares with the modules.
#pragma once

#include <string>

namespace duskhost {

// The lock convention of the modules: the shared file's name with its last character
// replaced by X holds "K\r\n" while the file is in use. A lock that does not free itself
// within waitMs is taken regardless, as the modules do after their own wait.
class SharedFileLock {
 public:
  explicit SharedFileLock(const std::string& sharedPath, int waitMs = 2000);
  ~SharedFileLock();
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;

 private:
  std::string lockPath_;
};

}  // namespace duskhost
