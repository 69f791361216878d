// A small FUSE file system for the file services' tests: it passes every call through to a
// directory of the real disk and can behave as network shares do. Writes to the directory
// behind it stand for another machine: this mount keeps its cached sizes for a second, as
// a share's client does. Files opened in append mode are opened so on the disk too, so an
// append lands at the disk's own end, as a server appends (sshfs).
//
//   faultfs DIRECTORY MOUNTPOINT [--refuse-append] [--outage=SECONDS] [--stale-opens=N]
//           [--fail-writes=NAME] [--lose-writes=NAME] [--refuse-reads=NAME] [--no-links]
//           [--outage-spares=NAME] [--fail-at-close=NAME] [--fail-reads=NAME]
//           [--keep-cache] [--refuse-direct] [--zero-writes=NAME] [fuse options...]
//
// --refuse-append: an open in append mode fails with EIO, and so does every call for the
//   --outage seconds after it (smbnetfs does both).
// --outage-spares=NAME: reads of the file of that name still answer in an outage: a program
//   run from the share (its pages read in as it runs) would end with SIGBUS, which tells
//   nothing of how it handles its files.
// --stale-opens=N: the first N opens fail with ESTALE, as for a handle the server forgot.
// --fail-writes=NAME: every write to the file of that name (any case) fails with EIO.
// --lose-writes=NAME: every write to it reports success and writes nothing.
// --refuse-reads=NAME: every open of it for reading only fails with EIO.
// --fail-reads=NAME: every read of it fails with EIO (the open works).
// --fail-at-close=NAME: writes to it report success and write nothing, and its close fails
//   with EIO (a share's client that writes back at the close and is refused then).
// --keep-cache: what this mount read of a file stays in its page cache across opens, and the
//   attributes it looked up are answered from its own cache for a second, as a GlusterFS
//   client keeps both: a change another machine made is not seen by an ordinary read.
// --refuse-direct: an open with O_DIRECT fails with EINVAL (an older FUSE without direct I/O).
// --zero-writes=NAME: every write to it reports success and stores NUL bytes in its place.
// --no-links: link(2) fails with EPERM (renames without replacing still work).
// --no-noreplace: a rename that must not replace fails with EINVAL (as on exFAT).
// --fail-renames: every other rename fails with EIO.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <map>
#include <utility>
#include <vector>

namespace {

std::string backing;
bool refuseAppend = false;
double outageSeconds = 0;
long staleOpens = 0;
double outageUntil = 0;
bool keepCache = false, refuseDirect = false;
std::string zeroWrites;
std::string failWrites, loseWrites, refuseReads, outageSpares, failAtClose, failReads;
bool noLinks = false, noNoReplace = false, failRenames = false;

bool Named(const char* path, const std::string& name) {
  const char* last = std::strrchr(path, '/');
  return !name.empty() && ::strcasecmp(last == nullptr ? path : last + 1, name.c_str()) == 0;
}

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string Real(const char* path) { return backing + path; }

// Every call fails while an outage lasts.
bool InOutage() { return Now() < outageUntil; }

int Errno(int result) { return result < 0 ? -errno : result; }

// The faults an open meets; 0 when it goes ahead.
int OpenFault(int flags) {
  if (InOutage()) return -EIO;
  if (staleOpens > 0) {
    staleOpens--;
    return -ESTALE;
  }
  if (refuseDirect && (flags & O_DIRECT) != 0) return -EINVAL;
  if (refuseAppend && (flags & O_APPEND) != 0) {
    outageUntil = Now() + outageSeconds;
    return -EIO;
  }
  return 0;
}

// The attributes a --keep-cache client answers from its own cache: by path, with the time
// they were fetched. What this mount changes itself it forgets.
std::map<std::string, std::pair<struct stat, double>> keptAttributes;
constexpr double kKeptSeconds = 1.0;

void Forget() { keptAttributes.clear(); }

int GetAttr(const char* path, struct stat* info, fuse_file_info* fi) {
  if (InOutage()) return -EIO;
  if (keepCache) {
    auto kept = keptAttributes.find(path);
    if (kept != keptAttributes.end() && Now() - kept->second.second < kKeptSeconds) {
      *info = kept->second.first;
      return 0;
    }
  }
  const int result = fi != nullptr ? Errno(::fstat(static_cast<int>(fi->fh), info))
                                   : Errno(::lstat(Real(path).c_str(), info));
  if (keepCache && result == 0) keptAttributes[path] = {*info, Now()};
  return result;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  if (InOutage()) return -EIO;
  DIR* dir = ::opendir(Real(path).c_str());
  if (dir == nullptr) return -errno;
  while (dirent* entry = ::readdir(dir))
    fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags{});
  ::closedir(dir);
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  if (int fault = OpenFault(fi->flags)) return fault;
  if ((fi->flags & O_ACCMODE) == O_RDONLY && Named(path, refuseReads)) return -EIO;
  // The server reads its own disk through its own cache: O_DIRECT is this machine's matter.
  int fd = ::open(Real(path).c_str(), fi->flags & ~O_DIRECT);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->keep_cache = keepCache;
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  Forget();
  if (int fault = OpenFault(fi->flags)) return fault;
  int fd = ::open(Real(path).c_str(), (fi->flags & ~O_DIRECT) | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->keep_cache = keepCache;
  return 0;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (InOutage() && !Named(path, outageSpares)) return -EIO;
  if (Named(path, failReads)) return -EIO;
  return Errno(static_cast<int>(::pread(static_cast<int>(fi->fh), buffer, size, offset)));
}

int Write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  Forget();
  if (InOutage()) return -EIO;
  if (Named(path, failWrites)) return -EIO;
  if (Named(path, loseWrites) || Named(path, failAtClose)) return static_cast<int>(size);
  if (Named(path, zeroWrites)) {
    const std::string zeros(size, '\0');
    return Errno(static_cast<int>(::pwrite(static_cast<int>(fi->fh), zeros.data(), size, offset)));
  }
  return Errno(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buffer, size, offset)));
}

// Asked at every close(2) of a descriptor; what it answers, close returns.
int Flush(const char* path, fuse_file_info*) { return Named(path, failAtClose) ? -EIO : 0; }

int Release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int Fsync(const char*, int, fuse_file_info* fi) {
  if (InOutage()) return -EIO;
  return Errno(::fsync(static_cast<int>(fi->fh)));
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  Forget();
  if (InOutage()) return -EIO;
  if (fi != nullptr) return Errno(::ftruncate(static_cast<int>(fi->fh), size));
  return Errno(::truncate(Real(path).c_str(), size));
}

int Unlink(const char* path) {
  Forget();
  return InOutage() ? -EIO : Errno(::unlink(Real(path).c_str()));
}
int Mkdir(const char* path, mode_t mode) {
  return InOutage() ? -EIO : Errno(::mkdir(Real(path).c_str(), mode));
}
int Rmdir(const char* path) { return InOutage() ? -EIO : Errno(::rmdir(Real(path).c_str())); }

int Rename(const char* from, const char* to, unsigned int flags) {
  Forget();
  if (InOutage()) return -EIO;
  if (flags != 0 && (flags != RENAME_NOREPLACE || noNoReplace)) return -EINVAL;
  if (failRenames) return -EIO;
  return Errno(::renameat2(AT_FDCWD, Real(from).c_str(), AT_FDCWD, Real(to).c_str(), flags));
}

int Link(const char* from, const char* to) {
  Forget();
  if (noLinks) return -EPERM;
  return InOutage() ? -EIO : Errno(::link(Real(from).c_str(), Real(to).c_str()));
}

int Chmod(const char* path, mode_t mode, fuse_file_info*) {
  return InOutage() ? -EIO : Errno(::chmod(Real(path).c_str(), mode));
}

int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return InOutage() ? -EIO : Errno(::lchown(Real(path).c_str(), uid, gid));
}

int Utimens(const char* path, const timespec times[2], fuse_file_info*) {
  return InOutage() ? -EIO
                    : Errno(::utimensat(AT_FDCWD, Real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int StatFs(const char* path, struct statvfs* info) {
  return Errno(::statvfs(Real(path).c_str(), info));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args{argv[0]};
  int positional = 0;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--refuse-append") {
      refuseAppend = true;
    } else if (arg.rfind("--outage=", 0) == 0) {
      outageSeconds = std::atof(arg.c_str() + 9);
    } else if (arg.rfind("--stale-opens=", 0) == 0) {
      staleOpens = std::atol(arg.c_str() + 14);
    } else if (arg.rfind("--fail-writes=", 0) == 0) {
      failWrites = arg.substr(14);
    } else if (arg.rfind("--lose-writes=", 0) == 0) {
      loseWrites = arg.substr(14);
    } else if (arg.rfind("--outage-spares=", 0) == 0) {
      outageSpares = arg.substr(16);
    } else if (arg.rfind("--fail-reads=", 0) == 0) {
      failReads = arg.substr(13);
    } else if (arg.rfind("--fail-at-close=", 0) == 0) {
      failAtClose = arg.substr(16);
    } else if (arg.rfind("--refuse-reads=", 0) == 0) {
      refuseReads = arg.substr(15);
    } else if (arg == "--no-noreplace") {
      noNoReplace = true;
    } else if (arg == "--fail-renames") {
      failRenames = true;
    } else if (arg == "--refuse-direct") {
      refuseDirect = true;
    } else if (arg == "--keep-cache") {
      keepCache = true;
    } else if (arg.rfind("--zero-writes=", 0) == 0) {
      zeroWrites = arg.substr(14);
    } else if (arg == "--no-links") {
      noLinks = true;
    } else if (arg[0] != '-' && positional == 0) {
      char* real = ::realpath(argv[i], nullptr);
      if (real == nullptr) {
        std::perror(argv[i]);
        return 2;
      }
      backing = real;
      std::free(real);
      positional++;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (backing.empty()) {
    std::fprintf(stderr, "usage: faultfs DIRECTORY MOUNTPOINT [options]\n");
    return 2;
  }
  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.truncate = Truncate;
  ops.unlink = Unlink;
  ops.mkdir = Mkdir;
  ops.rmdir = Rmdir;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.utimens = Utimens;
  ops.statfs = StatFs;
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
