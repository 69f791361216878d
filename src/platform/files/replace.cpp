// Whole-file replace: a temporary file beside the old one, renamed over it; a file with
// several hard links rewritten in place instead.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/files/common.h"

namespace kvarn {

using namespace files;

namespace {

// The rewrite of a file with several hard links: the same inode gets the new bytes, so
// every name sees them. A write that fails puts the old bytes back (they fit where they
// were).
void RewriteInPlace(const std::string& target, std::string_view bytes) {
  const std::string old = ReadWholeFile(target);
  int fd = OpenRegular(target, O_WRONLY);
  if (fd < 0) Fail("cannot open for writing", target);
  auto writeAt0 = [fd](std::string_view data) {
    return WriteAllAt(fd, 0, data) && ::ftruncate(fd, static_cast<off_t>(data.size())) == 0 &&
           ::fsync(fd) == 0;
  };
  if (writeAt0(bytes)) {
    ::close(fd);
    return;
  }
  int saved = errno;
  writeAt0(old);
  ::close(fd);
  errno = saved;
  Fail("cannot rewrite", target);
}

bool SameLetters(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] != '\0' && i < b.size(); i++) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return a[i] == '\0' && i == b.size();
}

// The name as the directory spells it. On a file system that ignores case (exFAT, FAT,
// SMB) any spelling opens the file, but a rename onto another spelling renames the entry:
// the host's 3RDPARTY.DAT would become 3rdparty.dat, which a copy of the directory on a
// disk that minds case no longer has.
std::string SpeltAsOnDisk(const std::string& real) {
  const size_t slash = real.rfind('/');
  const std::string name = slash == std::string::npos ? real : real.substr(slash + 1);
  DIR* listing = ::opendir(DirectoryOf(real).c_str());
  if (listing == nullptr) return real;
  std::string found;
  while (dirent* entry = ::readdir(listing)) {
    if (name == entry->d_name) {
      found.clear();  // the exact spelling is there: it stays
      break;
    }
    if (found.empty() && SameLetters(entry->d_name, name)) found = entry->d_name;
  }
  ::closedir(listing);
  if (found.empty()) return real;
  return (slash == std::string::npos ? "" : real.substr(0, slash + 1)) + found;
}

}  // namespace

void ReplaceFile(const std::string& path, std::string_view bytes) {
  // A symbolic link stays in place; the file at the end of its chain is replaced, under the
  // spelling its directory gives it.
  const std::string real = SpeltAsOnDisk(FollowLinks(ResolvePath(path)));
  struct stat old;
  const bool existed = ::stat(real.c_str(), &old) == 0;
  if (existed && !S_ISREG(old.st_mode)) FailNotRegular(real);
  if (existed && old.st_nlink > 1) {
    RewriteInPlace(real, bytes);
    return;
  }
  std::string temporary;
  int fd = CreateTemporaryBeside(real, existed ? 0600 : 0666, temporary);
  bool ok = true;
  if (existed) {
    // The sysop's owner, group and mode stay: a list made by a root INSTALL keeps being
    // writable by the BBS's own user. A user who may not give the file away keeps its own.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0)
      (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  }
  ok = ok && WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), real.c_str()) != 0) {
    if (ok) saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    Fail("cannot replace", real);
  }
  // The rename itself is made durable with the directory.
  SyncDirectoryOf(real);
}

}  // namespace kvarn
