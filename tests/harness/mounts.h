// Disks a test mounts and must take down again, also when it fails: whether a directory
// is a mount point, an unmount that leaves nothing behind, a loop device for an image, and
// the names a run must not leave in a host directory.
//
// Example:
//   std::string loop = kvarn::harness::AttachLoop(base + "/image");
//   ...mount loop on base + "/mnt"...
//   kvarn::harness::Unmount(base + "/mnt");
//   kvarn::harness::DetachLoop(loop);
//   kvarn::harness::RemoveUnlessMounted(base, base + "/mnt");
#pragma once

#include <string>
#include <vector>

namespace kvarn::harness {

// True while dir is a mount point: another device than its parent, or a FUSE mount whose
// daemon has gone (it no longer answers).
bool IsMountPoint(const std::string& dir);

// Unmounts dir, waiting out a moment of it being busy, and detaches it lazily as a last
// resort.
void Unmount(const std::string& dir);

// Removes a test's own directory, but never walks into a mount still in it: that would
// delete the files of the disk behind it.
void RemoveUnlessMounted(const std::string& base, const std::string& mount);

// The image file attached to a free loop device: the device's name, "" when none could be.
std::string AttachLoop(const std::string& image);
void DetachLoop(const std::string& device);

// Names that a run must not leave in the directory: lock files of the shared files (the
// extension's last letter an X) and temporary files.
std::vector<std::string> LeftBehind(const std::string& dir);

}  // namespace kvarn::harness
