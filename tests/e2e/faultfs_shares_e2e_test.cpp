// The real program on a share whose client behaves as network shares do (faultfs): appends
// that another machine's land before, append mode refused, writes refused at the close,
// handles forgotten, passing I/O errors, no hard links, and reads under a lock that must
// see what another machine wrote just before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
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
#include <thread>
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
    const char* reason;
  } cases[] = {
      {"cut short at 20 bytes", {"--refuse-append"}, 20, "File too large"},
      {"written nowhere",
       {"--refuse-append", "--lose-writes=MAIL3.DAT"},
       RLIM_INFINITY,
       "Input/output error"},
      {"written, not to be read back",
       {"--refuse-append", "--refuse-reads=MAIL3.DAT"},
       RLIM_INFINITY,
       "Input/output error"},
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
    std::string failure;
    try {
      AppendToFile(share.Path("MAIL3.DAT"), "You seem to have...\r\n`G850\r\n");
    } catch (const RuntimeFailure& f) {
      failure = f.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(failure, "failed appending " + share.Path("MAIL3.DAT") + ": " + c.reason);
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
// does, whose bricks take direct reads in whole blocks only): another machine rewrites the
// files in place, and every read a decision rests on sees the server's bytes at once, also
// where O_DIRECT is refused.
TEST(Shares, ReadsUnderALockSeeWhatAnotherMachineWroteJustBefore) {
  for (const auto& options : std::vector<std::vector<std::string>>{
           {"--keep-cache", "--direct-blocks"}, {"--keep-cache", "--refuse-direct"}}) {
    SCOPED_TRACE(options.back());
    FaultMount share(options);
    if (!share.Mounted()) GTEST_SKIP() << "share test skipped: " << share.WhyNot();
    auto otherMachine = [&](const std::string& name, int64_t offset, const std::string& bytes) {
      std::fstream f(share.Disk(name), std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(offset);
      f << bytes;
    };
    // A read on the local disk first, in a directory whose name is as long as the mount's:
    // each directory keeps its own way of reading.
    const std::string local = share.Path().substr(0, share.Path().size() - 3) + "lcl";
    fs::create_directory(local);
    WriteFile(local + "/KVARN.DTE", "AAAA");
    ASSERT_EQ(ReadRecord(local + "/KVARN.DTE", 0, 4), "AAAA");
    // The records are read once here, so this mount holds them, then rewritten.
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

// A share that says it stored the pay but holds NUL bytes in its place (append mode refused,
// so the pay goes where the file ends and is read back): the comparison finds it, the run
// ends with "failed appending", and the day's record is put back, so the player can be paid
// on a later visit. The mail file keeps what it held.
TEST(Shares, AnAppendReadBackAsOtherBytesFailsAndPutsTheDayBack) {
  FaultMount share({"--refuse-append", "--zero-writes=MAIL3.DAT", "--outage-spares=kvarn"});
  if (!share.Mounted()) GTEST_SKIP() << "share test skipped: " << share.WhyNot();
  PutVisitWorld(share.Disk());
  WriteFile(share.Disk("MAIL1.DAT"), "a letter\r\n");
  WriteFile(share.Disk("MAIL3.DAT"), "a letter\r\n");
  {
    PtyProgram run(share.Path("kvarn"), {"LOCAL"}, {.dir = share.Path()});
    PlayHome(run);
    ASSERT_EQ(run.WaitForExit(3 * kStep), 0) << run.Screen().Text();
  }
  EXPECT_NE(ReadFile(share.Disk("DEBUG.MUL")).find("failed appending " + share.Path("MAIL3.DAT")),
            std::string::npos)
      << ReadFile(share.Disk("DEBUG.MUL"));
  EXPECT_EQ(ReadFile(share.Disk("MAIL3.DAT")), "a letter\r\n");
  EXPECT_EQ(ReadFile(share.Disk("KVARN.DTE")), NobodyPlayedToday());
  EXPECT_EQ(LeftBehind(share.Disk()), std::vector<std::string>{});
}

// A release whose delete meets a server's passing stumble (EIO) tries again and the lock
// goes; one that keeps failing gives up after a few seconds, saying why.
TEST(Shares, AReleaseMeetingAPassingIoErrorIsTriedAgain) {
  for (const long failures : {5L, 1000000L}) {
    SCOPED_TRACE(failures);
    FaultMount share({"--fail-unlinks=" + std::to_string(failures)});
    if (!share.Mounted()) GTEST_SKIP() << "share test skipped: " << share.WhyNot();
    LockSharedFile(share.Path("PLAYER.DAT"));
    ASSERT_TRUE(fs::exists(share.Disk("PLAYER.DAX")));
    std::string failure;
    try {
      UnlockSharedFile(share.Path("PLAYER.DAT"));
    } catch (const RuntimeFailure& f) {
      failure = f.what();
    }
    if (failures == 5) {
      EXPECT_EQ(failure, "");
      EXPECT_FALSE(fs::exists(share.Disk("PLAYER.DAX")));
    } else {
      EXPECT_EQ(failure, "cannot delete " + share.Path("PLAYER.DAX") + ": Input/output error");
      ::unlink(share.Disk("PLAYER.DAX").c_str());
    }
  }
}

// A share that stays out after it refused append mode: the wait for it keeps its bound
// (the install then ends, taken back as far as the share lets it), and a SIGTERM during the
// wait ends the run at once, not at the bound.
TEST(Shares, AnOutageWaitKeepsItsBoundAndHearsSigterm) {
  for (const bool terminated : {true, false}) {
    SCOPED_TRACE(terminated ? "SIGTERM after 3 s" : "no signal");
    FaultMount share({"--refuse-append", "--outage=600", "--outage-spares=kvarn"});
    if (!share.Mounted()) GTEST_SKIP() << "share test skipped: " << share.WhyNot();
    fs::copy_file(KVARN_BINARY, share.Disk("kvarn"));
    WriteFile(share.Disk("3RDPARTY.DAT"), kComment);
    WriteFile(share.Disk("LogNow.TXT"), "  `0Old `2news\r\n");  // appended to: refused
    PtyProgram run(share.Path("kvarn"), {"INSTALL"}, {.dir = share.Path()});
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    if (terminated) {
      run.Pump(3);
      run.Signal(SIGTERM);
      EXPECT_GE(run.WaitForExit(kStep), 0) << run.Screen().Text();
      // The ending's release of the news lock still tries its few seconds in the outage.
      EXPECT_LT(seconds(), 3 + 3.5 + 1);
    } else {
      EXPECT_EQ(run.WaitForExit(6 * kStep), 1) << run.Screen().Text();  // not installed
      EXPECT_GT(seconds(), 12.0);  // the outage was waited for, up to its bound
    }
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


// A take-over on a share moves only the stale lock it was told of. Another machine may have
// taken that lock away and made a new one a moment ago, while this machine's client still
// leads the name to the old file: the new lock is never moved from its name (a move and
// put-back would bring it back after its owner had let it go, and let a third node in
// meanwhile). The server's disk is watched for every move or deletion of the name.
TEST(Shares, ATakeOverMovesOnlyTheStaleLockAndNeverANewOne) {
  const std::string stale = "K\r\n", other = "K bbs2 4711 0123456789abcdef\r\n";
  const struct {
    const char* Name;
    bool NewLockAlready;    // the name holds another machine's lock from the start
    bool ReplacedMeanwhile; // another machine replaces the stale lock while the move waits
    TakeAway Expected;
  } cases[] = {
      {"the stale lock stays", false, false, TakeAway::Taken},
      {"another machine's new lock stands there already", true, false, TakeAway::Changed},
      {"another machine takes the stale lock over meanwhile", false, true, TakeAway::Changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FaultMount share({});
    if (!share.Mounted()) GTEST_SKIP() << "share test skipped: " << share.WhyNot();
    WriteFile(share.Disk("PLAYER.DAX"), c.NewLockAlready ? other : stale);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, share.Disk().c_str(), IN_MOVED_FROM | IN_DELETE), 0);
    std::thread otherMachine;
    if (c.ReplacedMeanwhile) {
      otherMachine = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::unlink(share.Disk("PLAYER.DAX").c_str());
        WriteFile(share.Disk("PLAYER.DAX"), other);
      });
    }
    const TakeAway moved = TakeFileAway(share.Path("PLAYER.DAX"), HeadOf(stale));
    if (otherMachine.joinable()) otherMachine.join();
    EXPECT_EQ(static_cast<int>(moved), static_cast<int>(c.Expected));
    // What happened to the name on the server's disk, in order.
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        if (e->len > 0 && std::string(e->name) == "PLAYER.DAX") {
          events.push_back((e->mask & IN_MOVED_FROM) != 0 ? "moved" : "deleted");
        }
        at += sizeof(inotify_event) + e->len;
      }
    }
    ::close(watch);
    if (c.Expected == TakeAway::Taken) {
      EXPECT_EQ(events, std::vector<std::string>{"moved"});
      EXPECT_FALSE(fs::exists(share.Disk("PLAYER.DAX")));
    } else {
      // Only the other machine's own deletion of the stale lock.
      EXPECT_EQ(events, c.ReplacedMeanwhile ? std::vector<std::string>{"deleted"}
                                            : std::vector<std::string>{});
      EXPECT_EQ(ReadFile(share.Disk("PLAYER.DAX")), other);
    }
    // No name of the move's own is left (the other machine's lock stays, as it should).
    EXPECT_EQ(LeftBehind(share.Disk()), c.Expected == TakeAway::Taken
                                            ? std::vector<std::string>{}
                                            : std::vector<std::string>{"PLAYER.DAX"});
  }
}

}  // namespace
}  // namespace kvarn::harness
