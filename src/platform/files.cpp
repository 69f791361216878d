#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "platform/fileinfo.h"
#include "platform/platform.h"

namespace kvarn {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw RuntimeFailure(what + " " + path + ": " + std::strerror(errno));
}

[[noreturn]] void FailNotRegular(const std::string& path) {
  throw RuntimeFailure("not a regular file " + path);
}

// Every host file is opened so: a FIFO without a writer or a terminal without carrier
// cannot hold the open, and a terminal never becomes the controlling one.
constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

bool SameIgnoringCase(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] != '\0' && i < b.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return a[i] == '\0' && i == b.size();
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

// Opens the file without blocking and makes sure it is a regular file; -1 (errno set) when
// it does not open. What the check read of the open file is handed back in opened.
int OpenRegular(const std::string& real, int flags, struct stat* opened = nullptr) {
  int fd = ::open(real.c_str(), flags | kOpenFlags, 0666);
  if (fd < 0) return -1;
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    CloseKeepingErrno(fd);
    Fail("cannot examine", real);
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

// A part of a temporary name that no earlier run of this process id can have left: 64
// random bits, or the clock where the kernel gives none.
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

// Directories where link(2) was refused: the exclusive open is used there straight away.
std::set<std::string> linklessDirectories;

bool LinkRefused(int error) {
  return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK ||
         error == ENOSYS;
}

// Takes the name by an exclusive open, then fills and flushes it; a failed write takes the
// name back, unless another process has replaced it meanwhile.
bool CreateByExclusiveOpen(const std::string& target, std::string_view contents) {
  int fd = OpenExclusive(target, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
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

void SyncDirectoryOf(const std::string& path) {
  int dirFd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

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

}  // namespace

std::string ResolvePath(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return path;
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0) return path;  // the exact spelling exists
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return path;
  std::string found;
  while (dirent* entry = ::readdir(listing)) {
    if (SameIgnoringCase(entry->d_name, name)) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(listing);
  if (found.empty()) return path;
  return (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + found;
}

int64_t FileSize(const std::string& path) {
  struct stat info;
  if (::stat(ResolvePath(path).c_str(), &info) != 0) return -1;
  return info.st_size;
}

std::string ReadWholeFile(const std::string& path) {
  std::string real = ResolvePath(path);
  int fd = OpenRegular(real, O_RDONLY);
  if (fd < 0) Fail("cannot open", real);
  std::string all;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      CloseKeepingErrno(fd);
      Fail("cannot read", real);
    }
    if (n == 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return all;
}

void AppendToFile(const std::string& path, std::string_view bytes) {
  // A missing file is made with its first lines in one step, so a run killed in between
  // never leaves an empty file behind; if another process made it meanwhile, the lines
  // are appended after its own.
  if (FileSize(path) < 0 && CreateFileExclusive(path, bytes)) return;
  std::string real = ResolvePath(path);
  struct stat before;
  int fd = OpenRegular(real, O_WRONLY | O_APPEND | O_CREAT, &before);
  if (fd < 0) Fail("cannot open for appending", real);
  // One write call: O_APPEND makes it land whole at the end, never between another
  // process's bytes. Cut short (a full disk, a quota, an I/O error), the lines written so
  // far are taken back: the host would read a cut mail item as another amount.
  if (!WriteAll(fd, bytes)) {
    int saved = errno;
    ::ftruncate(fd, before.st_size);
    ::close(fd);
    errno = saved;
    Fail("failed appending", real);
  }
  // A network share may tell of a failed write only at the close: the file is cut back
  // through a new descriptor then.
  if (::close(fd) != 0 && errno != EINTR) {
    int saved = errno;
    int again = ::open(real.c_str(), O_WRONLY | kOpenFlags);
    if (again >= 0) {
      ::ftruncate(again, before.st_size);
      ::close(again);
    }
    errno = saved;
    Fail("failed appending", real);
  }
}

bool AppendLogLine(const std::string& path, std::string_view line) {
  std::string real = ResolvePath(path);
  int fd = ::open(real.c_str(), O_WRONLY | O_APPEND | O_CREAT | kOpenFlags, 0666);
  if (fd < 0) return false;
  struct stat before;
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    ::close(fd);
    return false;
  }
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  bool whole = n == static_cast<ssize_t>(line.size());
  if (!whole && n > 0) {
    // Taken back only while it is still the last thing in the file: no lock guards the log.
    struct stat after;
    if (::fstat(fd, &after) == 0 && after.st_size == before.st_size + n) {
      ::ftruncate(fd, before.st_size);
    }
  }
  ::close(fd);
  return whole;
}

void WriteStandardError(std::string_view line, bool lineOnStdio) {
  struct stat err;
  if (::fstat(STDERR_FILENO, &err) != 0 || S_ISSOCK(err.st_mode)) return;
  if (lineOnStdio) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
      struct stat other;
      if (::fstat(fd, &other) == 0 && other.st_dev == err.st_dev && other.st_ino == err.st_ino) {
        return;
      }
    }
  }
  WriteStandardError(line);
}

void ReplaceFile(const std::string& path, std::string_view bytes) {
  // A symbolic link stays in place; the file at the end of its chain is replaced.
  const std::string real = FollowLinks(ResolvePath(path));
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

std::string ReadRecord(const std::string& path, int64_t offset, size_t length) {
  std::string real = ResolvePath(path);
  int fd = OpenRegular(real, O_RDONLY);
  if (fd < 0) Fail("cannot open", real);
  std::string record(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, record.data() + got, length - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      CloseKeepingErrno(fd);
      Fail("cannot read", real);
    }
    if (n == 0) break;  // beyond the end: the rest stays zero
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return record;
}

void WriteRecord(const std::string& path, int64_t offset, std::string_view bytes) {
  // A missing file is made holding the record (zeros before it) in one step, so a run
  // killed in between leaves no empty file; if another process made it meanwhile, the
  // record is written into that one.
  if (FileSize(path) < 0 && offset >= 0) {
    std::string whole(static_cast<size_t>(offset), '\0');
    whole.append(bytes);
    if (CreateFileExclusive(path, whole)) return;
  }
  std::string real = ResolvePath(path);
  struct stat before;
  int fd = OpenRegular(real, O_WRONLY | O_CREAT, &before);
  if (fd < 0) Fail("cannot open", real);
  if (!WriteAllAt(fd, offset, bytes)) {
    int saved = errno;
    // A record that would have grown the file leaves it as long as it was.
    if (offset + static_cast<int64_t>(bytes.size()) > before.st_size) {
      ::ftruncate(fd, before.st_size);
    }
    ::close(fd);
    errno = saved;
    Fail("cannot write", real);
  }
  ::close(fd);
}

bool DeleteFile(const std::string& path) {
  std::string real = ResolvePath(path);
  if (::unlink(real.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  Fail("cannot delete", real);
}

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
  // count then says it was made.
  bool taken = ::link(temporary.c_str(), real.c_str()) == 0;
  saved = errno;
  struct stat linked;
  if (!taken && ::lstat(temporary.c_str(), &linked) == 0 && linked.st_nlink == 2) taken = true;
  ::unlink(temporary.c_str());
  if (taken) return true;
  if (saved == EEXIST) return false;
  if (LinkRefused(saved)) {
    linklessDirectories.insert(directory);
    return CreateByExclusiveOpen(real, contents);
  }
  errno = saved;
  Fail("cannot create", real);
}

bool MayBeBeingFilled(const std::string& path) {
  const std::string real = ResolvePath(path);
  if (linklessDirectories.count(DirectoryOf(real)) == 0) return false;
  struct stat info;
  if (::lstat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0) {
    return false;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - info.st_mtim.tv_sec < 2;
}

void OverwriteFile(const std::string& path, std::string_view bytes) {
  std::string real = ResolvePath(path);
  int fd = OpenRegular(real, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) Fail("cannot open for writing", real);
  bool ok = WriteAll(fd, bytes);
  CloseKeepingErrno(fd);
  if (!ok) Fail("failed writing", real);
}

int64_t ReadWriteFileSize(const std::string& path) {
  std::string real = ResolvePath(path);
  struct stat info;
  int fd = OpenRegular(real, O_RDWR, &info);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    Fail("cannot open for reading and writing", real);
  }
  ::close(fd);
  return info.st_size;
}

StartedProgram FindStartedProgram(const std::string& argv0) {
  if (argv0.find('/') != std::string::npos) {
    if (argv0[0] == '/') return {argv0, "started as " + argv0};
    // Made absolute from the directory as the sysop spells it, so the module's entry keeps
    // an alias directory's name.
    std::string rest = argv0;
    while (rest.compare(0, 2, "./") == 0) rest.erase(0, rest.find_first_not_of('/', 2));
    const std::string cwd = LogicalCurrentDirectory();
    return {cwd + (cwd.back() == '/' ? "" : "/") + rest,
            "started as " + argv0 + ", in the current directory " + cwd};
  }
  const std::string image = ProgramImagePath();
  if (image.empty()) Fail("cannot find the program's path", "/proc/self/exe");
  // A bare name was found through PATH. As DOS runs the current directory's copy first, a
  // file of that name here (in any case) that is this same program, or a link to it, makes
  // the current directory the host directory.
  if (!argv0.empty()) {
    const std::string cwd = LogicalCurrentDirectory();
    const std::string here = ResolvePath(cwd + (cwd.back() == '/' ? "" : "/") + argv0);
    if (SameFileFollowed(here, image)) {
      return {here, "started as " + argv0 + " through PATH; the current directory holds " +
                        here.substr(here.rfind('/') + 1) + ", this same program"};
    }
  }
  return {image, "started as " + argv0 + " through PATH; the current directory holds no " +
                     "file of that name that is this program, so the program's own directory"};
}

std::string StartedProgramPath(const std::string& argv0) { return FindStartedProgram(argv0).Path; }

// ---- Which file a name stands for, and taking one away (the lock files' ownership) ----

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
