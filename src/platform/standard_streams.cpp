// Standard output and standard error: the sysop's options write there, and a line that
// cannot reach the local screen does. The three standard descriptors are made to exist.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/fileinfo.h"

namespace kvarn {

namespace {

bool closedAtStart[3] = {false, false, false};

void WriteWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStandardOutput(std::string_view bytes) { WriteWhole(STDOUT_FILENO, bytes); }
void WriteStandardError(std::string_view bytes) { WriteWhole(STDERR_FILENO, bytes); }
bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool StandardErrorIsStandardOutput() {
  struct stat out, err;
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
         out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

void OpenClosedStandardStreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closedAtStart[fd] = true;
    // The lowest free descriptor: fd itself, as the ones below it are open.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

std::string StandardStreamEmptiness(int fd) {
  if (fd >= 0 && fd <= 2 && closedAtStart[fd]) return "closed at start (given /dev/null)";
  struct stat info;
  if (::fstat(fd, &info) != 0) return "closed";
  if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3)) return "/dev/null";
  return "";
}

}  // namespace kvarn
