// Exclusive creation and temporary files: a name taken by link(2) from a private
// temporary file, or by an exclusive open where the directory refuses links.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/files/common.h"

namespace kvarn {

namespace files {

namespace {

std::string UniquePart() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    static uint64_t counter = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    bits = static_cast<uint64_t>(now.tv_sec) * 1000000007u + static_cast<uint64_t>(now.tv_nsec) +
           (++counter << 48);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

}  // namespace

// The one exclusive creation of a name: fails with EEXIST when anything is there already.
int OpenExclusive(const std::string& path, mode_t mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, mode);
}

// Creates a file of this process's own beside path, for writing before a rename or link.
// A name taken already (a leftover of a killed run) is passed over for another.
int CreateTemporaryBeside(const std::string& path, mode_t mode, std::string& name) {
  const std::string prefix = DirectoryOf(path) + "/.kvarn-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; attempt++) {
    name = prefix + UniquePart() + ".tmp";
    int fd = OpenExclusive(name, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) Fail("cannot create", name);
  }
  Fail("cannot create", name);
}

}  // namespace files

using namespace files;

namespace {

// Directories where links between two names of this run's own were refused: the exclusive
// open is used there straight away.
std::set<std::string> linklessDirectories;

bool NameStands(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Whether the directory refuses links at all, asked with two names of this run's own: a
// refusal at a name another process holds proves nothing (sshfs refuses a link that lost).
bool DirectoryRefusesLinks(const std::string& temporary) {
  const std::string second = temporary + "-" + UniquePart();
  if (::link(temporary.c_str(), second.c_str()) == 0) {
    ::unlink(second.c_str());
    return false;
  }
  return LinksRefusedBy(errno);
}

// Takes the name by an exclusive open, then fills and flushes it; a failed write takes the
// name back, unless another process has replaced it meanwhile.
bool CreateByExclusiveOpen(const std::string& target, std::string_view contents) {
  int fd = OpenExclusive(target, 0666);
  if (fd < 0) {
    if (errno == EEXIST || (errno == EPERM && NameStands(target))) return false;
    Fail("cannot create", target);
  }
  if (WriteAll(fd, contents) && ::fsync(fd) == 0) {
    ::close(fd);
    return true;
  }
  int saved = errno;
  struct stat mine, there;
  if (::fstat(fd, &mine) == 0 && ::lstat(target.c_str(), &there) == 0 &&
      mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) {
    ::unlink(target.c_str());
  }
  ::close(fd);
  errno = saved;
  Fail("cannot write", target);
}

}  // namespace

std::string RandomHex() { return UniquePart(); }

bool CreateFileExclusive(const std::string& path, std::string_view contents, bool throughLinks) {
  // Written through a dangling symbolic link, as an open would: the file it points to.
  const std::string real = throughLinks ? FollowLinks(ResolvePath(path)) : ResolvePath(path);
  const std::string directory = DirectoryOf(real);
  if (linklessDirectories.count(directory) != 0) return CreateByExclusiveOpen(real, contents);
  std::string temporary;
  int fd = CreateTemporaryBeside(real, 0666, temporary);
  bool ok = WriteAll(fd, contents);
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temporary.c_str());
    errno = saved;
    Fail("cannot write", temporary);
  }
  // link(2) fails when the name exists: taking the name and filling it are one step. Over
  // NFS a lost reply can report a link that was made as failed; the temporary file's link
  // count then says it was made. A refusal while the name stands there is the name taken;
  // one with the name gone again is tried once more; otherwise the directory is asked with
  // two names of this run's own whether it refuses links at all.
  bool taken = false, refuses = false;
  for (int attempt = 0; attempt < 3; attempt++) {
    taken = ::link(temporary.c_str(), real.c_str()) == 0;
    saved = errno;
    struct stat linked;
    if (!taken && ::lstat(temporary.c_str(), &linked) == 0 && linked.st_nlink == 2) taken = true;
    if (taken || !LinksRefusedBy(saved)) break;
    if (NameStands(real)) {
      saved = EEXIST;
      break;
    }
    refuses = DirectoryRefusesLinks(temporary);
    if (refuses) break;
  }
  ::unlink(temporary.c_str());
  if (taken) return true;
  if (saved == EEXIST) return false;
  if (refuses) {
    linklessDirectories.insert(directory);
    return CreateByExclusiveOpen(real, contents);
  }
  errno = saved;
  Fail("cannot create", real);
}

}  // namespace kvarn
