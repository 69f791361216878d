// What a directory's file system does for this machine alone: an exclusive create that a
// second maker loses, a hard link, a write in append mode, a rename over an existing name.
// Only names of the probe's own are made, and each is removed again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/files.h"
#include "platform/filesystem.h"

namespace kvarn {

namespace {

constexpr int kNewFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Makes the name holding the bytes; "" when done, else the reason.
std::string Make(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), kNewFile, 0600);
  if (fd < 0) return std::strerror(errno);
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  const int error = errno;
  ::close(fd);
  return written ? "" : std::string("a write failed: ") + std::strerror(error);
}

// A share's passing refusal (EBUSY, EIO: smbnetfs refuses for a moment what it has just
// had open) is tried again for a few seconds; 0 when the call succeeded, else its errno.
int Retried(const std::function<int()>& call) {
  for (int attempt = 0;; attempt++) {
    if (call() == 0) return 0;
    const int error = errno;
    if ((error != EBUSY && error != EIO) || attempt == 30) return error;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

ProbeResult ProbeDirectory(const std::string& dir) {
  ProbeResult result;
  const std::string stem = dir + (dir.ends_with("/") ? "" : "/") + "KVARN-CHECK-" + RandomHex();
  // Names of their own for each trial: a FUSE client that hears of a close only after
  // close(2) returned (sshfs) keeps a file removed or renamed over in that moment under a
  // hidden name, .fuse_hidden..., and the sooner a name is touched again after its last
  // close, the likelier that is.
  const std::string first = stem + ".1", target = stem + ".2", source = stem + ".3",
                    linked = stem + ".4", link = stem + ".5";
  result.NotTried = Make(first, "first\r\n");
  if (!result.NotTried.empty()) {
    ::unlink(first.c_str());  // a name made whose write failed
    return result;
  }
  result.Tried = true;
  const std::string replaced = "replaced\r\n", replacement = "the replacement\r\n";
  const std::string madeTarget = Make(target, replaced);
  const std::string madeSource = Make(source, replacement);
  result.LinkRefused = Make(linked, "linked\r\n");

  const int again = ::open(first.c_str(), kNewFile, 0600);
  result.SecondMakerRefused = again < 0 && errno == EEXIST;
  if (again >= 0) ::close(again);

  if (result.LinkRefused.empty()) {
    result.LinkMade = ::link(linked.c_str(), link.c_str()) == 0;
    if (!result.LinkMade) result.LinkRefused = std::strerror(errno);
  }

  // Appended and read back through one open.
  const int append = ::open(first.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (append < 0) {
    result.AppendRefused = std::strerror(errno);
  } else {
    const std::string more = "appended\r\n", expected = "first\r\n" + more;
    const bool written =
        ::write(append, more.data(), more.size()) == static_cast<ssize_t>(more.size());
    result.AppendRefused = written ? "" : std::strerror(errno);
    char back[64] = {};
    const bool whole =
        written && ::pread(append, back, sizeof back, 0) == static_cast<ssize_t>(expected.size()) &&
        expected == std::string(back, expected.size());
    ::close(append);
    result.AppendAppended = whole;
    if (written && !whole) result.AppendRefused = "the bytes did not go to the end";
  }

  // Renamed over a name, and told by the size whether it replaced it (no open after it).
  result.RenameRefused = !madeTarget.empty() ? madeTarget : madeSource;
  if (result.RenameRefused.empty()) {
    if (const int error = Retried([&] { return ::rename(source.c_str(), target.c_str()); })) {
      result.RenameRefused = std::strerror(error);
    } else {
      struct stat facts;
      result.RenameReplaced = ::stat(target.c_str(), &facts) == 0 &&
                              facts.st_size == static_cast<off_t>(replacement.size());
      if (!result.RenameReplaced) result.RenameRefused = "the name kept its old contents";
    }
  }

  // The last closes have reached the client by now, as a rule.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const std::string& name : {first, target, source, linked, link}) {
    const int error = Retried([&] { return ::unlink(name.c_str()); });
    if (error != 0 && error != ENOENT) result.LeftBehind.push_back(name);
  }
  return result;
}

}  // namespace kvarn
