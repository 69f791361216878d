// The file systems the module was run on with nodes of two machines at once (the share
// tests), and what each did with the lock files; a local disk holds for every node of its
// machine.
#include "hostfiles/filesystems.h"

#include <set>

namespace kvarn {

namespace {

// Sorts a directory's mount into one of the lock verdicts and words the reason for the sysop.
// JudgeFileSystem looks up the mount, optionally the FUSE client serving it, and lets the first
// matching branch set Holding and Text together. WhyLocksCannotHold runs the same judgement
// without the client and reduces it to a refusal sentence or an empty string.
const char kWhatHolds[] =
    "What holds: the share through a kernel SMB mount (mount -t cifs), or the directory over "
    "SFTP through sshfs -o cache=no.";

// Matches the whole name, case included, so a type absent from the set, such as "nfs", is not
// local.
bool LocalDisk(const std::string& type) {
  static const std::set<std::string> kLocal = {"ext2",  "ext3",  "ext4",  "xfs",    "btrfs",
                                               "f2fs",  "jfs",   "tmpfs", "ramfs",  "vfat",
                                               "msdos", "exfat", "ntfs3", "fuseblk"};
  return kLocal.count(type) > 0;
}

}  // namespace

// The program is added only when a client was looked for and found, and its name tells more than
// the subtype already does.
std::string FileSystemJudgement::Name() const {
  std::string name = Mount.TypeName();
  if (Client.Found && Client.Program != Mount.Subtype) name += " (" + Client.Program + ")";
  return name;
}

FileSystemJudgement JudgeFileSystem(const std::string& dir, bool lookForClient) {
  FileSystemJudgement judgement;
  judgement.Mount = MountOf(dir);
  const MountFacts& mount = judgement.Mount;
  // Holding keeps its default NotTried here, so an unlisted mount is never reported as unable to
  // hold locks.
  if (!mount.Found) {
    judgement.Text = "its mount is not listed in /proc/self/mountinfo";
    return judgement;
  }
  if (lookForClient && mount.Fuse()) judgement.Client = FuseClientOf(mount.MountPoint);
  const std::string type = mount.TypeName();
  if (LocalDisk(mount.Type)) {
    judgement.Holding = LockHolding::Holds;
    judgement.Text =
        "a file system of this machine's own: the locks hold between the nodes that run here";
  } else if (type == "fuse.glusterfs") {
    judgement.Holding = LockHolding::Holds;
    judgement.Text =
        "GlusterFS's own client: tried with two machines' nodes at once on a one-brick volume "
        "and a 2-brick replica; the locks hold and every player was paid once";
  } else if (type == "fuse.sshfs" && judgement.Client.Found &&
             judgement.Client.HasOption("cache=no")) {
    judgement.Holding = LockHolding::Holds;
    judgement.Text =
        "SFTP through sshfs -o cache=no: tried with two machines' nodes at once; "
        "the locks hold";
  } else if (type == "fuse.sshfs") {
    // Must follow the cache=no branch, which tests the same type. Without lookForClient even a
    // mount that has cache=no ends here, since its options were not read.
    judgement.Holding = LockHolding::HoldsWithOption;
    judgement.Text =
        std::string(judgement.Client.Found ? "sshfs without -o cache=no"
                    : lookForClient        ? "sshfs, whose options cannot be seen here"
                                           : "sshfs") +
        ": correct but slow without cache=no, as its cache shows a lock another machine "
        "removed for up to 20 s and nodes wait at free locks; mount it with -o cache=no";
  } else if (type == "fuse.smbnetfs") {
    judgement.Holding = LockHolding::CannotHold;
    judgement.Text = std::string(
                         "smbnetfs cannot hold a lock: it decides an exclusive create by itself, "
                         "so two machines can both make the same lock file (both did in nearly "
                         "every try). ") +
                     kWhatHolds;
  } else {
    // Holding stays NotTried, so WhyLocksCannotHold returns "" for such a mount.
    judgement.Text =
        "not among the file systems the module was tried on with two machines; "
        "locks hold between machines only where the server decides an exclusive "
        "create";
  }
  return judgement;
}

std::string WhyLocksCannotHold(const std::string& dir) {
  // Skipping the client loses nothing: its options only choose between Holds and HoldsWithOption,
  // and both give "" below.
  const FileSystemJudgement judgement = JudgeFileSystem(dir, false);
  if (judgement.Holding != LockHolding::CannotHold) return "";
  return dir + " is on a " + judgement.Name() + " mount (" + judgement.Mount.MountPoint +
         "): " + judgement.Text;
}

}  // namespace kvarn
