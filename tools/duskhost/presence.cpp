#include "presence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "colors.h"
#include "files.h"

namespace duskhost {

namespace {

constexpr int kMarkSize = 4;  // a player's record: the node number, 32 bits little-endian

// Past any player's record: the front door's mark, then one per node.
constexpr off_t kFrontDoorMark = off_t{1} << 30;
constexpr off_t kNodeMarks = kFrontDoorMark + kMarkSize;

bool LockAt(int fd, off_t at, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = at;
  range.l_len = kMarkSize;
  return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

bool Lock(int fd, int index, short type) {
  return LockAt(fd, static_cast<off_t>(index) * kMarkSize, type);
}

// ONLINE.DAT is the host's own file: opened without following a link, and readable by the
// host's user alone, so that no other user can open it and hold a lock that would refuse
// every pick. A file that others may read (an older host made it 0644) is replaced by a
// fresh one first, once (a file system that shows every file as 0777 keeps it as it is): a
// lock held on the old file then holds nothing.
int OpenMarks(const std::string& path) {
  for (int round = 0;; round++) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw FileFailure("cannot open", path, errno);
    struct stat opened {};
    if (round > 0 || ::fstat(fd, &opened) != 0 || (opened.st_mode & 077) == 0) return fd;
    const std::string fresh = path + "." + std::to_string(::getpid());
    ::unlink(fresh.c_str());  // a crash's leftover
    const int made = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0) {
      const int error = errno;
      ::close(fd);
      throw FileFailure("cannot create", fresh, error);
    }
    ::close(made);
    // Another host of the directory may have replaced it meanwhile: then that one is opened.
    struct stat named {};
    const bool same = ::lstat(path.c_str(), &named) == 0 && named.st_ino == opened.st_ino &&
                      named.st_dev == opened.st_dev;
    const int renamed = same ? ::rename(fresh.c_str(), path.c_str()) : -1;
    const int error = errno;
    if (!same || renamed != 0) ::unlink(fresh.c_str());
    ::close(fd);
    if (same && renamed != 0) throw FileFailure("cannot replace", path, error);
  }
}

}  // namespace

Presence::~Presence() {
  if (fd_ >= 0) ::close(fd_);
}

bool Presence::Claim(int index, int node, int& holder) {
  holder = -1;
  if (auto mine = mine_.find(index); mine != mine_.end()) {
    holder = mine->second;
    return false;
  }
  const std::string path = HostFile(dir_, "ONLINE.DAT");
  File();
  const off_t at = static_cast<off_t>(index) * kMarkSize;
  if (!Lock(fd_, index, F_WRLCK)) {
    const int error = errno;
    if (error != EAGAIN && error != EACCES) throw FileFailure("cannot lock", path, error);
    unsigned char mark[kMarkSize] = {};
    if (::pread(fd_, mark, kMarkSize, at) == kMarkSize) {
      holder = static_cast<int>(mark[0] | mark[1] << 8 | mark[2] << 16 |
                                static_cast<unsigned>(mark[3]) << 24);
    }
    return false;
  }
  const unsigned char mark[kMarkSize] = {
      static_cast<unsigned char>(node), static_cast<unsigned char>(node >> 8),
      static_cast<unsigned char>(node >> 16), static_cast<unsigned char>(node >> 24)};
  if (::pwrite(fd_, mark, kMarkSize, at) != kMarkSize) {
    const int error = errno;
    Lock(fd_, index, F_UNLCK);
    throw FileFailure("cannot write", path, error);
  }
  mine_[index] = node;
  return true;
}

void Presence::Release(int index) {
  // The node is not compared, so a caller whose claim was refused must not call this: it could
  // free another node's player.
  if (mine_.erase(index) > 0 && fd_ >= 0) Lock(fd_, index, F_UNLCK);
}

int Presence::File() {
  if (fd_ < 0) fd_ = OpenMarks(HostFile(dir_, "ONLINE.DAT"));
  return fd_;
}

bool Presence::ClaimNode(int node) {
  if (nodes_.count(node) > 0) return false;
  const int fd = File();
  if (!LockAt(fd, kNodeMarks + static_cast<off_t>(node) * kMarkSize, F_WRLCK)) {
    if (errno != EAGAIN && errno != EACCES)
      throw FileFailure("cannot lock", HostFile(dir_, "ONLINE.DAT"), errno);
    return false;
  }
  nodes_.insert(node);
  return true;
}

void Presence::ReleaseNode(int node) {
  if (nodes_.erase(node) > 0 && fd_ >= 0)
    LockAt(fd_, kNodeMarks + static_cast<off_t>(node) * kMarkSize, F_UNLCK);
}

bool Presence::ClaimFrontDoor() {
  const int fd = File();
  if (LockAt(fd, kFrontDoorMark, F_WRLCK)) return true;
  if (errno != EAGAIN && errno != EACCES)
    throw FileFailure("cannot lock", HostFile(dir_, "ONLINE.DAT"), errno);
  return false;
}

std::string AlreadyOnLine(const Player& player, int holder) {
  const std::string name = StripColorCodes(player.Name);
  std::string where = holder == kLocalNode ? "in a local game at the host"
                      : holder > 0         ? "on node " + std::to_string(holder)
                                           : "on another node";
  return name + " is already " + where + ". A player can be on one node at a time.";
}

}  // namespace duskhost
