// The real program on the disks a sysop really has: a host directory on an exFAT image
// (no hard links, no symbolic links, no case), on a small tmpfs that fills up, on a share
// that refuses append mode or forgets handles (faultfs), and host files that are not
// regular files at all (a FIFO, a directory).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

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

constexpr double kStep = 10.0;  // the longest stretch of pauses between two questions is ~6 s

const std::string kComment = ";Duskmoor 3rd party data file\r\n";
const std::string kMenu = "`0L`2et's `0W`2ander `0T`2he `0F`2orest\r\n";

// Six players; player 3 is Rowan.
std::string Players() {
  std::string all;
  for (int i = 0; i < 6; i++)
    all += i == 3 ? PlayerRecordBytes("Rowan", 2)
                  : PlayerRecordBytes("`%Player" + std::to_string(i), 1);
  return all;
}

const std::string kLocalNode =
    "3\r\n3\r\nx\r\nx\r\n30\r\n`0Rowan\r\nAda\r\nQuill\r\n0\r\n0\r\n0\r\nINTERNAL\r\nx\r\nx\r\n";

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command quietly; true when it succeeded.
bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The daily-play record of eight players, none of whom has played today.
std::string NobodyPlayedToday() {
  std::string records;
  for (int i = 0; i < 8; i++) records += Le32(34700);
  return records;
}

// A host world ready for Rowan's local visit: the program copied in (exFAT holds no
// symbolic links), the players, the node file and the daily-play record.
void PutVisitWorld(const std::string& dir) {
  fs::copy_file(KVARN_BINARY, dir + "/kvarn");
  WriteFile(dir + "/PLAYER.DAT", Players());
  WriteFile(dir + "/INFO.0", kLocalNode);
  WriteFile(dir + "/KVARN.DTE", NobodyPlayedToday());
}

// The names the directory holds, as it spells them.
std::string Listing(const std::string& dir) {
  std::string names;
  for (const auto& e : fs::directory_iterator(dir)) names += e.path().filename().string() + " ";
  return names;
}
bool HasName(const std::string& dir, const std::string& name) {
  return (" " + Listing(dir)).find(" " + name + " ") != std::string::npos;
}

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

// Plays the paying way home: help the courier, deliver, head home.
void PlayHome(PtyProgram& run) {
  const TerminalScreen& screen = run.Screen();
  auto answer = [&](const std::string& text, const std::string& key) {
    ASSERT_TRUE(run.WaitForText(text, kStep)) << text << "\n" << screen.Text();
    run.Type(key);
  };
  answer("Which way, Rowan?", "h");
  answer("Your wish Rowan?", "s");
  answer("<MORE>", " ");
  ASSERT_TRUE(run.WaitForText("messages to deliver...", kStep)) << screen.Text();
  answer("<MORE>", " ");
  answer("Your wish Rowan?", "h");
  ASSERT_TRUE(run.WaitForText("And what happens to horse thieves in this realm?", kStep))
      << screen.Text();
  answer("<MORE>", " ");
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

// faultfs over a directory of its own: the directory stands for the server's disk (and what
// another machine writes there), the mount for this machine's view of the share.
class FaultMount {
 public:
  explicit FaultMount(const std::vector<std::string>& options) {
#ifndef FAULTFS_BINARY
    (void)options;
    why_ = "faultfs was not built (libfuse3-dev is missing)";
#else
    char pattern[] = "/tmp/kvarn-faultfs-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    base_ = pattern;
    fs::create_directory(Disk());
    fs::create_directory(base_ + "/mnt");
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "/dev/fuse is not available";
      return;
    }
    std::vector<std::string> args{FAULTFS_BINARY, Disk(), Path(), "-f", "-s"};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test killed for good (a time-out) takes its file system with it: faultfs unmounts
      // on SIGTERM.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int log = ::open((base_ + "/faultfs.log").c_str(), O_WRONLY | O_CREAT, 0600);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    struct stat outer {
    }, inner{};
    ::stat(base_.c_str(), &outer);
    for (int i = 0; i < 100 && !mounted_; i++) {
      mounted_ = ::stat(Path().c_str(), &inner) == 0 && inner.st_dev != outer.st_dev;
      if (!mounted_) ::usleep(20000);
    }
    if (!mounted_) why_ = "faultfs did not mount: " + ReadFile(base_ + "/faultfs.log");
#endif
  }
  ~FaultMount() {
    if (mounted_) Unmount(Path());
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; i++) ::usleep(20000);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    RemoveUnlessMounted(base_, Path());
  }
  bool Mounted() const { return mounted_; }
  const std::string& WhyNot() const { return why_; }
  std::string Disk() const { return base_ + "/disk"; }
  std::string Disk(const std::string& name) const { return Disk() + "/" + name; }
  std::string Path() const { return base_ + "/mnt"; }
  std::string Path(const std::string& name) const { return Path() + "/" + name; }

 private:
  std::string base_, why_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

// Another machine appends while this one holds a cached size of the file: the append must
// land after the other's, on a share that appends at the server's end (append mode) and on
// one that refuses append mode and fails every call for a while after (smbnetfs).
TEST(Shares, AnAppendFollowsWhatAnotherMachineAppendedJustBefore) {
  const struct {
    const char* kind;
    std::vector<std::string> options;
  } cases[] = {
      {"append mode, the server appends", {}},
      {"append mode refused", {"--refuse-append"}},
      {"append mode refused, then an outage", {"--refuse-append", "--outage=1.5"}},
  };
  const std::string item = "You seem to have a nice days pay....\r\n`G48\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    FaultMount share(c.options);
    if (!share.Mounted()) GTEST_SKIP() << "share test skipped: " << share.WhyNot();
    WriteFile(share.Disk("MAIL3.DAT"), "a letter\r\n");
    ASSERT_EQ(FileSize(share.Path("MAIL3.DAT")), 10);  // this machine looks: the size is cached
    std::ofstream(share.Disk("MAIL3.DAT"), std::ios::binary | std::ios::app)
        << "from the other machine\r\n";
    AppendToFile(share.Path("MAIL3.DAT"), item);
    EXPECT_EQ(ReadFile(share.Disk("MAIL3.DAT")), "a letter\r\nfrom the other machine\r\n" + item);
    // Once more, straight away: a directory that refused append mode is not asked again.
    std::ofstream(share.Disk("MAIL3.DAT"), std::ios::binary | std::ios::app) << "and again\r\n";
    AppendToFile(share.Path("mail3.dat"), item);
    EXPECT_EQ(ReadFile(share.Disk("MAIL3.DAT")),
              "a letter\r\nfrom the other machine\r\n" + item + "and again\r\n" + item);
  }
}

// Where append mode is refused, an append cut short, one the server says it wrote but did
// not (the read-back finds other bytes), or one that cannot be read back, is taken back
// and fails as anywhere else.
TEST(Shares, APositionalAppendThatDoesNotLandWholeIsTakenBack) {
  const struct {
    const char* kind;
    std::vector<std::string> options;
    rlim_t limit;
  } cases[] = {
      {"cut short at 20 bytes", {"--refuse-append"}, 20},
      {"written nowhere", {"--refuse-append", "--lose-writes=MAIL3.DAT"}, RLIM_INFINITY},
      {"written, not to be read back",
       {"--refuse-append", "--refuse-reads=MAIL3.DAT"},
       RLIM_INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    FaultMount share(c.options);
    if (!share.Mounted()) GTEST_SKIP() << "share test skipped: " << share.WhyNot();
    WriteFile(share.Disk("MAIL3.DAT"), "old letter\r\n");
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old;
    limit.rlim_cur = c.limit;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    EXPECT_THROW(AppendToFile(share.Path("MAIL3.DAT"), "You seem to have...\r\n`G850\r\n"),
                 RuntimeFailure);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(ReadFile(share.Disk("MAIL3.DAT")), "old letter\r\n");
  }
}

// A share whose client writes back only at the close, and is refused then: the close is
// where the write fails. An append fails and leaves the file as it was; a log line is
// reported as not written (the run then says it on standard error instead).
TEST(Shares, AWriteRefusedOnlyAtTheCloseIsAFailure) {
  {
    FaultMount share({"--fail-at-close=MAIL3.DAT"});
    if (!share.Mounted()) GTEST_SKIP() << "share test skipped: " << share.WhyNot();
    WriteFile(share.Disk("MAIL3.DAT"), "old letter\r\n");
    EXPECT_THROW(AppendToFile(share.Path("MAIL3.DAT"), "You seem to have...\r\n`G850\r\n"),
                 RuntimeFailure);
    EXPECT_EQ(ReadFile(share.Disk("MAIL3.DAT")), "old letter\r\n");
  }
  {
    FaultMount share({"--fail-at-close=DEBUG.MUL"});
    EXPECT_FALSE(AppendLogLine(share.Path("DEBUG.MUL"), "12-25-2026 10:00:00 a failure\r\n"));
    EXPECT_TRUE(AppendLogLine(share.Path("OTHER.MUL"), "12-25-2026 10:00:00 a failure\r\n"));
    EXPECT_EQ(ReadFile(share.Disk("OTHER.MUL")), "12-25-2026 10:00:00 a failure\r\n");
  }
}

// A file whose every read fails (a share's I/O error after the open): each read service
// ends with "cannot read" naming it, at once.
TEST(Shares, AReadThatFailsEndsTheRunNamingTheFile) {
  FaultMount share({"--fail-reads=PLAYER.DAT"});
  if (!share.Mounted()) GTEST_SKIP() << "share test skipped: " << share.WhyNot();
  WriteFile(share.Disk("PLAYER.DAT"), std::string(236, 'p'));
  const std::string expected = "cannot read " + share.Path("PLAYER.DAT");
  for (const auto& read : std::vector<std::function<void()>>{
           [&] { ReadWholeFile(share.Path("PLAYER.DAT")); },
           [&] { ReadRecord(share.Path("PLAYER.DAT"), 0, 236); },
           [&] { ReadWholeFileBounded(share.Path("PLAYER.DAT"), 1024); },
       }) {
    try {
      read();
      ADD_FAILURE() << "a failing read was taken for the file";
    } catch (const RuntimeFailure& failure) {
      EXPECT_EQ(std::string(failure.what()).rfind(expected, 0), 0u) << failure.what();
    }
  }
}

// A client that keeps what it read in its page cache across opens (as a GlusterFS client
// does): another machine rewrites the files in place or makes them longer, and every read
// a decision rests on sees the server's bytes at once, also where O_DIRECT is refused.
TEST(Shares, ReadsUnderALockSeeWhatAnotherMachineWroteJustBefore) {
  for (const auto& options : std::vector<std::vector<std::string>>{
           {"--keep-cache"}, {"--keep-cache", "--refuse-direct"}}) {
    SCOPED_TRACE(options.back());
    FaultMount share(options);
    if (!share.Mounted()) GTEST_SKIP() << "share test skipped: " << share.WhyNot();
    auto otherMachine = [&](const std::string& name, int64_t offset, const std::string& bytes) {
      std::fstream f(share.Disk(name), std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(offset);
      f << bytes;
    };
    // The records are read once here, so this mount holds them, then rewritten or added to.
    WriteFile(share.Disk("KVARN.DTE"), "AAAABBBBCCCC");
    WriteFile(share.Disk("3RDPARTY.DAT"), kComment + "OLD.EXE\r\n");
    WriteFile(share.Disk("KVARN.DTX"), "K bbs2 1 0123456789abcdef\r\n");
    WriteFile(share.Disk("MAIL3.DAT"), "");
    ASSERT_EQ(ReadRecord(share.Path("KVARN.DTE"), 4, 4), "BBBB");
    ASSERT_EQ(ReadWholeFileBounded(share.Path("3RDPARTY.DAT"), 1024), kComment + "OLD.EXE\r\n");
    FileHead lock;
    ASSERT_TRUE(ReadFileHead(share.Path("KVARN.DTX"), 256, lock));
    ASSERT_EQ(FileSize(share.Path("MAIL3.DAT")), 0);

    otherMachine("KVARN.DTE", 4, "TTTT");
    otherMachine("3RDPARTY.DAT", static_cast<int64_t>(kComment.size()), "NEW");
    otherMachine("KVARN.DTX", 7, "2");
    otherMachine("MAIL3.DAT", 0, "a letter\r\n");

    EXPECT_EQ(ReadRecord(share.Path("KVARN.DTE"), 4, 4), "TTTT");
    EXPECT_EQ(ReadWholeFileBounded(share.Path("3RDPARTY.DAT"), 1024), kComment + "NEW.EXE\r\n");
    ASSERT_TRUE(ReadFileHead(share.Path("KVARN.DTX"), 256, lock));
    EXPECT_EQ(lock, HeadOf("K bbs2 2 0123456789abcdef\r\n"));
    // A mail file this machine last saw empty has another's letter now: it is no leftover.
    EXPECT_EQ(FileExists(share.Path("MAIL3.DAT")), -1);
    EXPECT_EQ(ReadFile(share.Disk("MAIL3.DAT")), "a letter\r\n");
  }
}

// Where links are refused, a new file is renamed into place whole and only once: without
// replacing where the rename can refuse to (else after a look that the name is free), and
// a rename that fails leaves neither the file nor its temporary behind.
TEST(Shares, ANewFileTakesItsNameWholeWhereLinksAreRefused) {
  const struct {
    const char* kind;
    std::vector<std::string> options;
    bool renames;
  } cases[] = {
      {"renames that refuse to replace", {"--no-links"}, true},
      {"plain renames only", {"--no-links", "--no-noreplace"}, true},
      {"renames fail", {"--no-links", "--no-noreplace", "--fail-renames"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    FaultMount share(c.options);
    if (!share.Mounted()) GTEST_SKIP() << "share test skipped: " << share.WhyNot();
    if (c.renames) {
      AppendToFile(share.Path("MAIL5.DAT"), "You seem to have...\r\n`G12\r\n");
      AppendToFile(share.Path("MAIL5.DAT"), "more\r\n");
      EXPECT_EQ(ReadFile(share.Disk("MAIL5.DAT")), "You seem to have...\r\n`G12\r\nmore\r\n");
      WriteRecord(share.Path("KVARN.DTE"), 8, "abcd");
      EXPECT_EQ(ReadFile(share.Disk("KVARN.DTE")), std::string(8, '\0') + "abcd");
    } else {
      EXPECT_THROW(AppendToFile(share.Path("MAIL5.DAT"), "You seem to have...\r\n`G12\r\n"),
                   RuntimeFailure);
      EXPECT_FALSE(fs::exists(share.Disk("MAIL5.DAT")));
    }
    EXPECT_EQ(LeftBehind(share.Disk()), std::vector<std::string>{});
  }
}

// A handle the server has forgotten (ESTALE) is looked up by name again, a few times; a
// share that never stops answering so ends the run, naming the file.
TEST(Shares, AForgottenHandleIsOpenedByNameAgain) {
  {
    FaultMount share({"--stale-opens=6"});
    if (!share.Mounted()) GTEST_SKIP() << "share test skipped: " << share.WhyNot();
    WriteFile(share.Disk("LogNow.TXT"), "old news\r\n");
    EXPECT_EQ(ReadWholeFile(share.Path("LogNow.TXT")), "old news\r\n");
    AppendToFile(share.Path("LogNow.TXT"), "news\r\n");
    EXPECT_EQ(ReadFile(share.Disk("LogNow.TXT")), "old news\r\nnews\r\n");
  }
  {
    FaultMount share({"--stale-opens=1000000"});
    WriteFile(share.Disk("LogNow.TXT"), "old news\r\n");
    try {
      ReadWholeFile(share.Path("LogNow.TXT"));
      ADD_FAILURE() << "a handle that stays stale was read";
    } catch (const RuntimeFailure& failure) {
      EXPECT_NE(std::string(failure.what()).find(share.Path("LogNow.TXT")), std::string::npos)
          << failure.what();
    }
  }
}

// INSTALL on a share that refuses append mode and then fails every call for three seconds
// (what smbnetfs does): the news and bar lines are appended, the entry stays, KVARN.DTE is
// made, and no lock is left behind. Where the append cannot be made at all, the install is
// taken back whole, the reason is logged, and no lock is left either.
TEST(Shares, InstallOnAShareThatRefusesAppendMode) {
  const std::string list = ";Duskmoor 3rd party data file\r\nC:\\OTHER\\DOOR.EXE *\r\n`0Other\r\n";
  const std::string news = "  `0Old `2news\r\n", bar = "  `%Barkeep:\r\n";
  for (const bool newsFails : {false, true}) {
    SCOPED_TRACE(newsFails ? "the news cannot be appended" : "the news can be appended");
    // The module runs from the share, as it is installed there; its own pages are spared.
    std::vector<std::string> options{"--refuse-append", "--outage=3", "--outage-spares=kvarn"};
    if (newsFails) options.push_back("--fail-writes=LOGNOW.TXT");
    FaultMount share(options);
    if (!share.Mounted()) GTEST_SKIP() << "share test skipped: " << share.WhyNot();
    fs::copy_file(KVARN_BINARY, share.Disk("kvarn"));
    WriteFile(share.Disk("3RDPARTY.DAT"), list);
    WriteFile(share.Disk("LogNow.TXT"), news);
    WriteFile(share.Disk("DarkBar.TXT"), bar);
    {
      PtyProgram run(share.Path("kvarn"), {"INSTALL"}, {.dir = share.Path()});
      // A failed install says so and exits 1.
      ASSERT_EQ(run.WaitForExit(3 * kStep), newsFails ? 1 : 0) << run.Screen().Text();
      EXPECT_EQ(run.Screen().Text().find("has been installed into the game!") == std::string::npos,
                newsFails)
          << run.Screen().Text();
    }
    if (newsFails) {
      EXPECT_EQ(ReadFile(share.Disk("3RDPARTY.DAT")), list);
      EXPECT_EQ(ReadFile(share.Disk("LogNow.TXT")), news);
      EXPECT_FALSE(fs::exists(share.Disk("KVARN.DTE")));
      EXPECT_NE(
          ReadFile(share.Disk("DEBUG.MUL")).find("failed appending " + share.Path("LogNow.TXT")),
          std::string::npos)
          << ReadFile(share.Disk("DEBUG.MUL"));
    } else {
      EXPECT_EQ(ReadFile(share.Disk("3RDPARTY.DAT")),
                list + share.Path("kvarn") + " *\r\n" + kMenu);
      EXPECT_EQ(ReadFile(share.Disk("LogNow.TXT")),
                news +
                    "  `0Y`2o!\r\n  `0A`2nyone `0S`2een `0T`2he `0K`2estrovan `0A`2round?\r\n"
                    "`.                                `2-`0=`2-`0=`2-`0=`2-\r\n");
      EXPECT_EQ(ReadFile(share.Disk("DarkBar.TXT")),
                bar + "  `%Stable hand:\r\n  `0Any of you seen the kestrovan around?\r\n");
      EXPECT_EQ(ReadFile(share.Disk("KVARN.DTE")).size(), 2000u);
      EXPECT_FALSE(fs::exists(share.Disk("DEBUG.MUL"))) << ReadFile(share.Disk("DEBUG.MUL"));
    }
    EXPECT_EQ(LeftBehind(share.Disk()), std::vector<std::string>{});
  }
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
