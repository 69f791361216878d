// The real program on the disks a sysop really has: a host directory on an exFAT image
// (no hard links, no symbolic links, no case), on a small tmpfs that fills up, and host
// files that are not regular files at all (a FIFO, a directory). Shares: faultfs_shares.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/disks.h"
#include "harness/commands.h"
#include "harness/harness.h"
#include "harness/mounts.h"
#include "hostfiles/locks.h"
#include "platform/files.h"
#include "platform/files/bounded.h"
#include "platform/platform.h"

namespace kvarn::harness {
namespace {

namespace fs = std::filesystem;
using namespace disks;

// An exFAT image on a loop device, mounted through FUSE in a temporary directory; unmounted
// and detached again at the end.
class ExfatMount {
 public:
  ExfatMount() {
    char pattern[] = "/tmp/kvarn-exfat-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    base_ = pattern;
    mount_ = base_ + "/mnt";
    fs::create_directory(mount_);
    if (::geteuid() != 0) {
      why_ = "mounting an exFAT image needs root (a loop device)";
    } else if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "/dev/fuse is not available";
    } else if (!Shell("command -v mkfs.exfat") || !Shell("command -v mount.exfat-fuse")) {
      why_ = "mkfs.exfat or mount.exfat-fuse is missing (packages exfatprogs, exfat-fuse)";
    } else if (!Shell("truncate -s 48M " + base_ + "/image && mkfs.exfat " + base_ + "/image")) {
      why_ = "mkfs.exfat failed";
    } else {
      loop_ = AttachLoop(base_ + "/image");
      if (loop_.empty()) {
        why_ = "no loop device could be attached";
      } else if (!Shell("mount.exfat-fuse " + loop_ + " " + mount_)) {
        why_ = "mount.exfat-fuse failed";
      } else {
        mounted_ = true;
      }
    }
  }
  ~ExfatMount() {
    if (mounted_) Unmount(mount_);
    DetachLoop(loop_);
    RemoveUnlessMounted(base_, mount_);
  }
  bool Mounted() const { return mounted_; }
  const std::string& WhyNot() const { return why_; }
  std::string Path(const std::string& name) const { return mount_ + "/" + name; }
  const std::string& Path() const { return mount_; }

 private:
  std::string base_, mount_, loop_, why_;
  bool mounted_ = false;
};

TEST(Exfat, InstallVisitAndUninstallWorkWithoutLinks) {
  ExfatMount disk;
  if (!disk.Mounted()) GTEST_SKIP() << "exFAT test skipped: " << disk.WhyNot();
  // The filesystem really refuses hard links here, so the fall-back is what is tested.
  WriteFile(disk.Path("probe"), "x");
  ASSERT_NE(::link(disk.Path("probe").c_str(), disk.Path("probe2").c_str()), 0);
  fs::remove(disk.Path("probe"));

  // The file services one by one: exclusive creation refuses a second time, appends and
  // records grow the files, the list rewrite replaces it whole.
  EXPECT_TRUE(CreateFileExclusive(disk.Path("LOCK.DAX"), "K\r\n"));
  EXPECT_FALSE(CreateFileExclusive(disk.Path("lock.dax"), "K\r\n"));
  EXPECT_EQ(ReadFile(disk.Path("LOCK.DAX")), "K\r\n");
  fs::remove(disk.Path("LOCK.DAX"));
  AppendToFile(disk.Path("NEWS.TXT"), "one\r\n");
  AppendToFile(disk.Path("NEWS.TXT"), "two\r\n");
  EXPECT_EQ(ReadFile(disk.Path("NEWS.TXT")), "one\r\ntwo\r\n");
  ReplaceFile(disk.Path("NEWS.TXT"), "three\r\n");
  EXPECT_EQ(ReadFile(disk.Path("NEWS.TXT")), "three\r\n");
  fs::remove(disk.Path("NEWS.TXT"));

  // The program is copied in: exFAT holds no symbolic links.
  fs::copy_file(KVARN_BINARY, disk.Path("kvarn"));
  WriteFile(disk.Path("PLAYER.DAT"), Players());
  WriteFile(disk.Path("INFO.0"), kLocalNode);
  WriteFile(disk.Path("3RDPARTY.DAT"), kComment);
  {
    PtyProgram run(disk.Path("kvarn"), {"INSTALL"}, {.dir = disk.Path()});
    ASSERT_TRUE(run.WaitForText("has been installed into the game!")) << run.Screen().Text();
    ASSERT_EQ(run.WaitForExit(), 0);
  }
  EXPECT_EQ(ReadFile(disk.Path("3RDPARTY.DAT")), kComment + disk.Path("kvarn") + " *\r\n" + kMenu);
  // The list was replaced under "3rdparty.dat": the entry keeps the host's spelling, which
  // a copy of the directory on a disk that minds case needs.
  EXPECT_TRUE(HasName(disk.Path(), "3RDPARTY.DAT")) << Listing(disk.Path());
  EXPECT_EQ(ReadFile(disk.Path("KVARN.DTE")).size(), 2000u);
  EXPECT_NE(ReadFile(disk.Path("LogNow.TXT")).find("estrovan"), std::string::npos);
  EXPECT_FALSE(fs::exists(disk.Path("DEBUG.MUL"))) << ReadFile(disk.Path("DEBUG.MUL"));
  EXPECT_EQ(LeftBehind(disk.Path()), std::vector<std::string>{});
  {
    // Slinking away still records the day.
    PtyProgram run(disk.Path("kvarn"), {"LOCAL"}, {.dir = disk.Path()});
    ASSERT_TRUE(run.WaitForText("Which way, Rowan?", kStep)) << run.Screen().Text();
    run.Type("t");
    ASSERT_EQ(run.WaitForExit(kStep), 0) << run.Screen().Text();
  }
  EXPECT_EQ(ReadFile(disk.Path("KVARN.DTE")).substr(12, 4), Le32(TodayDayNumber()));
  EXPECT_FALSE(fs::exists(disk.Path("DEBUG.MUL"))) << ReadFile(disk.Path("DEBUG.MUL"));
  EXPECT_EQ(LeftBehind(disk.Path()), std::vector<std::string>{});
  {
    PtyProgram run(disk.Path("kvarn"), {"UNINSTALL"}, {.dir = disk.Path()});
    ASSERT_TRUE(run.WaitForText("Are you sure")) << run.Screen().Text();
    run.Type("y");
    ASSERT_TRUE(run.WaitForText("Erase KESTROVAN files? (Y/N)?")) << run.Screen().Text();
    run.Type("Y\r");
    ASSERT_EQ(run.WaitForExit(), 0) << run.Screen().Text();
  }
  EXPECT_EQ(ReadFile(disk.Path("3RDPARTY.DAT")), kComment);
  EXPECT_TRUE(HasName(disk.Path(), "3RDPARTY.DAT")) << Listing(disk.Path());
  EXPECT_FALSE(fs::exists(disk.Path("KVARN.DTE")));
  EXPECT_FALSE(fs::exists(disk.Path("kvarn")));
  EXPECT_EQ(LeftBehind(disk.Path()), std::vector<std::string>{});
}

// Locks where links are refused: a lock is taken by an exclusive open and written after, so
// another node's lock can be seen empty for a moment.
// On a disk that ignores case, a whole-file replace under another spelling finds the list's
// own entry, never a longer name that starts with the same letters (listed first here).
TEST(Exfat, AReplaceFindsTheFilesOwnEntryNotALongerName) {
  ExfatMount disk;
  if (!disk.Mounted()) GTEST_SKIP() << "exFAT test skipped: " << disk.WhyNot();
  WriteFile(disk.Path("3rdparty.dat"), kComment);
  WriteFile(disk.Path("3RDPARTY.DAT.OLD"), "the sysop's old copy\r\n");
  ASSERT_EQ(Listing(disk.Path()), "3RDPARTY.DAT.OLD 3rdparty.dat ");
  ReplaceFile(disk.Path("3RDPARTY.DAT"), kComment + "NEW.EXE\r\n");
  EXPECT_EQ(ReadFile(disk.Path("3RDPARTY.DAT.OLD")), "the sysop's old copy\r\n");
  EXPECT_EQ(ReadFile(disk.Path("3rdparty.dat")), kComment + "NEW.EXE\r\n");
  EXPECT_TRUE(HasName(disk.Path(), "3rdparty.dat")) << Listing(disk.Path());
}

TEST(Exfat, LocksWithoutLinks) {
  ExfatMount disk;
  if (!disk.Mounted()) GTEST_SKIP() << "exFAT test skipped: " << disk.WhyNot();

  // An exclusive create whose write is cut short (a file-size limit of 2 bytes) takes the
  // name back: no cut lock stays for other nodes to wait out or take for an empty leftover.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      if (!CreateFileExclusive(disk.Path("FIRST.DAT"), "x")) code = 3;  // links refused: learnt
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit two{2, 2};
      ::setrlimit(RLIMIT_FSIZE, &two);
      CreateFileExclusive(disk.Path("KVARN.DTX"), "K bbs1 4711 0123456789abcdef\r\n", false);
      code = 4;  // the write did not fail
    } catch (const RuntimeFailure&) {
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(disk.Path("KVARN.DTX")));
  fs::remove(disk.Path("FIRST.DAT"));

  // Another node's lock, just made and not yet written, is held: the visit waits for it and
  // leaves it alone, then goes on once that node lets it go.
  PutVisitWorld(disk.Path());
  WriteFile(disk.Path("KVARN.DTX"), "");
  {
    PtyProgram run(disk.Path("kvarn"), {"LOCAL"}, {.dir = disk.Path()});
    ASSERT_TRUE(run.WaitForText("Waiting for file access...", 4.0)) << run.Screen().Text();
    ASSERT_TRUE(fs::exists(disk.Path("KVARN.DTX")));
    EXPECT_EQ(fs::file_size(disk.Path("KVARN.DTX")), 0u);
    WriteFile(disk.Path("KVARN.DTX"), "K\r\n");  // the other node writes its line
    run.Pump(1.5);
    EXPECT_EQ(ReadFile(disk.Path("KVARN.DTX")), "K\r\n");
    fs::remove(disk.Path("KVARN.DTX"));  // and lets it go
    ASSERT_TRUE(run.WaitForText("Which way, Rowan?", kStep)) << run.Screen().Text();
    run.Type("t");
    ASSERT_EQ(run.WaitForExit(kStep), 0) << run.Screen().Text();
  }
  EXPECT_EQ(ReadFile(disk.Path("KVARN.DTE")).substr(12, 4), Le32(TodayDayNumber()));
  EXPECT_FALSE(fs::exists(disk.Path("DEBUG.MUL"))) << ReadFile(disk.Path("DEBUG.MUL"));
  EXPECT_EQ(LeftBehind(disk.Path()), std::vector<std::string>{});
}

// A tmpfs of its own, unmounted at the end.
class SmallTmpfs {
 public:
  SmallTmpfs() {
    char pattern[] = "/tmp/kvarn-tmpfs-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    if (::geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
    } else if (!Shell("mount -t tmpfs -o size=512k,mode=0755 tmpfs " + path_)) {
      why_ = "mount -t tmpfs failed";
    } else {
      mounted_ = true;
    }
  }
  ~SmallTmpfs() {
    if (mounted_) Unmount(path_);
    RemoveUnlessMounted(path_, path_);
  }
  bool Mounted() const { return mounted_; }
  const std::string& WhyNot() const { return why_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

  // Fills the filesystem with one file until nothing more fits, then gives back exactly
  // the given number of pages.
  void Fill(int pagesLeft) {
    const long page = ::sysconf(_SC_PAGESIZE);
    int fd = ::open(Path("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(static_cast<size_t>(page), 'f');
    off_t size = 0;
    for (;;) {
      ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += n;
    }
    size -= size % page;
    ASSERT_EQ(::ftruncate(fd, size - pagesLeft * page), 0);
    ::close(fd);
  }
  void Free() { fs::remove(Path("filler")); }

 private:
  std::string path_, why_;
  bool mounted_ = false;
};

// The end of a long file, for a failure message.
std::string Tail(const std::string& text) {
  return text.size() > 120 ? "..." + text.substr(text.size() - 120) : text;
}

// Whole CR LF lines of text filling a page but for the last `room` bytes.
std::string LinesUpToPageEnd(const std::string& line, size_t room) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::string text;
  while (text.size() + line.size() + room + 2 <= page) text += line;
  text += std::string(page - room - text.size() - 2, '.') + "\r\n";
  return text;
}

TEST(FullDisk, AppendsCutShortLeaveWholeLinesAndPayOnlyWithTheRecord) {
  SmallTmpfs disk;
  if (!disk.Mounted()) GTEST_SKIP() << "full-disk test skipped: " << disk.WhyNot();
  HostDir elsewhere;  // the sysop's shared module list lives on another disk
  const std::string news = LinesUpToPageEnd("  `0Old `2news\r\n", 10);
  fs::create_symlink(KVARN_BINARY, disk.Path("kvarn"));
  WriteFile(disk.Path("PLAYER.DAT"), Players());
  WriteFile(disk.Path("INFO.0"), kLocalNode);
  WriteFile(disk.Path("LogNow.TXT"), news);
  elsewhere.Write("3RDPARTY.DAT", kComment);
  fs::create_symlink(elsewhere.Path("3RDPARTY.DAT"), disk.Path("3RDPARTY.DAT"));

  // INSTALL's news entry finds 10 bytes of room: the lock takes the last free page.
  disk.Fill(1);
  {
    PtyProgram run(disk.Path("kvarn"), {"INSTALL"}, {.dir = disk.Path()});
    ASSERT_EQ(run.WaitForExit(), 1) << run.Screen().Text();
    // It was the news append that failed (logged, or told on standard error).
    const std::string told = ReadFile(disk.Path("DEBUG.MUL")) + run.Raw();
    EXPECT_NE(told.find("failed appending " + disk.Path("LogNow.TXT")), std::string::npos) << told;
  }
  EXPECT_TRUE(ReadFile(disk.Path("LogNow.TXT")) == news) << Tail(ReadFile(disk.Path("LogNow.TXT")));
  // The install is taken back whole: INSTALL run again does the whole job.
  EXPECT_EQ(elsewhere.Read("3RDPARTY.DAT"), kComment);
  EXPECT_FALSE(fs::exists(disk.Path("KVARN.DTE")));
  EXPECT_EQ(LeftBehind(disk.Path()), std::vector<std::string>{});
  disk.Free();

  // A visit whose pay finds 10 bytes of room in the player's mail file.
  WriteFile(disk.Path("KVARN.DTE"), NobodyPlayedToday());
  WriteFile(disk.Path("MAIL1.DAT"), "a letter\r\n");
  WriteFile(disk.Path("LogNow.TXT"), "  `0Old `2news\r\n");  // room for the day's news, if drawn
  const std::string mail = LinesUpToPageEnd("an older letter\r\n", 10);
  WriteFile(disk.Path("MAIL3.DAT"), mail);
  ::unlink(disk.Path("DEBUG.MUL").c_str());
  // The day's end holds the mail file's lock and the daily-play file's together: a page each.
  disk.Fill(2);
  {
    PtyProgram run(disk.Path("kvarn"), {"LOCAL"}, {.dir = disk.Path()});
    PlayHome(run);
    ASSERT_EQ(run.WaitForExit(kStep), 0) << run.Screen().Text();
    const std::string told = ReadFile(disk.Path("DEBUG.MUL")) + run.Raw();
    EXPECT_NE(told.find("failed appending " + disk.Path("MAIL3.DAT")), std::string::npos) << told;
  }
  EXPECT_TRUE(ReadFile(disk.Path("MAIL3.DAT")) == mail)
      << Tail(ReadFile(disk.Path("MAIL3.DAT")));         // not paid...
  EXPECT_EQ(ReadFile(disk.Path("KVARN.DTE")), NobodyPlayedToday());  // ...and no day recorded
  EXPECT_EQ(LeftBehind(disk.Path()), std::vector<std::string>{});
  const std::string after = ReadFile(disk.Path("LogNow.TXT"));
  EXPECT_TRUE(after.starts_with("  `0Old `2news\r\n") && after.ends_with("\r\n")) << after;

  // Room again: the next visit pays once, right after the last whole line.
  disk.Free();
  {
    PtyProgram run(disk.Path("kvarn"), {"LOCAL"}, {.dir = disk.Path()});
    PlayHome(run);
    ASSERT_EQ(run.WaitForExit(kStep), 0) << run.Screen().Text();
  }
  const std::string paid = ReadFile(disk.Path("MAIL3.DAT"));
  ASSERT_TRUE(paid.starts_with(mail + "You seem to have a nice days pay....\r\n`G")) << Tail(paid);
  EXPECT_TRUE(paid.ends_with("\r\n"));
  EXPECT_EQ(ReadFile(disk.Path("KVARN.DTE")).substr(12, 4), Le32(TodayDayNumber()));
  EXPECT_EQ(LeftBehind(disk.Path()), std::vector<std::string>{});
}

// Replaced in place (a second hard link) on a full disk: the old list is put back whole, on
// both names. The new list needs a page the disk no longer has.
TEST(FullDisk, AListRewriteThatFailsInPlacePutsTheOldListBack) {
  SmallTmpfs disk;
  if (!disk.Mounted()) GTEST_SKIP() << "full-disk test skipped: " << disk.WhyNot();
  std::string list = kComment;
  for (int i = 0; list.size() < 4000; i++)
    list += "/bbs/door" + std::to_string(i) + " *\r\n`0Door " + std::to_string(i) + "\r\n";
  list += ";" + std::string(4090 - list.size() - 3, '-') + "\r\n";  // the entry needs a new page
  WriteFile(disk.Path("3RDPARTY.DAT"), list);
  ASSERT_EQ(::link(disk.Path("3RDPARTY.DAT").c_str(), disk.Path("OTHER.DAT").c_str()), 0);
  disk.Fill(0);
  EXPECT_THROW(ReplaceFile(disk.Path("3rdparty.dat"), list + "/bbs/kvarn *\r\n" + kMenu),
               RuntimeFailure);
  EXPECT_TRUE(ReadFile(disk.Path("3RDPARTY.DAT")) == list)
      << Tail(ReadFile(disk.Path("3RDPARTY.DAT")));
  EXPECT_TRUE(ReadFile(disk.Path("OTHER.DAT")) == list);
  EXPECT_EQ(LeftBehind(disk.Path()), std::vector<std::string>{});
}

// A DEBUG.MUL line that the disk cuts short is taken back and told on standard error: the
// reason the run ended is not lost in a torn line.
TEST(FullDisk, ALogLineCutShortIsTakenBackAndToldOnStandardError) {
  SmallTmpfs disk;
  if (!disk.Mounted()) GTEST_SKIP() << "full-disk test skipped: " << disk.WhyNot();
  fs::create_symlink(KVARN_BINARY, disk.Path("kvarn"));
  const std::string log = LinesUpToPageEnd("an older failure\r\n", 10);
  WriteFile(disk.Path("DEBUG.MUL"), log);
  disk.Fill(0);
  // No INFO.7: the run ends through the failure path with a line naming it.
  PtyProgram run(disk.Path("kvarn"), {"7"}, {.dir = disk.Path()});
  ASSERT_EQ(run.WaitForExit(), 0) << run.Screen().Text();
  EXPECT_TRUE(ReadFile(disk.Path("DEBUG.MUL")) == log) << Tail(ReadFile(disk.Path("DEBUG.MUL")));
  EXPECT_NE(run.Raw().find("INFO.7"), std::string::npos) << run.Raw();
}

// On exFAT a new file cannot be linked into place. Another node's delivery count takes an
// empty mail file for a leftover and deletes it; the day's end must never show one. The
// module is held for a second and a half inside every open of the new mail file (strace
// delays it), and the other node's existence test runs whenever the file is seen empty.
TEST(Exfat, ANewMailFileIsNeverSeenEmptyWhileTheDaysEndWritesIt) {
  ExfatMount disk;
  if (!disk.Mounted()) GTEST_SKIP() << "exFAT test skipped: " << disk.WhyNot();
  if (!Shell("command -v strace")) GTEST_SKIP() << "strace is missing (package strace)";
  PutVisitWorld(disk.Path());
  // Two messages to deliver; Rowan has no mail file yet.
  WriteFile(disk.Path("MAIL1.DAT"), "a letter\r\n");
  WriteFile(disk.Path("MAIL2.DAT"), "a letter\r\n");
  const std::string mail = disk.Path("MAIL3.DAT");
  PtyProgram run("/usr/bin/strace",
                 {"-qq", "-f", "-o", "/dev/null", "-P", mail, "-e", "trace=openat,open,creat", "-e",
                  "inject=openat,open,creat:delay_exit=1500000", disk.Path("kvarn"), "LOCAL"},
                 // The leak checker of a sanitizer build cannot run under ptrace.
                 {.dir = disk.Path(), .env = {"ASAN_OPTIONS=detect_leaks=0"}});
  PlayHome(run);
  int deleted = 0;
  const double start = Now();
  while (!run.Exited() && Now() - start < 3 * kStep) {
    run.Pump(0.005);
    struct stat info;
    if (::stat(mail.c_str(), &info) == 0 && info.st_size == 0 && FileExists(mail) == 0) deleted++;
  }
  ASSERT_EQ(run.WaitForExit(kStep), 0) << run.Screen().Text();
  EXPECT_EQ(deleted, 0);
  EXPECT_TRUE(ReadFile(mail).starts_with("You seem to have a nice days pay....\r\n`G"))
      << ReadFile(mail);
  EXPECT_EQ(ReadFile(disk.Path("KVARN.DTE")).substr(12, 4), Le32(TodayDayNumber()));
  EXPECT_EQ(LeftBehind(disk.Path()), std::vector<std::string>{});
}


// A FIFO or a directory where a host file belongs: the run ends at once, says why, and
// leaves no lock behind.
TEST(HostFileKinds, AFifoOrDirectoryInAHostFilesPlaceEndsTheRunAtOnce) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
  } cases[] = {
      {"KVARN.DTE", {"LOCAL"}},    {"PLAYER.DAT", {"LOCAL"}}, {"KVARN.INI", {"LOCAL"}},
      {"LogNow.TXT", {"INSTALL"}}, {"DEBUG.MUL", {"LOCAL"}},
  };
  for (const auto& c : cases) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(c.file + (fifo ? " as a FIFO" : " as a directory"));
      HostDir host;
      host.Link("kvarn", KVARN_BINARY);
      host.Write("PLAYER.DAT", Players());
      host.Write("INFO.0", kLocalNode);
      host.Write("KVARN.DTE", std::string(32, '\0'));
      host.Write("KVARN.INI", "BBSName = Hollow Oak BBS\n");
      host.Write("3RDPARTY.DAT", kComment);
      // The log needs a failure to tell: the player file is missing.
      if (c.file == "DEBUG.MUL") fs::remove(host.Path("PLAYER.DAT"));
      fs::remove(host.Path(c.file));
      if (fifo) {
        ASSERT_EQ(::mkfifo(host.Path(c.file).c_str(), 0644), 0);
      } else {
        fs::create_directory(host.Path(c.file));
      }
      // "At once" is well under what the faults take: an open of a FIFO that waits for a
      // writer never ends, a lock left behind is waited for 36 s. The INSTALL case syncs
      // several files, which a loaded machine can take seconds over.
      constexpr double kAtOnce = 10.0;
      const double start = Now();
      PtyProgram run(host.Path("kvarn"), c.args, {.dir = host.Path()});
      // A visit's ending is 0; a failed INSTALL is 1.
      ASSERT_EQ(run.WaitForExit(kAtOnce), c.args[0] == "INSTALL" ? 1 : 0) << run.Screen().Text();
      EXPECT_LT(Now() - start, kAtOnce);
      if (c.file == "DEBUG.MUL") {
        // Told on standard error instead, naming what failed.
        EXPECT_NE(run.Raw().find("PLAYER.DAT"), std::string::npos) << run.Raw();
      } else {
        const std::string log = host.Read("DEBUG.MUL");
        EXPECT_NE(log.find(host.Path(c.file)), std::string::npos) << log;
      }
      EXPECT_EQ(LeftBehind(host.Path()), std::vector<std::string>{});
    }
  }
}

// --check names the file system of each local disk the tests can make, as findmnt (which
// reads the same table through another program) names it, and finds that it holds.
TEST(CheckOnLocalDisks, NamesEachFileSystem) {
  auto expectNamed = [](const std::string& dir, const std::string& name) {
    SCOPED_TRACE(dir);
    const Captured mount = RunCaptured("findmnt -n -o FSTYPE,SOURCE,TARGET -T " + Quoted(dir));
    ASSERT_EQ(mount.Status, 0) << mount.Err;
    std::istringstream fields(mount.Out);
    std::string type, source, target;
    fields >> type >> source >> target;
    ASSERT_EQ(type.substr(0, name.size()), name.substr(0, type.size()));
    const Captured check = RunCaptured(Quoted(KVARN_BINARY) + " --check " + Quoted(dir));
    EXPECT_NE(check.Out.find("ok       file system " + name + ", " + source + " on " + target +
                             ": a file system of this machine's own"),
              std::string::npos)
        << check.Out;
    EXPECT_NE(check.Out.find("ok       on this machine alone, " + dir +
                             "'s file system refuses "
                             "a second exclusive create of a name"),
              std::string::npos)
        << check.Out;
    EXPECT_EQ(Listing(dir), "") << "the trial's names were left";
  };
  char pattern[] = "/tmp/kvarn-check-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const Captured tmp = RunCaptured("findmnt -n -o FSTYPE -T /tmp");
  std::string tmpType = tmp.Out.substr(0, tmp.Out.find_first_of(" \n"));
  expectNamed(pattern, tmpType);
  fs::remove_all(pattern);

  SmallTmpfs tmpfs;
  if (tmpfs.Mounted()) {
    expectNamed(tmpfs.Path(), "tmpfs");
    // Full: the trial's first name is made but cannot be written, and is not left there.
    tmpfs.Fill(0);
    const Captured full = RunCaptured(Quoted(KVARN_BINARY) + " --check " + Quoted(tmpfs.Path()));
    EXPECT_NE(full.Out.find("PROBLEM  a new file could not be made in " + tmpfs.Path() +
                            ": a write failed: No space left on device"),
              std::string::npos)
        << full.Out;
    EXPECT_EQ(Listing(tmpfs.Path()), "filler ");
  } else {
    std::printf("no tmpfs: %s\n", tmpfs.WhyNot().c_str());
  }
  ExfatMount exfat;
  if (exfat.Mounted()) {
    // The FUSE client of a disk: the mount names no client, the process serving it does.
    expectNamed(exfat.Path(), "fuseblk (mount.exfat-fuse)");
  } else {
    std::printf("no exFAT image: %s\n", exfat.WhyNot().c_str());
  }
}

}  // namespace
}  // namespace kvarn::harness
