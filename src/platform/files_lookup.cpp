// The case-blind lookup: a host file is the directory entry whose name matches ignoring
// ASCII case, the exact spelling first.
#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "platform/files.h"

namespace kvarn {

namespace {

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

}  // namespace kvarn
