// How the case-blind lookup keeps its cost flat in a large host directory (for this folder,
// its tests and the bench; code above the platform uses ResolvePath only).
#pragma once

#include <cstdint>

namespace kvarn::lookup {

// How many times a directory has been read whole since the program started.
uint64_t DirectoryReads();

// Whether a directory's changes are followed as they happen (inotify, on a local file
// system; on by default). Off, a listing is trusted again only while the directory's
// modification time is unchanged and was already old when the listing was read. On, the
// change events' instance is taken now when the process holds none, counted against the
// effective user in force now; without one, the modification times serve.
void FollowChanges(bool on);

// Forgets every listing (the next lookup of an absent name reads its directory again).
void ForgetListings();

}  // namespace kvarn::lookup
