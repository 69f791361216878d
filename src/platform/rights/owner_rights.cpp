#include "platform/rights/owner_rights.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kvarn {

namespace {

// Whose rights a root run in dir takes; Uid 0 when it keeps root's.
struct Owner {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Name;    // the passwd entry's name, or the number
  bool Entry = false;  // the user has a passwd entry
};

[[noreturn]] void Fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

Owner OwnerOf(const std::string& dir) {
  Owner owner;
  if (::geteuid() != 0) return owner;
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) Fail("cannot look at the host directory " + dir, errno);
  owner.Uid = info.st_uid;
  owner.Gid = info.st_gid;
  owner.Name = std::to_string(info.st_uid);
  if (const passwd* entry = ::getpwuid(info.st_uid); entry != nullptr) {
    owner.Name = entry->pw_name;
    owner.Gid = entry->pw_gid;
    owner.Entry = true;
  } else if (owner.Gid == 0) {
    // A user the system does not know, in a directory of root's group: root's group is no
    // right of that user's, so the run's group is the number of the user's own.
    owner.Gid = info.st_uid;
  }
  return owner;
}

std::string Line(const Owner& owner, const std::string& dir, const std::string& program) {
  return program + ": started as root in " + dir + ", which belongs to " + owner.Name +
         ": this run has " + owner.Name + "'s rights (uid " + std::to_string(owner.Uid) +
         ", gid " + std::to_string(owner.Gid) + "), so it writes only what " + owner.Name +
         " may.";
}

}  // namespace

bool RunsAsRoot() { return ::geteuid() == 0; }

std::string TakeHostOwnerRights(const std::string& dir, const std::string& program) {
  const Owner owner = OwnerOf(dir);
  if (owner.Uid == 0) return "";
  const std::string whose = "cannot take the rights of " + owner.Name + ", who owns " + dir;
  if (owner.Entry) {
    if (::initgroups(owner.Name.c_str(), owner.Gid) != 0) Fail(whose, errno);
  } else if (::setgroups(1, &owner.Gid) != 0) {
    Fail(whose, errno);
  }
  if (::setresgid(owner.Gid, owner.Gid, owner.Gid) != 0) Fail(whose, errno);
  if (::setresuid(owner.Uid, owner.Uid, owner.Uid) != 0) Fail(whose, errno);
  // For good: root's rights must not come back.
  if (::setuid(0) == 0 || ::geteuid() != owner.Uid || ::getegid() != owner.Gid) {
    throw std::runtime_error(whose + ": root's rights are still there");
  }
  return Line(owner, dir, program);
}

}  // namespace kvarn
