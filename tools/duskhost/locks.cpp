/*
 * Holds a lock file beside a shared file for as long as the object lives: the constructor waits
 * for another holder's file to go and then writes its own, and the destructor removes it. The
 * object must therefore outlive the work on the shared file.
 */
#include "locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "files.h"

namespace duskhost {

SharedFileLock::SharedFileLock(const std::string& sharedPath, int waitMs) {
  size_t slash = sharedPath.rfind('/');
  std::string dir = slash == std::string::npos ? "." : sharedPath.substr(0, slash);
  std::string name = slash == std::string::npos ? sharedPath : sharedPath.substr(slash + 1);
  lockPath_ = HostFile(dir, name.substr(0, name.size() - 1) + "X");
  // Present means present with at least one byte; an empty lock counts as none.
  auto present = [&] {
    struct stat info {};
    return ::stat(lockPath_.c_str(), &info) == 0 && info.st_size > 0;
  };
  // A waitMs of 0 skips the wait altogether.
  for (int waited = 0; present() && waited < waitMs; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int fd = ::open(lockPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw FileFailure("cannot create lock", lockPath_, errno);
  ssize_t written = ::write(fd, "K\r\n", 3);
  // A short write sets no errno, so it is reported as a full disk.
  const int error = written < 0 ? errno : ENOSPC;
  ::close(fd);
  // A constructor that throws gets no destructor call, so the file is removed here.
  if (written != 3) {
    ::unlink(lockPath_.c_str());
    throw FileFailure("cannot write lock", lockPath_, error);
  }
}

SharedFileLock::~SharedFileLock() { ::unlink(lockPath_.c_str()); }

}  // namespace duskhost
