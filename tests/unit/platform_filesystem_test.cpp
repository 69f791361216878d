// A path's mount as /proc/self/mountinfo tells it, and a FUSE client's options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/filesystem.h"

namespace kvarn {
namespace {

// A machine's mounts: stacked ones at /srv/dm (the last covers the first), a blank in a
// mount point, and one whose name starts like another's.
const char kMountinfo[] =
    "22 1 253:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
    "30 22 0:27 / /tmp rw,nosuid shared:5 - tmpfs tmpfs rw,size=1024k\n"
    "40 22 0:44 / /srv/dm rw - fuse.smbnetfs smbnetfs rw,user_id=0\n"
    "41 40 0:45 / /srv/dm rw,relatime - fuse.glusterfs 127.0.0.2:kvarn rw,user_id=0\n"
    "42 22 0:46 / /srv/dm2 rw - fuse.sshfs bbs@files:/srv rw\n"
    "43 30 0:47 / /tmp/my\\040board rw master:3 unbindable - fuseblk /dev/loop0 rw\n"
    "44 22 0:48 / /mnt\\134x rw - nfs4 files:/export\\040one rw\n"
    "45 22 8:17 / /srv/end\\040 rw - vfat /dev/sdb1 rw\n"
    "broken line\n";

TEST(MountInfo, TheLongestCoveringMountPointWithItsTypeAndSource) {
  const struct {
    const char* path;
    const char* point;
    const char* type;
    const char* subtype;
    const char* source;
  } cases[] = {
      {"/home/sysop", "/", "ext4", "", "/dev/vda1"},
      {"/", "/", "ext4", "", "/dev/vda1"},
      {"/tmp", "/tmp", "tmpfs", "", "tmpfs"},
      {"/tmp/x/y", "/tmp", "tmpfs", "", "tmpfs"},
      // The later of two mounts on one point is the one a path reaches.
      {"/srv/dm", "/srv/dm", "fuse", "glusterfs", "127.0.0.2:kvarn"},
      {"/srv/dm/game", "/srv/dm", "fuse", "glusterfs", "127.0.0.2:kvarn"},
      // A longer name that starts the same is another mount point, not below /srv/dm.
      {"/srv/dm2/game", "/srv/dm2", "fuse", "sshfs", "bbs@files:/srv"},
      {"/srv/dmx", "/", "ext4", "", "/dev/vda1"},
      // Escapes decoded, and optional fields before the dash skipped.
      {"/tmp/my board/game", "/tmp/my board", "fuseblk", "", "/dev/loop0"},
      {"/tmp/my", "/tmp", "tmpfs", "", "tmpfs"},
      {"/mnt\\x", "/mnt\\x", "nfs4", "", "files:/export one"},
      {"/srv/end /a", "/srv/end ", "vfat", "", "/dev/sdb1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const MountFacts mount = MountIn(kMountinfo, c.path);
    ASSERT_TRUE(mount.Found);
    EXPECT_EQ(mount.MountPoint, c.point);
    EXPECT_EQ(mount.Type, c.type);
    EXPECT_EQ(mount.Subtype, c.subtype);
    EXPECT_EQ(mount.Source, c.source);
  }
  EXPECT_EQ(MountIn(kMountinfo, "/srv/dm2").TypeName(), "fuse.sshfs");
  EXPECT_FALSE(MountIn(kMountinfo, "relative/path").Found);
  EXPECT_FALSE(MountIn("", "/tmp").Found);
}

TEST(MountInfo, TheRunningMachinesRootAndAMissingPath) {
  EXPECT_TRUE(MountOf("/").Found);
  EXPECT_EQ(MountOf("/").MountPoint, "/");
  EXPECT_FALSE(MountOf("/no/such/directory/here").Found);
}

TEST(FuseClientOptions, FoundInEitherSpellingOfOptionLists) {
  const struct {
    std::vector<std::string> arguments;
    bool cacheOff;
  } cases[] = {
      {{"host:/srv", "/mnt", "-o", "reconnect,cache=no"}, true},
      {{"host:/srv", "/mnt", "-ocache=no,reconnect"}, true},
      {{"host:/srv", "/mnt", "-o", "cache=yes"}, false},
      {{"host:/srv", "/mnt", "-o", "dcache=no"}, false},
      {{"host:/srv", "/mnt", "cache=no"}, false},  // not an option list
      {{"host:/srv", "/mnt", "-o"}, false},
  };
  for (const auto& c : cases) {
    FuseClient client;
    client.Found = true;
    client.Arguments = c.arguments;
    EXPECT_EQ(client.HasOption("cache=no"), c.cacheOff) << testing::PrintToString(c.arguments);
  }
}

// A process that names the path relative to its working directory, with only its name
// before it ("sleep infinity" in the directory above): found only while it holds
// /dev/fuse, as the daemon of a mount does.
TEST(FuseClientProcess, FoundByItsArgumentOnlyWhileItHoldsTheFuseDevice) {
  char dir[] = "/tmp/kvarn-fuseclient-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string mountPoint = std::string(dir) + "/infinity";
  auto start = [&](bool holdDevice) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir) != 0) _exit(1);
      if (holdDevice && ::open("/dev/fuse", O_RDWR) < 0) _exit(2);
      ::execl("/bin/sleep", "sleep", "infinity", static_cast<char*>(nullptr));
      _exit(3);
    }
    // Until it is sleep, with its device open.
    for (int i = 0; i < 200; i++) {
      char exe[64] = {};
      if (::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
          std::string(exe).ends_with("/sleep"))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
  };
  auto stop = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };
  const pid_t plain = start(false);
  EXPECT_FALSE(FuseClientOf(mountPoint).Found) << "a process that serves no mount was taken";
  stop(plain);
  if (::access("/dev/fuse", R_OK | W_OK) == 0) {
    const pid_t daemon = start(true);
    const FuseClient client = FuseClientOf(mountPoint);
    EXPECT_TRUE(client.Found);
    EXPECT_EQ(client.Program, "sleep");
    EXPECT_EQ(client.Arguments, std::vector<std::string>{"infinity"});
    stop(daemon);
  }
  ::rmdir(dir);
}

}  // namespace
}  // namespace kvarn
