// Which file a name stands for, and taking one away: the lock files' ownership. A file is
// known by the bytes it holds, which every mount of a share sees alike; a name is looked at
// once per decision, and a file is never held open while it is moved or deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/files/common.h"
#include "platform/files/fresh.h"

namespace kvarn {

using namespace files;

namespace {

// A refusal that passes: a file another process holds open for a moment (SMB: EBUSY), a
// server that stumbled (EIO), a handle it has forgotten (ESTALE), a call a signal cut short.
bool Passing(int error) {
  return error == EBUSY || error == EIO || error == ESTALE || error == EINTR;
}

// Passing refusals are tried again for about three seconds. The pause is the system's own,
// not the platform's clock: a release also runs as the program exits, after the platform is
// gone.
constexpr int kPassingTries = 60;

void PassingPause() {
  timespec pause{0, 50 * 1000 * 1000};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

bool Gone(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

FileLook LookAtName(const std::string& path) {
  for (int attempt = 0;; attempt++) {
    const std::string real = ResolvePath(path);
    struct stat info;
    if (::lstat(real.c_str(), &info) == 0) {
      FileLook look;
      look.What = S_ISREG(info.st_mode) ? FileLook::Regular : FileLook::Other;
      look.Size = info.st_size;
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      look.AgeSeconds = static_cast<double>(now.tv_sec - info.st_mtim.tv_sec) +
                        (now.tv_nsec - info.st_mtim.tv_nsec) / 1e9;
      return look;
    }
    if (Gone(errno)) return {};
    if (!Passing(errno)) Fail("cannot examine", real);
    // Still forgotten: something stands there that cannot be seen yet.
    if (attempt + 1 >= kPassingTries) return {FileLook::Other, 0, 0};
    PassingPause();
  }
}

FileHead HeadOf(std::string_view bytes) {
  return {std::string(bytes), static_cast<int64_t>(bytes.size())};
}

bool ReadFileHead(const std::string& path, size_t limit, FileHead& head) {
  std::string real;
  for (int attempt = 0; attempt < kPassingTries; attempt++) {
    if (attempt > 0) PassingPause();
    real = ResolvePath(path);
    FreshRead file;
    if (!file.Open(real, O_RDONLY)) {
      if (Gone(errno)) return false;
      if (Passing(errno)) continue;
      Fail("cannot open for reading", real);
    }
    if (!S_ISREG(file.Opened().st_mode)) FailNotRegular(real);
    head.Bytes.assign(limit, '\0');
    const ssize_t got = file.ReadAt(0, head.Bytes.data(), limit);
    // The length only where the head does not hold the whole file.
    const int64_t size = got < 0                            ? -1
                         : static_cast<size_t>(got) < limit ? got
                                                            : file.Size();
    if (size >= 0) {
      head.Bytes.resize(static_cast<size_t>(got));
      head.Size = size;
      return true;
    }
    const int failed = errno;
    if (Gone(failed)) return false;
    errno = failed;
    if (!Passing(failed)) Fail("cannot read", real);
  }
  Fail("cannot read", real);
}

std::string MachineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  // One word of printable characters: the token stays one short line.
  std::string word;
  for (const char* c = name; *c != '\0' && word.size() < 32; c++) {
    if (*c > ' ' && *c < 127) word += *c;
  }
  return word.empty() ? "unknown" : word;
}

long ProcessId() { return static_cast<long>(::getpid()); }

namespace {

// A head read as expected was: with the same bound.
bool ReadLike(const std::string& path, const FileHead& expected, FileHead& head) {
  return ReadFileHead(path, expected.Bytes.size(), head);
}

}  // namespace

TakeAway TakeFileAway(const std::string& path, const FileHead& expected) {
  const std::string real = ResolvePath(path);
  // On a share this machine's client can still lead the name to the file it named a moment
  // ago (the kernel's entry, then the client's own record of the name: a second each), when
  // another machine has taken that file away since and a new one stands there. The rename
  // goes by name on the server and would move the new file. So the name is read again once
  // both have run out; the caller's claim keeps anybody else from moving the expected file
  // meanwhile.
  if (CacheMayLag(DirectoryOf(real))) {
    PauseSeconds(kNameCacheSeconds);
    FileHead now;
    if (!ReadLike(path, expected, now)) return TakeAway::Gone;
    if (now != expected) return TakeAway::Changed;
  }
  // A name of this run's own, taken exclusively; the rename replaces it.
  std::string aside;
  ::close(CreateTemporaryBeside(real, 0600, aside));
  int tries = 0;
  while (::rename(real.c_str(), aside.c_str()) != 0) {
    const int saved = errno;
    if (Gone(saved) || !Passing(saved) || ++tries >= kPassingTries) {
      ::unlink(aside.c_str());
      if (Gone(saved)) return TakeAway::Gone;
      errno = saved;
      Fail("cannot move aside", real);
    }
    PassingPause();
  }
  FileHead moved;
  const bool read = ReadLike(aside, expected, moved);
  if (read && moved == expected) {
    DeleteFileHolding(aside, expected);
    return TakeAway::Taken;
  }
  // Another file after all: its owner let the old one go and another process made this
  // one in between. It goes back, by a link where links are made (which cannot replace a
  // name taken again meanwhile), else by a rename while the name is free.
  if (read) {
    struct stat there;
    if (::link(aside.c_str(), real.c_str()) != 0 && errno != EEXIST &&
        ::lstat(real.c_str(), &there) != 0) {
      if (::rename(aside.c_str(), real.c_str()) == 0) return TakeAway::Changed;
    }
  }
  ::unlink(aside.c_str());
  return TakeAway::Changed;
}

bool DeleteFileHolding(const std::string& path, const FileHead& expected) {
  std::string real = ResolvePath(path);
  int refused = 0;
  for (int attempt = 0; attempt < kPassingTries; attempt++) {
    if (attempt > 0) PassingPause();
    FileHead head;
    if (!ReadLike(path, expected, head) || head != expected) return false;
    real = ResolvePath(path);
    if (::unlink(real.c_str()) == 0) return true;
    refused = errno;
    if (Gone(refused)) return false;
    if (!Passing(refused)) break;
  }
  errno = refused;
  Fail("cannot delete", real);
}

}  // namespace kvarn
