// The small steps every file service shares: the failure text, the one way a host file
// is opened, whole writes, following a chain of symbolic links.
#include "platform/files/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace kvarn::files {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw RuntimeFailure(what + " " + path + ": " + std::strerror(errno));
}

[[noreturn]] void FailNotRegular(const std::string& path) {
  throw RuntimeFailure("not a regular file " + path);
}

// Writes all of bytes, retrying short writes.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Closes the descriptor keeping errno as it was.
void CloseKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

namespace {

// Opens by name (and checks the open file) this many times while the server answers ESTALE.
constexpr int kStaleAttempts = 5;

}  // namespace

int OpenByName(const std::string& real, int flags, mode_t mode) {
  int fd = -1;
  for (int attempt = 1; attempt <= kStaleAttempts; attempt++) {
    fd = ::open(real.c_str(), flags | kOpenFlags, mode);
    if (fd >= 0 || errno != ESTALE) break;
  }
  return fd;
}

int OpenRegular(const std::string& real, int flags, struct stat* opened) {
  struct stat info;
  int fd = -1;
  for (int attempt = 1;; attempt++) {
    fd = OpenByName(real, flags);
    if (fd < 0) return -1;
    if (::fstat(fd, &info) == 0) break;
    CloseKeepingErrno(fd);
    // Forgotten between the open and the look at it: opened by name once more.
    if (errno != ESTALE || attempt == kStaleAttempts) Fail("cannot examine", real);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    FailNotRegular(real);
  }
  if (opened != nullptr) *opened = info;
  return fd;
}

// Writes all of bytes at offset, retrying short writes; false (errno set) on a failure.
bool WriteAllAt(int fd, int64_t offset, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

ssize_t ReadAllAt(int fd, int64_t offset, char* data, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, data + got, length - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool ReadToEnd(int fd, std::string& all, size_t limit) {
  char buffer[65536];
  while (all.size() <= limit) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// The file a chain of symbolic links ends at (the path itself when it is no link). The
// end need not exist: a dangling link gives the name it points to.
std::string FollowLinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < 40; hop++) {
    struct stat info;
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) Fail("cannot read the link", current);
    target.resize(static_cast<size_t>(n));
    current = target[0] == '/' ? target : DirectoryOf(current) + "/" + target;
  }
  errno = ELOOP;
  Fail("cannot follow the link", path);
}

bool OnLocalDisk(const std::string& dir) {
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x4D44:      // FAT
    case 0x2011BAB0:  // exFAT
    case 0x3153464A:  // jfs
    case 0x7366746E:  // ntfs3
    case 0x2FC12FC1:  // zfs
    case 0x52654973:  // reiserfs
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlay (a container's root, over a local disk)
      return true;
    default:
      return false;
  }
}

bool LinksRefusedBy(int error) {
  return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK ||
         error == ENOSYS;
}

namespace {

void (*fileWaitWatch)() = nullptr;
constexpr double kWatchStepSeconds = 0.25;

void Sleep(double seconds) {
  const time_t whole = static_cast<time_t>(seconds);
  timespec left{whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    // A signal (SIGTERM, SIGHUP) is looked at now, not at the step's end.
    if (fileWaitWatch != nullptr) fileWaitWatch();
  }
}

}  // namespace

void PauseSeconds(double seconds) {
  while (seconds > 0) {
    if (fileWaitWatch != nullptr) fileWaitWatch();
    const double step = seconds < kWatchStepSeconds ? seconds : kWatchStepSeconds;
    Sleep(step);
    seconds -= step;
  }
  if (fileWaitWatch != nullptr) fileWaitWatch();
}

void SyncDirectoryOf(const std::string& path) {
  int dirFd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

}  // namespace kvarn::files

namespace kvarn {

void SetFileWaitWatch(void (*watch)()) { files::fileWaitWatch = watch; }

}  // namespace kvarn
