// The platform's file services on real files: the list rewrite through links keeping owner
// and mode, temporary names, writes through a dangling link, appends cut short by a full
// file, and the bounded DEBUG.MUL line with its fall-back to standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "door/output.h"
#include "door/state.h"
#include "fake/fixture.h"
#include "hostfiles/programdir.h"
#include "install/install.h"
#include "platform/files.h"
#include "platform/files/bounded.h"
#include "platform/linux/signals.h"

namespace kvarn::testing {
namespace {

namespace fs = std::filesystem;

class FileServicesTest : public FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    ASSERT_EQ(getcwd(oldCwd_, sizeof oldCwd_), oldCwd_);
    ASSERT_EQ(chdir(dir.c_str()), 0);  // DEBUG.MUL goes to the working directory
  }
  void TearDown() override {
    ASSERT_EQ(chdir(oldCwd_), 0);
    FakePlatformTest::TearDown();
  }

  // Names of the temporary files anywhere under the host directory.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".tmp")) names.push_back(e.path().string());
    }
    return names;
  }

  struct stat Stat(const std::string& name) const {
    struct stat info {};
    EXPECT_EQ(::stat(Path(name).c_str(), &info), 0) << name;
    return info;
  }

 private:
  char oldCwd_[4096];
};

TEST_F(FileServicesTest, ListRewriteKeepsLinksOwnerAndMode) {
  const bool root = ::geteuid() == 0;
  {
    SCOPED_TRACE("a plain file keeps its owner, group and mode");
    WriteHostFile("plain.dat", "old\r\n");
    ASSERT_EQ(::chmod(Path("plain.dat").c_str(), 0664), 0);  // the BBS group writes it
    if (root) {
      ASSERT_EQ(::chown(Path("plain.dat").c_str(), 1234, 2345), 0);
    }
    ReplaceFile(Path("plain.dat"), "new\r\n");
    EXPECT_EQ(ReadHostFile("plain.dat"), "new\r\n");
    EXPECT_EQ(Stat("plain.dat").st_mode & 07777, 0664u);
    if (root) {
      EXPECT_EQ(Stat("plain.dat").st_uid, 1234u);
      EXPECT_EQ(Stat("plain.dat").st_gid, 2345u);
    }
  }
  {
    SCOPED_TRACE("a chain of relative links stays; the file at its end gets the new list");
    fs::create_directory(Path("shared"));
    WriteHostFile("real.dat", "old list\r\n");
    ASSERT_EQ(::chmod(Path("real.dat").c_str(), 0604), 0);
    fs::create_symlink("../real.dat", Path("shared/list.dat"));
    fs::create_symlink("shared/list.dat", Path("3RDPARTY.DAT"));
    ReplaceFile(Path("3rdparty.dat"), "new list\r\n");  // found case-blind
    EXPECT_EQ(fs::read_symlink(Path("3RDPARTY.DAT")), "shared/list.dat");
    EXPECT_EQ(fs::read_symlink(Path("shared/list.dat")), "../real.dat");
    EXPECT_EQ(ReadHostFile("real.dat"), "new list\r\n");
    EXPECT_EQ(Stat("real.dat").st_mode & 07777, 0604u);
  }
  {
    SCOPED_TRACE("a file of two hard links is rewritten in place: both names see it");
    WriteHostFile("linked.dat", "a much longer old list\r\n");
    fs::create_hard_link(Path("linked.dat"), Path("other.dat"));
    const ino_t inode = Stat("linked.dat").st_ino;
    ReplaceFile(Path("linked.dat"), "short\r\n");
    EXPECT_EQ(ReadHostFile("linked.dat"), "short\r\n");
    EXPECT_EQ(ReadHostFile("other.dat"), "short\r\n");
    EXPECT_EQ(Stat("linked.dat").st_ino, inode);
  }
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

TEST_F(FileServicesTest, LeftoverTemporaryNamesNeverStopARun) {
  // What killed runs of this process id may have left, under the names an earlier scheme
  // numbered from 1.
  std::vector<std::string> planted;
  for (int n = 1; n <= 20; n++) {
    planted.push_back(
        Path(".kvarn-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp"));
    WriteHostFile(planted.back().substr(dir.size() + 1), "left over " + std::to_string(n));
  }
  EXPECT_TRUE(CreateFileExclusive(Path("KVARN.DTX"), "K\r\n"));
  AppendToFile(Path("LogNow.TXT"), "news\r\n");
  WriteRecord(Path("KVARN.DTE"), 4, "abcd");
  WriteHostFile("list.dat", "old\r\n");
  ReplaceFile(Path("list.dat"), "new\r\n");
  EXPECT_EQ(ReadHostFile("KVARN.DTX"), "K\r\n");
  EXPECT_EQ(ReadHostFile("LogNow.TXT"), "news\r\n");
  EXPECT_EQ(ReadHostFile("KVARN.DTE"), std::string(4, '\0') + "abcd");
  EXPECT_EQ(ReadHostFile("list.dat"), "new\r\n");
  // The leftovers are someone else's: untouched, and no new one beside them.
  for (size_t i = 0; i < planted.size(); i++) {
    EXPECT_EQ(ReadHostFile(planted[i].substr(dir.size() + 1)),
              "left over " + std::to_string(i + 1));
  }
  EXPECT_EQ(Temporaries().size(), planted.size());
}

TEST_F(FileServicesTest, DanglingListLinkIsWrittenThroughOrFailsOnce) {
  const std::string question = "may we create one (Y/N)?";
  auto times = [this](const std::string& text) {
    size_t count = 0;
    for (size_t at = fake.console.find(text); at != std::string::npos;
         at = fake.console.find(text, at + 1))
      count++;
    return count;
  };
  {
    SCOPED_TRACE("the link points into an existing directory: the file is made there");
    fs::create_directory(Path("lists"));
    fs::create_symlink("lists/third.dat", Path("3RDPARTY.DAT"));
    for (int i = 0; i < 3; i++) fake.TypeLocal("y");
    EXPECT_ENDS(InstallModule());
    EXPECT_EQ(times(question), 1u);
    EXPECT_TRUE(fs::is_symlink(Path("3RDPARTY.DAT")));
    EXPECT_EQ(ReadHostFile("lists/third.dat"),
              ";Duskmoor 3rd party data file\r\n" + dir +
                  "/kvarn *\r\n`0L`2et's `0W`2ander `0T`2he `0F`2orest\r\n");
  }
  {
    SCOPED_TRACE("the link points nowhere that can be made: one question, then a failure");
    fs::remove(Path("3RDPARTY.DAT"));
    fs::create_symlink("missing/third.dat", Path("3RDPARTY.DAT"));
    fake.console.clear();
    for (int i = 0; i < 3; i++) fake.TypeLocal("y");
    EXPECT_THROW(InstallModule(), RuntimeFailure);
    FlushOutput();
    EXPECT_EQ(times(question), 1u) << fake.console;
    EXPECT_FALSE(fs::exists(Path("missing")));
  }
}

// Two links that lead to each other: a write through them fails naming the link and the
// reason.
TEST_F(FileServicesTest, ALoopOfLinksFailsSayingSo) {
  fs::create_symlink("B.DAT", Path("3RDPARTY.DAT"));
  fs::create_symlink("3RDPARTY.DAT", Path("B.DAT"));
  std::string failure;
  try {
    ReplaceFile(Path("3RDPARTY.DAT"), ";list\r\n");
  } catch (const RuntimeFailure& f) {
    failure = f.what();
  }
  EXPECT_EQ(failure, "cannot follow the link " + Path("3RDPARTY.DAT") +
                         ": Too many levels of symbolic links");
}

// Sets the largest file this process may write (a full disk as the kernel would show it:
// a short write, then an error) for the scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

TEST_F(FileServicesTest, WritesCutShortLeaveTheFileAsItWas) {
  const std::string item = "You seem to have a nice days pay....\r\n`G850\r\n";
  WriteHostFile("MAIL3.DAT", "old letter\r\n");
  WriteHostFile("KVARN.DTE", "abcd");
  {
    FileSizeLimit full(20);
    EXPECT_THROW(AppendToFile(Path("MAIL3.DAT"), item), RuntimeFailure);       // 8 bytes fit
    EXPECT_THROW(AppendToFile(Path("MAIL4.DAT"), item), RuntimeFailure);       // a new file
    EXPECT_THROW(WriteRecord(Path("KVARN.DTE"), 18, "efgh"), RuntimeFailure);  // 2 fit
    EXPECT_THROW(WriteRecord(Path("OTHER.DTE"), 18, "efgh"), RuntimeFailure);  // a new file
  }
  EXPECT_EQ(ReadHostFile("MAIL3.DAT"), "old letter\r\n");
  EXPECT_FALSE(HostFileExists("MAIL4.DAT"));
  EXPECT_FALSE(HostFileExists("OTHER.DTE"));
  EXPECT_EQ(ReadHostFile("KVARN.DTE"), "abcd");
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  // Room again: the next append follows the last whole line.
  AppendToFile(Path("MAIL3.DAT"), item);
  EXPECT_EQ(ReadHostFile("MAIL3.DAT"), "old letter\r\n" + item);
}

TEST_F(FileServicesTest, LogLineIsOneBoundedLineWithControlBytesShown) {
  const std::string path = "/host/" + std::string(1 << 20, 'p') + "\r\n\x1b[2J/COM1";
  EXPECT_ENDS(ErrorTrap("cannot open " + path + ": No such file or directory"));
  const std::string log = ReadHostFile("DEBUG.MUL");
  EXPECT_LT(log.size(), 1000u);
  ASSERT_TRUE(log.ends_with("\r\n"));
  EXPECT_EQ(log.find_first_of("\r\n\x1b"), log.size() - 2) << log;
  EXPECT_TRUE(log.starts_with("cannot open /host/ppp")) << log;
  EXPECT_NE(log.find("ppp...ppp"), std::string::npos) << log;
  EXPECT_NE(log.find("pp\\x0d\\x0a\\x1b[2J/COM1: No such file or directory Date >"),
            std::string::npos)
      << log;
  // A short text is logged as it was.
  fs::remove(Path("DEBUG.MUL"));
  EXPECT_ENDS(ErrorTrap("cannot open /host/PLAYER.DAT: Permission denied"));
  EXPECT_TRUE(ReadHostFile("DEBUG.MUL")
                  .starts_with("cannot open /host/PLAYER.DAT: Permission denied Date >"));
}

TEST_F(FileServicesTest, LogThatCannotBeWrittenGoesToStandardError) {
  const std::string text = "cannot open /host/PLAYER.DAT: No such file or directory Date >";
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "DEBUG.MUL takes the line" : "DEBUG.MUL is a directory");
    fs::remove_all(Path("DEBUG.MUL"));
    if (!writable) fs::create_directory(Path("DEBUG.MUL"));  // as unwritable as a log can be
    const std::string errors = Path("stderr.txt");
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    EXPECT_ENDS(ErrorTrap("cannot open /host/PLAYER.DAT: No such file or directory"));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    const std::string said = ReadHostFile("stderr.txt");
    if (writable) {
      // Told once, where the sysop looks for it.
      EXPECT_TRUE(ReadHostFile("DEBUG.MUL").starts_with(text));
      EXPECT_EQ(said, "");
    } else {
      EXPECT_TRUE(said.starts_with(text)) << said;
      EXPECT_TRUE(said.ends_with("\n"));
      EXPECT_EQ(said.find('\r'), std::string::npos);
    }
  }
}

// A call that blocks for good (here an open of a FIFO nobody writes to) returns when the
// hang-up or the sysop's SIGTERM comes, so the run can end through its endings.
// A node reads and writes the host's files all visit long: no file service keeps a
// descriptor open, whether it does its work or fails.
TEST_F(FileServicesTest, NoServiceKeepsADescriptorOpen) {
  WriteHostFile("3RDPARTY.DAT", ";list\r\n");
  WriteHostFile("KVARN.DTE", std::string(16, '\0'));
  // The case-blind lookup keeps one watch of the directory for the run, opened when a name
  // is first found under no direct spelling: that one is counted in before.
  EXPECT_THROW(ReadWholeFile(Path("ABSENT.DAT")), RuntimeFailure);
  const size_t before = OpenDescriptors();
  EXPECT_EQ(ReadWholeFile(Path("3RDPARTY.DAT")), ";list\r\n");
  EXPECT_EQ(ReadWholeFileBounded(Path("3RDPARTY.DAT"), 1024), ";list\r\n");
  EXPECT_THROW(ReadWholeFileBounded(Path("3RDPARTY.DAT"), 4), RuntimeFailure);
  EXPECT_THROW(ReadWholeFile(Path("ABSENT.DAT")), RuntimeFailure);
  AppendToFile(Path("MAIL1.DAT"), "a letter\r\n");
  EXPECT_TRUE(AppendLogLine(Path("DEBUG.MUL"), "a line\r\n"));
  ReplaceFile(Path("3RDPARTY.DAT"), ";list\r\nC:\\X.EXE *\r\n");
  WriteRecord(Path("KVARN.DTE"), 4, "abcd");
  EXPECT_EQ(ReadRecord(Path("KVARN.DTE"), 4, 4), "abcd");
  FileHead head;
  EXPECT_TRUE(ReadFileHead(Path("3RDPARTY.DAT"), 5, head));
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(BlockedCalls, EndOnHangupOrTerminate) {
  char pattern[] = "/tmp/kvarn-signal-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string fifo = std::string(pattern) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (int number : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(number);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      linuxsys::InstallSignalHandlers();
      const int fd = ::open(fifo.c_str(), O_RDONLY);
      _exit(fd < 0 && errno == EINTR ? 7 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(child, number);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 100 && (done = ::waitpid(child, &status, WNOHANG)) == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the blocked open outlived the signal by a second";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    }
  }
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace kvarn::testing
