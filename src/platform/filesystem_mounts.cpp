// A path's mount from /proc/self/mountinfo, and the FUSE client process behind a mount.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/fileinfo.h"
#include "platform/filesystem.h"

namespace kvarn {

namespace {

std::string ReadSmallFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// mountinfo writes a blank, a tab, a line end and a backslash in a field as \040, \011,
// \012 and \134.
std::string Unescaped(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// The mount point covers the path: it is the path, or the path goes on below it.
bool Covers(const std::string& point, const std::string& path) {
  if (point == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, point.size(), point) == 0 &&
         (path.size() == point.size() || path[point.size()] == '/');
}

}  // namespace

MountFacts MountIn(const std::string& mountinfo, const std::string& resolvedPath) {
  MountFacts best;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional fields...] - type source ...
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    size_t dash = 6;
    while (dash < words.size() && words[dash] != "-") dash++;
    if (words.size() < 5 || dash + 1 >= words.size()) continue;
    const std::string point = Unescaped(words[4]);
    if (!Covers(point, resolvedPath)) continue;
    if (best.Found && point.size() < best.MountPoint.size()) continue;
    best.Found = true;
    best.MountPoint = point;
    const std::string type = Unescaped(words[dash + 1]);
    const size_t dot = type.find('.');
    best.Type = type.substr(0, dot);
    best.Subtype = dot == std::string::npos ? "" : type.substr(dot + 1);
    best.Source = dash + 2 < words.size() ? Unescaped(words[dash + 2]) : "";
  }
  return best;
}

MountFacts MountOf(const std::string& path) {
  const std::string resolved = RealPath(path);
  if (resolved.empty()) return MountFacts{};
  return MountIn(ReadSmallFile("/proc/self/mountinfo"), resolved);
}

bool FuseClient::HasOption(const std::string& option) const {
  for (size_t i = 0; i < Arguments.size(); i++) {
    std::string list;
    if (Arguments[i] == "-o" && i + 1 < Arguments.size()) {
      list = Arguments[i + 1];
    } else if (Arguments[i].compare(0, 2, "-o") == 0) {
      list = Arguments[i].substr(2);
    } else {
      continue;
    }
    std::istringstream options(list);
    for (std::string one; std::getline(options, one, ',');) {
      if (one == option) return true;
    }
  }
  return false;
}

namespace {

// Whether the process holds /dev/fuse open, as the daemon serving a mount does; another
// program that names the mount point (this one, a shell) does not. Unknown (-1) when its
// descriptors cannot be seen (another user's process).
int HoldsFuseDevice(const std::string& pid) {
  const std::string fds = "/proc/" + pid + "/fd/";
  if (!UserMay(fds, R_OK | X_OK)) return -1;
  for (const auto& fd : DirectoryNames(fds)) {
    char target[64];
    const ssize_t n = ::readlink((fds + fd).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == "/dev/fuse") return 1;
  }
  return 0;
}

}  // namespace

FuseClient FuseClientOf(const std::string& mountPoint) {
  FuseClient client;
  const std::string self = std::to_string(::getpid());
  for (const auto& pid : DirectoryNames("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string command = ReadSmallFile("/proc/" + pid + "/cmdline");
    std::vector<std::string> arguments;
    for (size_t start = 0; start < command.size();) {
      size_t end = command.find('\0', start);
      if (end == std::string::npos) end = command.size();
      arguments.push_back(command.substr(start, end - start));
      start = end + 1;
    }
    if (arguments.size() < 2) continue;
    for (size_t i = 1; i < arguments.size(); i++) {
      const std::string& argument = arguments[i];
      if (argument.empty() || argument[0] == '-') continue;
      // Compared as text, never looked at: a stat would reach the mount itself, which may
      // not answer (a client that is busy or hung).
      std::string absolute = argument;
      if (argument[0] != '/') {
        char cwd[4096];
        const ssize_t n = ::readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd);
        if (n <= 0) continue;
        absolute = std::string(cwd, static_cast<size_t>(n)) + "/" + argument;
      }
      if (LexicallyNormal(absolute) != mountPoint) continue;
      const int holds = HoldsFuseDevice(pid);
      if (holds == 0 || (holds < 0 && client.Found)) break;
      client.Found = true;
      client.Program = arguments[0].substr(arguments[0].rfind('/') + 1);
      client.Arguments.assign(arguments.begin() + 1, arguments.end());
      if (holds > 0) return client;
      break;  // a likely one; one seen holding the device would still be preferred
    }
  }
  return client;
}

}  // namespace kvarn
