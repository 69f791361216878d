#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fileinfo.h"
#include "platform/platform.h"

namespace kvarn {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw RuntimeFailure(what + " " + path + ": " + std::strerror(errno));
}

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

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A name of this process's own beside path, for writing before a rename or link.
std::string TemporaryBeside(const std::string& path) {
  static unsigned counter = 0;
  return DirectoryOf(path) + "/.kvarn-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter) + ".tmp";
}

// Opens the file (resolved case-blind) with the flags and writes all of bytes.
void WriteOpened(const std::string& path, int flags, std::string_view bytes, const char* what) {
  std::string real = ResolvePath(path);
  int fd = ::open(real.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) Fail(std::string("cannot open for ") + what, real);
  bool ok = WriteAll(fd, bytes);
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (!ok) Fail(std::string("failed ") + what, real);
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
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open", real);
  std::string all;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      Fail("cannot read", real);
    }
    if (n == 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return all;
}

void AppendToFile(const std::string& path, std::string_view bytes) {
  // A missing file is made with its first lines in one step (written aside, then linked),
  // so a run killed in between never leaves an empty file behind; if another process made
  // it meanwhile, the lines are appended after its own.
  if (FileSize(path) < 0 && CreateFileExclusive(path, bytes)) return;
  // One write call: O_APPEND makes it land whole at the end, never between another
  // process's bytes.
  WriteOpened(path, O_WRONLY | O_APPEND | O_CREAT, bytes, "appending");
}

void ReplaceFile(const std::string& path, std::string_view bytes) {
  std::string real = ResolvePath(path);
  std::string temporary = TemporaryBeside(real);
  struct stat old;
  mode_t mode = ::stat(real.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0666;
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) Fail("cannot create", temporary);
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), real.c_str()) != 0) {
    if (ok) saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    Fail("cannot replace", real);
  }
  // The rename itself is made durable with the directory.
  int dirFd = ::open(DirectoryOf(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

std::string ReadRecord(const std::string& path, int64_t offset, size_t length) {
  std::string real = ResolvePath(path);
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open", real);
  std::string record(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, record.data() + got, length - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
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
  int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) Fail("cannot open", real);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      Fail("cannot write", real);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

bool DeleteFile(const std::string& path) {
  std::string real = ResolvePath(path);
  if (::unlink(real.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  Fail("cannot delete", real);
}

bool CreateFileExclusive(const std::string& path, std::string_view contents) {
  std::string real = ResolvePath(path);
  std::string temporary = TemporaryBeside(real);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) Fail("cannot create", temporary);
  bool ok = WriteAll(fd, contents);
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temporary.c_str());
    errno = saved;
    Fail("cannot write", temporary);
  }
  // link(2) fails when the name exists: taking the name and filling it are one step.
  bool taken = ::link(temporary.c_str(), real.c_str()) == 0;
  saved = errno;
  ::unlink(temporary.c_str());
  if (!taken && saved != EEXIST) {
    errno = saved;
    Fail("cannot create", real);
  }
  return taken;
}

void OverwriteFile(const std::string& path, std::string_view bytes) {
  WriteOpened(path, O_WRONLY | O_CREAT | O_TRUNC, bytes, "writing");
}

int64_t ReadWriteFileSize(const std::string& path) {
  std::string real = ResolvePath(path);
  int fd = ::open(real.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    Fail("cannot open for reading and writing", real);
  }
  struct stat info;
  int got = ::fstat(fd, &info);
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (got != 0) Fail("cannot examine", real);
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

}  // namespace kvarn
