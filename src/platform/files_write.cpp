// Appends and records: whole-or-absent appends under a lock, the log line without one,
// records written at an offset, a file written from scratch, a file deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fileinfo.h"
#include "platform/files.h"
#include "platform/files_common.h"
#include "platform/platform.h"

namespace kvarn {

using namespace files;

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
