// The fresh read: O_DIRECT in whole aligned blocks where this machine's cache may lag the
// server, the ordinary read on a local disk.
#include "platform/files/fresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/files/common.h"

namespace kvarn::files {

namespace {

// O_DIRECT reads whole blocks at block offsets into a buffer aligned alike. 4 KiB meets
// every block size a disk or client asks.
constexpr size_t kBlock = 4096;
// A whole file is read this much at a time.
constexpr size_t kChunk = 64 * 1024;

// File systems whose files live on this machine's own disks or memory: the kernel's cache
// of them is the file, so an ordinary read is fresh. Every other kind (NFS, SMB, Ceph, any
// FUSE client, one not known here) is read fresh.
bool LocalKind(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0x2011BAB0:  // exfat (the kernel's)
    case 0x4D44:      // vfat, msdos
    case 0x7366746E:  // ntfs3
    case 0x794C7630:  // overlay
    case 0x2FC12FC1:  // zfs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

bool KindMayLag(const std::string& dir) {
  struct statfs info;
  // Unknown is read fresh: slower at worst, never stale.
  if (::statfs(dir.c_str(), &info) != 0) return true;
  return !LocalKind(static_cast<long>(info.f_type));
}

enum class Way { Ordinary, Direct, Dropping };

// How each directory is read, decided at its first fresh read; a refusal of O_DIRECT
// turns Direct into Dropping for the rest of the run.
// Never destroyed: a lock released as the program ends (an ending's unwinding, a static's
// destructor) may still read it after the statics are gone.
std::map<std::string, Way>& Ways() {
  static auto* ways = new std::map<std::string, Way>;
  return *ways;
}

Way WayOf(const std::string& dir) {
  auto found = Ways().find(dir);
  if (found != Ways().end()) return found->second;
  const Way way = KindMayLag(dir) ? Way::Direct : Way::Ordinary;
  Ways().emplace(dir, way);
  return way;
}

struct FreeAligned {
  void operator()(char* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<char, FreeAligned>;

AlignedBuffer Aligned(size_t size) {
  void* p = nullptr;
  if (::posix_memalign(&p, kBlock, size) != 0) throw std::bad_alloc();
  return AlignedBuffer(static_cast<char*>(p));
}

// Whole blocks from the block offset start into buffer (aligned, length a multiple of the
// block): the count read, which ends short only at the end of the file; -1 on a failure.
ssize_t ReadBlocks(int fd, int64_t start, char* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, buffer + got, length - got, start + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // A direct read ends short of a block only at the end of the file.
    if (got % kBlock != 0) break;
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

bool CacheMayLag(const std::string& dir) { return WayOf(dir) != Way::Ordinary; }

FreshRead::~FreshRead() {
  if (fd_ >= 0) CloseKeepingErrno(fd_);
}

bool FreshRead::Open(const std::string& real, int flags) {
  return Opening(real, flags, [](const std::string& name, int how, struct stat* info) {
    const int fd = OpenByName(name, how);
    if (fd >= 0 && ::fstat(fd, info) != 0) {
      CloseKeepingErrno(fd);
      return -1;
    }
    return fd;
  });
}

bool FreshRead::OpenRegular(const std::string& real, int flags) {
  return Opening(real, flags, [](const std::string& name, int how, struct stat* info) {
    return files::OpenRegular(name, how, info);
  });
}

bool FreshRead::Opening(const std::string& real, int flags,
                        int (*open)(const std::string&, int, struct stat*)) {
  dir_ = DirectoryOf(real);
  const Way way = WayOf(dir_);
  direct_ = way == Way::Direct;
  fd_ = open(real, flags | (direct_ ? O_DIRECT : 0), &opened_);
  if (fd_ < 0 && direct_ && errno == EINVAL) {
    DropDirect();
    fd_ = open(real, flags, &opened_);
  }
  if (fd_ < 0) return false;
  // Where the client may keep pages another machine has since rewritten and O_DIRECT is
  // refused, they are dropped before anything is read.
  if (!direct_ && WayOf(dir_) == Way::Dropping) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
  return true;
}

// The file system refused O_DIRECT: its pages are dropped before ordinary reads instead.
void FreshRead::DropDirect() {
  direct_ = false;
  Ways()[dir_] = Way::Dropping;
  if (fd_ >= 0) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
  }
}

ssize_t FreshRead::ReadAt(int64_t offset, char* data, size_t length) {
  if (direct_ && length > 0) {
    const int64_t start = offset - offset % static_cast<int64_t>(kBlock);
    const size_t lead = static_cast<size_t>(offset - start);
    const size_t span = (lead + length + kBlock - 1) / kBlock * kBlock;
    AlignedBuffer buffer = Aligned(span);
    const ssize_t got = ReadBlocks(fd_, start, buffer.get(), span);
    if (got >= 0) {
      const size_t useful = static_cast<size_t>(got) > lead ? static_cast<size_t>(got) - lead : 0;
      const size_t count = useful < length ? useful : length;
      std::memcpy(data, buffer.get() + lead, count);
      return static_cast<ssize_t>(count);
    }
    if (errno != EINVAL) return -1;
    DropDirect();  // a block or buffer this file system will not read directly
  }
  return ReadAllAt(fd_, offset, data, length);
}

bool FreshRead::ReadToEnd(std::string& all, size_t limit) {
  all.clear();
  if (direct_) {
    AlignedBuffer buffer = Aligned(kChunk);
    for (;;) {
      if (all.size() > limit) return true;
      const ssize_t got =
          ReadBlocks(fd_, static_cast<int64_t>(all.size()), buffer.get(), kChunk);
      if (got < 0) {
        if (errno != EINVAL || !all.empty()) return false;
        DropDirect();
        break;
      }
      all.append(buffer.get(), static_cast<size_t>(got));
      if (static_cast<size_t>(got) < kChunk) return true;
    }
  }
  return files::ReadToEnd(fd_, all, limit);  // pread moved nothing: from offset 0
}

int64_t FreshRead::Size() {
  if (!direct_ && WayOf(dir_) == Way::Ordinary) return opened_.st_size;
  // The server's attributes, not the ones the client keeps (a FUSE client, a second).
  struct statx asked {};
  if (::statx(fd_, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &asked) != 0) return -1;
  const int64_t end = static_cast<int64_t>(asked.stx_size);
  if (!direct_) return end;
  // Then the end as the server's blocks show it (a client's attributes can lag behind its
  // data): the block holding that end is read, and the ones after it while full.
  AlignedBuffer buffer = Aligned(kBlock);
  int64_t block = end - end % static_cast<int64_t>(kBlock);
  bool back = false;  // looking back: the file is shorter than the attributes said
  for (;;) {
    const ssize_t got = ReadBlocks(fd_, block, buffer.get(), kBlock);
    if (got < 0) {
      if (errno != EINVAL) return -1;
      DropDirect();
      return Size();
    }
    if (static_cast<size_t>(got) == kBlock && back) return block + got;
    if (got == 0 && block > 0) {
      back = true;
      block -= static_cast<int64_t>(kBlock);
      continue;
    }
    if (static_cast<size_t>(got) < kBlock) return block + got;
    block += static_cast<int64_t>(kBlock);
  }
}

}  // namespace kvarn::files
