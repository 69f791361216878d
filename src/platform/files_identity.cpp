// Which file a name stands for, and taking one away: the lock files' ownership.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/files_common.h"

namespace kvarn {

using namespace files;

namespace {

FileIdentity IdentityOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
          static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

bool IdentifyName(const std::string& real, FileIdentity& identity) {
  struct stat info;
  if (::stat(real.c_str(), &info) != 0) return false;
  identity = IdentityOf(info);
  return true;
}

}  // namespace

bool IdentifyFile(const std::string& path, FileIdentity& identity) {
  return IdentifyName(ResolvePath(path), identity);
}

bool TakeFileAway(const std::string& path, const FileIdentity& expected) {
  const std::string real = ResolvePath(path);
  // Held open, the file keeps its inode number: nothing new can be mistaken for it.
  int fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    Fail("cannot open for taking over", real);
  }
  struct stat opened;
  FileIdentity now;
  bool mine = ::fstat(fd, &opened) == 0 && IdentityOf(opened) == expected;
  // Of the processes holding the file open, one gets its lock; the others leave it. Where
  // the file system has no such locks, the checks of the name below still hold.
  if (mine && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EINVAL &&
      errno != ENOTSUP) {
    mine = false;
  }
  // Under its lock the file must still stand at the name: a process that got the lock only
  // after the file was taken away finds another file there, or none.
  mine = mine && IdentifyName(real, now) && now == expected;
  bool taken = false;
  if (mine) {
    // A name of this run's own, taken exclusively; the rename replaces it.
    std::string aside;
    ::close(CreateTemporaryBeside(real, 0600, aside));
    if (::rename(real.c_str(), aside.c_str()) != 0) {
      ::unlink(aside.c_str());
    } else {
      // The rename moved whatever stood at the name; were it another file after all (its
      // owner deleted it and a new one was made in between), it goes back unless the name
      // was taken again meanwhile.
      taken = IdentifyName(aside, now) && now == expected;
      if (taken || ::access(real.c_str(), F_OK) == 0 ||
          ::rename(aside.c_str(), real.c_str()) != 0) {
        ::unlink(aside.c_str());
      }
    }
  }
  ::close(fd);
  return taken;
}

bool DeleteFileIfSame(const std::string& path, const FileIdentity& expected) {
  const std::string real = ResolvePath(path);
  FileIdentity now;
  if (!IdentifyName(real, now) || !(now == expected)) return false;
  if (::unlink(real.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  Fail("cannot delete", real);
}

}  // namespace kvarn
