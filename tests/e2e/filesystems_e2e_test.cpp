// The real program on the disks a sysop really has: a host directory on an exFAT image
// (no hard links, no symbolic links), on a small tmpfs that fills up, and host files that
// are not regular files at all (a FIFO, a directory).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "platform/files.h"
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

// Names in the directory that a run must not leave: lock files of the module's shared files
// and temporary files.
std::vector<std::string> LeftBehind(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    const bool lock = name.size() > 4 && (name.back() == 'X' || name.back() == 'x') &&
                      name[name.size() - 4] == '.';
    if (lock || name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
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
      FILE* out = ::popen(("losetup -f --show " + base_ + "/image 2>/dev/null").c_str(), "r");
      char device[256] = {};
      if (out != nullptr && std::fgets(device, sizeof device, out) != nullptr) loop_ = device;
      if (out != nullptr) ::pclose(out);
      while (!loop_.empty() && (loop_.back() == '\n' || loop_.back() == ' ')) loop_.pop_back();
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
    if (mounted_) {
      for (int i = 0; i < 50 && !Shell("fusermount -u " + mount_) && !Shell("umount " + mount_);
           i++)
        ::usleep(100000);
    }
    if (!loop_.empty()) Shell("losetup -d " + loop_);
    std::error_code ignored;
    if (!base_.empty()) fs::remove_all(base_, ignored);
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
  fs::copy_file(KVARN_BINARY, disk.Path("kvarn"));
  WriteFile(disk.Path("PLAYER.DAT"), Players());
  WriteFile(disk.Path("INFO.0"), kLocalNode);
  std::string records;
  for (int i = 0; i < 8; i++) records += Le32(34700);
  WriteFile(disk.Path("KVARN.DTE"), records);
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
    if (mounted_) Shell("umount " + path_);
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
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
  while (text.size() + line.size() + room <= page) text += line;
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
    ASSERT_EQ(run.WaitForExit(), 0) << run.Screen().Text();
    // It was the news append that failed (logged, or told on standard error).
    const std::string told = ReadFile(disk.Path("DEBUG.MUL")) + run.Raw();
    EXPECT_NE(told.find("failed appending " + disk.Path("LogNow.TXT")), std::string::npos) << told;
  }
  EXPECT_TRUE(ReadFile(disk.Path("LogNow.TXT")) == news) << Tail(ReadFile(disk.Path("LogNow.TXT")));
  EXPECT_EQ(LeftBehind(disk.Path()), std::vector<std::string>{});
  disk.Free();

  // A visit whose pay finds 10 bytes of room in the player's mail file.
  std::string records;
  for (int i = 0; i < 8; i++) records += Le32(34700);
  WriteFile(disk.Path("KVARN.DTE"), records);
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
  EXPECT_EQ(ReadFile(disk.Path("KVARN.DTE")), records);  // ...and no day recorded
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
      const double start = Now();
      PtyProgram run(host.Path("kvarn"), c.args, {.dir = host.Path()});
      ASSERT_EQ(run.WaitForExit(1.0), 0) << run.Screen().Text();
      EXPECT_LT(Now() - start, 1.0);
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

}  // namespace
}  // namespace kvarn::harness
