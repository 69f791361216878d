// Mount points looked at, unmounted and removed; loop devices attached and detached.
#include "harness/mounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kvarn::harness {
namespace {

namespace fs = std::filesystem;

// Each helper hands its work to a shell command or to the file system and judges the result by an
// exit status or one line of output. IsMountPoint compares device numbers; Unmount polls it, and
// RemoveUnlessMounted asks it before deleting, so take-down runs in the order unmount, detach the
// loop device, remove the directory.
bool Quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

bool IsMountPoint(const std::string& dir) {
  struct stat self {
  }, parent{};
  // Any other failure of stat, such as a missing directory, counts as not mounted.
  if (::stat(dir.c_str(), &self) != 0) return errno == ENOTCONN;
  return ::stat((dir + "/..").c_str(), &parent) == 0 && self.st_dev != parent.st_dev;
}

void Unmount(const std::string& dir) {
  // Up to 50 tries 0.1 s apart: some five seconds, plus the commands' own time.
  for (int i = 0; i < 50 && IsMountPoint(dir); i++) {
    Quietly("fusermount3 -u " + dir + " || fusermount -u " + dir + " || umount " + dir);
    if (IsMountPoint(dir)) ::usleep(100000);
  }
  if (IsMountPoint(dir)) Quietly("umount -l " + dir);
}

void RemoveUnlessMounted(const std::string& base, const std::string& mount) {
  std::error_code ignored;
  if (!base.empty() && !IsMountPoint(mount)) fs::remove_all(base, ignored);
}

std::string AttachLoop(const std::string& image) {
  FILE* out = ::popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r");
  if (out == nullptr) return "";
  char device[256] = {};
  std::string name;
  if (std::fgets(device, sizeof device, out) != nullptr) name = device;
  ::pclose(out);
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

void DetachLoop(const std::string& device) {
  if (!device.empty()) Quietly("losetup -d " + device);
}

std::vector<std::string> LeftBehind(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // "PLAYER.DAX" ends in X with its dot fourth from the end, so it counts; a bare ".DAX" is too
    // short.
    const bool lock = name.size() > 4 && (name.back() == 'X' || name.back() == 'x') &&
                      name[name.size() - 4] == '.';
    if (lock || name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

}  // namespace kvarn::harness
