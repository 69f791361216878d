/*
 * Finds host files whatever the case of their names, reads and replaces them whole, and splits
 * text into lines. HostFile turns a name into a path; the reader and the writer take a path as it
 * stands, so the lookup comes first. Replacing goes through a temporary file and a rename, and its
 * failures are thrown as errors built by FileFailure, which adds advice when permissions are the
 * cause. Reading reports no failure.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace duskhost {

namespace {

// ASCII letters only, so the result does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// "bbs" for a user id with a name, "uid 1234" for one without.
std::string UserName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "uid " + std::to_string(uid);
}

std::string Mode(mode_t mode) {
  char text[8];
  // The mask drops the file type bits: 0100644 becomes "0644".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

// Builds the error and leaves throwing to the caller. The error number is a parameter because
// cleanup calls may overwrite errno first.
std::runtime_error FileFailure(const std::string& what, const std::string& path, int error) {
  std::string text = what + " " + path + ": " + std::strerror(error);
  size_t slash = path.rfind('/');
  // "/a/b" gives "/a", "/b" gives "/", and a bare name gives ".".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  if (error == EROFS)
    return std::runtime_error(text + "\n  The file system of " + dir + " is read-only.");
  if (error != EACCES && error != EPERM) return std::runtime_error(text);
  const std::string me = UserName(::geteuid());
  struct stat info {};
  std::string whose;
  // A directory that refuses new files is blamed first; the file itself is looked at only when the
  // directory is fine.
  const bool inDir = ::access(dir.c_str(), W_OK | X_OK) != 0;
  if (inDir && ::stat(dir.c_str(), &info) == 0) {
    whose = dir + " belongs to " + UserName(info.st_uid) + " (mode " + Mode(info.st_mode) +
            "), and the user " + me + " cannot create files in it.";
  } else if (!inDir && ::stat(path.c_str(), &info) == 0) {
    whose = path + " belongs to " + UserName(info.st_uid) + " (mode " + Mode(info.st_mode) +
            "), and the user " + me + " cannot write it.";
  }
  if (whose.empty()) return std::runtime_error(text);
  // info holds whichever of the two was blamed. Its owner needs only a chmod, not a change of
  // user.
  if (info.st_uid == ::geteuid()) {
    return std::runtime_error(text + "\n  " + whose + "\n  Let its owner write it: chmod u+w " +
                              (inDir ? dir : path));
  }
  // The host directory belongs to the user the board runs as: every file in it is shared
  // by the nodes, so the mend is the whole directory, not the one file.
  const passwd* mine = ::getpwuid(::geteuid());
  const std::string chownUser = mine != nullptr ? mine->pw_name : std::to_string(::geteuid());
  // The mend is to run as the board's user, who owns the directory; handing the directory
  // to whoever ran us is right only when that is the board's user.
  return std::runtime_error(text + "\n  " + whose + "\n  Run duskhost as the board's user (" +
                            UserName(info.st_uid) + " owns the directory); only if " + me +
                            " is the board's user, give it the directory (as root): chown -R " +
                            chownUser + ": " + dir);
}

// An exact spelling ends the search; otherwise the first match in directory order that differs
// only in case is kept. With no match, or a directory that cannot be opened, the name is used as
// given, so a new file can be created there.
std::string HostFile(const std::string& dir, const std::string& name) {
  std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  std::string found;
  if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      std::string candidate = entry->d_name;
      if (candidate == name) {
        found = candidate;
        break;
      }
      if (found.empty() && SameIgnoringCase(candidate, name)) found = candidate;
    }
    ::closedir(d);
  }
  return base + (found.empty() ? name : found);
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary file lies beside the target, so the rename stays within one file system and a
// reader opening the path finds the old bytes or the new, not a part.
void ReplaceFileBytes(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw FileFailure("cannot create", temp, errno);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so it is reported as a full disk.
      const int error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(temp.c_str());
      throw FileFailure("cannot write", temp, error);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw FileFailure("cannot replace", path, error);
  }
}

// Text ends at the first 0x1A byte. Empty lines are kept, but a final line end adds none:
// "a\r\n\r\nb\r\n" gives "a", "" and "b".
std::vector<std::string> TextLines(std::string bytes) {
  size_t eof = bytes.find('\x1a');
  if (eof != std::string::npos) bytes.resize(eof);
  std::vector<std::string> lines;
  std::istringstream in(bytes);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace duskhost
