// What is known of how the host directory's file system holds the lock files between
// machines: each kind of mount the module was run on with two machines' nodes at once,
// and what came of it. --check names it, INSTALL refuses a directory where no lock can
// hold, and a visit there leaves a line in DEBUG.MUL.
#pragma once

#include <string>

#include "platform/filesystem.h"

namespace kvarn {

enum class LockHolding {
  Holds,            // tried: the lock holds between machines
  HoldsWithOption,  // holds, but slowly unless a mount option is added (the text says which)
  CannotHold,       // tried: two machines can both make one lock
  NotTried,         // not among the set-ups tried
};

struct FileSystemJudgement {
  MountFacts Mount;
  FuseClient Client;  // looked for only when asked (a FUSE mount's serving process)
  LockHolding Holding = LockHolding::NotTried;
  std::string Text;  // what is known, for the sysop
  // "ext4", "fuse.sshfs", "fuseblk (mount.exfat-fuse)"
  std::string Name() const;
};

// The judgement of the directory's file system. lookForClient: also find the FUSE client's
// process, whose options can tell more (sshfs's cache); without it only mountinfo is read.
FileSystemJudgement JudgeFileSystem(const std::string& dir, bool lookForClient);

// "" where the lock files can hold, or nothing is known against it; otherwise why not and
// what holds instead, one sentence for the sysop.
std::string WhyLocksCannotHold(const std::string& dir);

}  // namespace kvarn
