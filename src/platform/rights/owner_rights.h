// A run started as root in a host directory that belongs to another user (the BBS's own
// account) runs with that user's rights, so that it writes nothing the directory's owner
// could not write itself: a link its owner planted in the directory leads nowhere root's
// rights would reach, and every file the run makes is the owner's. Both programs, the module
// and the stand-in host, take this step first, before they touch any host file.
#pragma once

#include <string>

namespace kvarn {

// The effective user is root.
bool RunsAsRoot();

// When the effective user is root and dir (its links followed) belongs to another user, the
// process takes that user's rights for good: the supplementary groups of the user's passwd
// entry and its group (the directory's group alone for a user without an entry, or the
// group of the user's own number where that is root's), then the user itself, as real,
// effective and saved ids. Returns the one line that tells the sysop,
// program (the program's name) first; "" when nothing changed (not root, or a directory of
// root's own). Throws std::runtime_error when dir cannot be looked at or the rights cannot be
// taken: the run must then not go on.
std::string TakeHostOwnerRights(const std::string& dir, const std::string& program);

}  // namespace kvarn
