// What file system a directory is on, and what that file system does for one machine:
// filesystem_mounts.cpp finds a path's mount in /proc/self/mountinfo and the FUSE client
// that serves it; filesystem_probe.cpp tries the operations the lock files and the host
// files' writes use, on names of its own that it removes again.
#pragma once

#include <string>
#include <vector>

namespace kvarn {

struct MountFacts {
  bool Found = false;
  std::string MountPoint;  // where it is mounted ("/srv/dm")
  std::string Type;        // the file system type: "ext4", "tmpfs", "fuse", "fuseblk"
  std::string Subtype;     // a FUSE mount's client as the mount names it: "sshfs", or ""
  std::string Source;      // what is mounted: "/dev/vda1", "user@host:/dir", "host:volume"
  // "ext4", "fuse.sshfs": the type as mountinfo spells it.
  std::string TypeName() const { return Subtype.empty() ? Type : Type + "." + Subtype; }
  bool Fuse() const { return Type == "fuse" || Type == "fuseblk"; }
};

// The mount that holds the path: of the mount points in /proc/self/mountinfo, the longest
// that is a whole-component prefix of the path with every symbolic link followed (the last
// listed of equals: it covers the others). Found is false when the path leads nowhere.
MountFacts MountOf(const std::string& path);
// The same, from a mountinfo text, for a path already resolved.
MountFacts MountIn(const std::string& mountinfo, const std::string& resolvedPath);

// The program that serves a FUSE mount, found among the processes this user can see as one
// whose arguments name the mount point (a relative one taken from its own working
// directory): its file's name ("sshfs", "mount.exfat-fuse") and its arguments after it.
// Found is false when no such process can be seen (another user's, another namespace's).
struct FuseClient {
  bool Found = false;
  std::string Program;
  std::vector<std::string> Arguments;
  // Whether one of its -o option lists (or -oLIST) holds the option ("cache=no").
  bool HasOption(const std::string& option) const;
};
FuseClient FuseClientOf(const std::string& mountPoint);

// What this machine saw the directory's file system do, on names of the probe's own.
struct ProbeResult {
  bool Tried = false;               // false when not even the first name could be made
  std::string NotTried;             // why not
  bool SecondMakerRefused = false;  // an exclusive create of an existing name failed EEXIST
  bool LinkMade = false;            // link(2) made a second name of a file
  std::string LinkRefused;          // the error when it did not
  bool AppendAppended = false;      // a write in append mode went to the end
  std::string AppendRefused;
  bool RenameReplaced = false;  // rename(2) over an existing name replaced it
  std::string RenameRefused;
  std::vector<std::string> LeftBehind;  // names the probe could not remove again
};
// Tries exclusive create, link, append mode and rename over a name in the directory, on
// names "KVARN-CHECK-<random>.<n>" that it removes again.
ProbeResult ProbeDirectory(const std::string& dir);

}  // namespace kvarn
