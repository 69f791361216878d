// The facts of files and users, read without changing anything: identity, kind, owner and
// mode, access, user and group names, the logical current directory.
#include "platform/fileinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kvarn {

namespace {

// Turns stat data, the user and group databases and /proc into plain values: a failed lookup comes
// back as a default, an empty string, "." or the bare number. FactsOf does the stat work; the
// identity comparisons build on it, and LogicalCurrentDirectory uses them to check PWD. Nothing is
// remembered between calls, so an answer holds only for the moment it was taken.
char KindOf(mode_t mode) {
  if (S_ISREG(mode)) return 'f';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISSOCK(mode)) return 's';
  return '?';
}

bool SameIdentity(const std::string& a, const std::string& b, bool followLink) {
  FileFacts x = FactsOf(a, followLink);
  FileFacts y = FactsOf(b, followLink);
  // Inode numbers are unique only within one device, so both must match. Without the Exists tests,
  // two missing paths would compare equal with 0 and 0.
  return x.Exists && y.Exists && x.Device == y.Device && x.Inode == y.Inode;
}

}  // namespace

FileFacts FactsOf(const std::string& path, bool followLink) {
  FileFacts facts;
  struct stat info;
  // Any failure leaves Exists false, including a parent directory this user may not search.
  if ((followLink ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) return facts;
  facts.Exists = true;
  facts.Kind = KindOf(info.st_mode);
  facts.Owner = info.st_uid;
  facts.Group = info.st_gid;
  // Keeps set-uid, set-gid and sticky along with the nine permission bits; the file type bits go.
  facts.Mode = info.st_mode & 07777;
  facts.Size = info.st_size;
  facts.Device = info.st_dev;
  facts.Inode = info.st_ino;
  facts.DeviceMajor = major(info.st_rdev);
  facts.DeviceMinor = minor(info.st_rdev);
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Seconds and nanoseconds are subtracted apart: now 10.2 and changed at 8.7 gives 2 + (-0.5) =
  // 1.5. A time stamp in the future gives a negative age.
  facts.AgeSeconds = static_cast<double>(now.tv_sec - info.st_mtim.tv_sec) +
                     static_cast<double>(now.tv_nsec - info.st_mtim.tv_nsec) / 1e9;
  return facts;
}

bool SameEntry(const std::string& a, const std::string& b) { return SameIdentity(a, b, false); }

bool SameFileFollowed(const std::string& a, const std::string& b) {
  return SameIdentity(a, b, true);
}

// "/a/./b/../c/" keeps a, pushes and pops b, keeps c and gives "/a/c". Where b is a symbolic link,
// the kernel may take ".." elsewhere.
std::string LexicallyNormal(const std::string& absolutePath) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= absolutePath.size()) {
    size_t end = absolutePath.find('/', start);
    if (end == std::string::npos) end = absolutePath.size();
    std::string part = absolutePath.substr(start, end - start);
    if (part == "..") {
      // A ".." at the root has nothing to pop and is dropped, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string normal;
  for (const auto& part : parts) normal += "/" + part;
  return normal.empty() ? "/" : normal;
}

std::string LogicalCurrentDirectory() {
  const char* pwd = std::getenv("PWD");
  // PWD is only an inherited variable and may be stale, so it counts only while it reaches the
  // same directory as ".".
  if (pwd != nullptr && pwd[0] == '/' && SameFileFollowed(pwd, ".")) {
    std::string logical = pwd;
    while (logical.size() > 1 && logical.back() == '/') logical.pop_back();
    return logical;
  }
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return ".";
  return cwd;
}

std::string ProgramImagePath() {
  char exe[4096];
  // readlink adds no terminating zero; the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  return std::string(exe, static_cast<size_t>(n));
}

bool OnReadOnlyFileSystem(const std::string& path) {
  struct statvfs info;
  return ::statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

bool UserMay(const std::string& path, int accessBits) {
  // AT_EACCESS tests the effective ids; access(2) would test the real ones.
  return ::faccessat(AT_FDCWD, path.c_str(), accessBits, AT_EACCESS) == 0;
}

std::string UserName(uint32_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  // An id without an entry returns 0 with found null, so both are tested. The name lies in buffer
  // and is copied out by the return.
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string GroupName(uint32_t gid) {
  struct group entry;
  struct group* found = nullptr;
  char buffer[4096];
  if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

std::string EffectiveUserText() {
  const uid_t uid = ::geteuid();
  return UserName(uid) + " (uid " + std::to_string(uid) + ")";
}

std::string OwnerText(const FileFacts& facts) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", facts.Mode);
  return "owner " + UserName(facts.Owner) + ", group " + GroupName(facts.Group) + ", mode " + mode;
}

std::vector<std::string> DirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  ::closedir(listing);
  // readdir promises no order; sorting makes it repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string result = resolved;
  std::free(resolved);
  return result;
}

std::string LinkTarget(const std::string& path) {
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  // A completely filled buffer may hold a cut target, so it counts as no answer.
  if (length <= 0 || static_cast<size_t>(length) == sizeof target) return "";
  return std::string(target, static_cast<size_t>(length));
}

}  // namespace kvarn
