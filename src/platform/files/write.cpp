// Appends and records: whole-or-absent appends under a lock, the log line without one,
// records written at an offset, a new file made whole under its lock, a file written from
// scratch, a file deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "platform/fileinfo.h"
#include "platform/files.h"
#include "platform/files/common.h"
#include "platform/files/fresh.h"
#include "platform/platform.h"

namespace kvarn {

using namespace files;

namespace {

// Right after it refused an append, smbnetfs fails every call for some seconds.
constexpr double kRefusalOutageSeconds = 12.0;
constexpr double kOutageStepSeconds = 0.25;

// Directories whose file system refused an open in append mode: appends there go straight
// to the positional write.
std::set<std::string> appendRefusedDirectories;

bool AppendRefusedBy(int error) {
  return error == EIO || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL;
}

// A failed append taken back: the file is cut to the size it had before through a
// descriptor of its own (the write's is closed already, or failed at its close).
[[noreturn]] void CutBackAndFail(const std::string& real, off_t size, int error) {
  int again = OpenByName(real, O_WRONLY);
  if (again >= 0) {
    ::ftruncate(again, size);
    ::close(again);
  }
  errno = error;
  Fail("failed appending", real);
}

// The bytes lie at offset as the server holds them: read back fresh, so nothing this
// process wrote is taken from its own cache, and compared byte for byte (a share can report
// a write done and store other bytes).
bool ReadsBackAt(const std::string& real, int64_t offset, std::string_view bytes) {
  FreshRead file;
  if (!file.Open(real, O_RDONLY)) return false;
  std::string back(bytes.size(), '\0');
  const ssize_t got = file.ReadAt(offset, back.data(), back.size());
  if (got < 0) return false;
  if (got == static_cast<ssize_t>(back.size()) && back == bytes) return true;
  errno = EIO;
  return false;
}

// The append where the file system refuses append mode (smbnetfs): a write at the end that
// a fresh open and fstat report. The caller holds the file's lock, so that end is nobody
// else's to move; it is only looked at once this mount's cached size has run out, or a
// size another machine has since grown would be written over. Flushed and read back; on
// any failure the file is cut back to that end.
void AppendAtReportedEnd(const std::string& real, std::string_view bytes) {
  PauseSeconds(kAttributeCacheSeconds);
  int fd = -1;
  for (double waited = 0;; waited += kOutageStepSeconds) {
    fd = OpenByName(real, O_RDWR | O_CREAT);
    if (fd >= 0 || errno != EIO || waited >= kRefusalOutageSeconds) break;
    PauseSeconds(kOutageStepSeconds);
  }
  if (fd < 0) Fail("cannot open for appending", real);
  struct stat before;
  if (::fstat(fd, &before) != 0) {
    CloseKeepingErrno(fd);
    Fail("cannot examine", real);
  }
  if (!S_ISREG(before.st_mode)) {
    ::close(fd);
    FailNotRegular(real);
  }
  bool ok = WriteAllAt(fd, before.st_size, bytes) && ::fsync(fd) == 0 &&
            ReadsBackAt(real, before.st_size, bytes);
  int saved = errno;
  // A write error can also come only at the close.
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) CutBackAndFail(real, before.st_size, saved);
}

// A new file under its lock, for a file that is not a lock itself: written aside in full,
// flushed, and only then given its name, so another node never finds it empty (and takes
// it for a leftover to delete). False when the name is taken already.
bool CreateWholeFile(const std::string& path, std::string_view bytes) {
  // Written through a dangling symbolic link, as an open would: the file it points to.
  const std::string real = FollowLinks(ResolvePath(path));
  std::string temporary;
  int fd = CreateTemporaryBeside(real, 0666, temporary);
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  auto giveUp = [&](const char* what) {
    ::unlink(temporary.c_str());
    errno = saved;
    Fail(what, real);
  };
  if (!ok) giveUp("cannot write");
  // link(2) never replaces a name. Over NFS a lost reply can report a link that was made
  // as failed; the temporary file's link count then says it was made.
  bool taken = ::link(temporary.c_str(), real.c_str()) == 0;
  saved = errno;
  struct stat linked;
  if (!taken && ::lstat(temporary.c_str(), &linked) == 0 && linked.st_nlink == 2) taken = true;
  if (taken || saved == EEXIST) {
    ::unlink(temporary.c_str());
    return taken;
  }
  if (!LinksRefusedBy(saved)) giveUp("cannot create");
  // No hard links here: renamed into place, without replacing where the file system can
  // say so.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, real.c_str(), RENAME_NOREPLACE) == 0) {
    SyncDirectoryOf(real);
    return true;
  }
  saved = errno;
  if (saved == EEXIST) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (saved != EINVAL && saved != ENOSYS && saved != ENOTSUP && saved != EOPNOTSUPP) {
    giveUp("cannot create");
  }
  // A plain rename replaces what it finds, so only while the name (in any case) is still
  // free. The caller holds the name's lock: nobody who keeps to the locks makes it between
  // this look and the rename.
  struct stat there;
  if (::lstat(ResolvePath(real).c_str(), &there) == 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), real.c_str()) != 0) {
    saved = errno;
    giveUp("cannot create");
  }
  SyncDirectoryOf(real);
  return true;
}

}  // namespace

void AppendToFile(const std::string& path, std::string_view bytes) {
  // A missing file is made with its first lines in one step, so it is never seen empty and
  // a run killed in between leaves nothing behind; if another process made it meanwhile,
  // the lines are appended after its own.
  if (FileSize(path) < 0 && CreateWholeFile(path, bytes)) return;
  std::string real = ResolvePath(path);
  if (appendRefusedDirectories.count(DirectoryOf(real)) != 0) {
    AppendAtReportedEnd(real, bytes);
    return;
  }
  struct stat before;
  int fd = OpenRegular(real, O_WRONLY | O_APPEND | O_CREAT, &before);
  if (fd < 0) {
    if (!AppendRefusedBy(errno)) Fail("cannot open for appending", real);
    appendRefusedDirectories.insert(DirectoryOf(real));
    AppendAtReportedEnd(real, bytes);
    return;
  }
  // One write call in append mode: it lands whole at the end as the server sees it (a
  // network share appends at its own end, which a size this machine cached may not be),
  // never between another process's bytes. Cut short (a full disk, a quota, an I/O error),
  // the lines written so far are taken back: the host would read a cut mail item as
  // another amount.
  if (!WriteAll(fd, bytes)) {
    int saved = errno;
    ::ftruncate(fd, before.st_size);
    ::close(fd);
    errno = saved;
    Fail("failed appending", real);
  }
  // A network share may tell of a failed write only at the close: the file is cut back
  // through a new descriptor then.
  if (::close(fd) != 0 && errno != EINTR) CutBackAndFail(real, before.st_size, errno);
}

bool AppendLogLine(const std::string& path, std::string_view line) {
  std::string real = ResolvePath(path);
  const bool refused = appendRefusedDirectories.count(DirectoryOf(real)) != 0;
  int fd = refused ? -1 : OpenByName(real, O_WRONLY | O_APPEND | O_CREAT);
  if (refused || (fd < 0 && AppendRefusedBy(errno))) {
    // A share without append mode: the line goes where the file ends, as for a locked
    // append; without a lock, a line another node logs at the very same moment could be
    // written over, which is better than a log that is never written there.
    appendRefusedDirectories.insert(DirectoryOf(real));
    try {
      AppendAtReportedEnd(real, line);
      return true;
    } catch (const RuntimeFailure&) {
      return false;
    }
  }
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
  // A share that tells of a failed write only at the close has not written the line.
  if (::close(fd) != 0 && errno != EINTR) whole = false;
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

void WriteRecord(const std::string& path, int64_t offset, std::string_view bytes) {
  // A missing file is made holding the record (zeros before it) in one step, so a run
  // killed in between leaves no empty file; if another process made it meanwhile, the
  // record is written into that one.
  if (FileSize(path) < 0 && offset >= 0) {
    std::string whole(static_cast<size_t>(offset), '\0');
    whole.append(bytes);
    if (CreateWholeFile(path, whole)) return;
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

void OverwriteFile(const std::string& path, std::string_view bytes) {
  std::string real = ResolvePath(path);
  int fd = OpenRegular(real, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) Fail("cannot open for writing", real);
  bool ok = WriteAll(fd, bytes);
  CloseKeepingErrno(fd);
  if (!ok) Fail("failed writing", real);
}

bool DeleteFile(const std::string& path) {
  std::string real = ResolvePath(path);
  if (::unlink(real.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  Fail("cannot delete", real);
}

}  // namespace kvarn
