// The case-blind lookup on a disk whose times are coarse: ext4 made with 128-byte inodes keeps
// a directory's times to the second. Without change events (as on a network disk) the
// listing is kept by the directory's times; a lock another node makes in the same second as
// the reading leaves them unchanged, and must still be seen. (FAT and exFAT keep coarse
// times too, but look names up without regard to case themselves.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness/mounts.h"
#include "platform/files.h"
#include "platform/files/lookup.h"

namespace kvarn {
namespace {

namespace fs = std::filesystem;

bool Quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A small ext4 image with whole-second times on a loop device; taken down at the end.
class CoarseDisk {
 public:
  CoarseDisk() {
    char pattern[] = "/tmp/kvarn-coarse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    base_ = pattern;
    mount_ = base_ + "/mnt";
    fs::create_directory(mount_);
    if (::geteuid() != 0) {
      why_ = "a loop device needs root";
    } else if (!Quietly("command -v mkfs.ext4")) {
      why_ = "mkfs.ext4 is missing (package e2fsprogs)";
    } else if (!Quietly("truncate -s 8M " + base_ + "/image && mkfs.ext4 -q -F -I 128 " + base_ +
                        "/image")) {
      why_ = "mkfs.ext4 failed";
    } else {
      loop_ = harness::AttachLoop(base_ + "/image");
      if (loop_.empty()) {
        why_ = "no loop device could be attached";
      } else if (!Quietly("mount -t ext4 " + loop_ + " " + mount_)) {
        why_ = "mounting the ext4 image failed";
      } else {
        mounted_ = true;
      }
    }
  }
  ~CoarseDisk() {
    if (mounted_) harness::Unmount(mount_);
    harness::DetachLoop(loop_);
    harness::RemoveUnlessMounted(base_, mount_);
  }
  bool Mounted() const { return mounted_; }
  const std::string& WhyNot() const { return why_; }
  std::string Path(const std::string& name) const { return mount_ + "/" + name; }

 private:
  std::string base_, mount_, loop_, why_;
  bool mounted_ = false;
};

int64_t ModifiedNs(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
}

TEST(CoarseTimes, ALockMadeInTheSecondOfTheReadingIsSeen) {
  CoarseDisk disk;
  if (!disk.Mounted()) GTEST_SKIP() << "coarse-time disk test skipped: " << disk.WhyNot();
  lookup::FollowChanges(false);
  const std::string dir = disk.Path("");
  const std::string asked = disk.Path("KVARN.DTX");
  // Each round: the directory is read (the lock is free), then the lock is made in another
  // spelling. Only a round where the directory's time stayed the same shows the case.
  int sameSecond = 0;
  for (int round = 0; round < 10 && sameSecond < 3; round++) {
    const std::string spelling = round % 2 ? "Kvarn.Dtx" : "kVARN.dtx";
    ASSERT_EQ(ResolvePath(asked), asked);
    const int64_t read = ModifiedNs(dir);
    const int fd = ::open(disk.Path(spelling).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "K\r\n", 3), 3);
    ::close(fd);
    if (ModifiedNs(dir) == read) sameSecond++;
    EXPECT_EQ(ResolvePath(asked), disk.Path(spelling)) << "round " << round;
    ASSERT_EQ(::unlink(disk.Path(spelling).c_str()), 0);
    EXPECT_EQ(ResolvePath(asked), asked) << "round " << round;
  }
  EXPECT_GT(sameSecond, 0) << "no lock was made in the second of the reading";
  lookup::FollowChanges(true);
}

}  // namespace
}  // namespace kvarn
