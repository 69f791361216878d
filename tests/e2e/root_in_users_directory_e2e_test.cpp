// Root runs in a host directory that belongs to another user (the BBS's account): the run has
// that user's rights, so links its owner planted lead nowhere root's rights would reach, and
// every file the run makes is the owner's. Root's own links in root's own directory are
// written through as before. The owner is a number without a passwd entry, or nobody.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "harness/commands.h"
#include "harness/harness.h"

namespace kvarn::harness {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOwner = 4242;  // the BBS's account: a number with no passwd entry
constexpr gid_t kOwnersGroup = 4343;
constexpr double kStep = 10.0;

const std::string kComment = ";Duskmoor 3rd party data file\r\n";
const std::string kMenu = "`0L`2et's `0W`2ander `0T`2he `0F`2orest\r\n";

// The directory and everything in it (links themselves included) become uid:gid's.
void GiveTo(const std::string& dir, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(dir.c_str(), uid, gid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
  }
}

// What a directory holds: each name and its bytes.
std::map<std::string, std::string> Contents(const HostDir& dir) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename();
    contents[name] = dir.Read(name);
  }
  return contents;
}

// Types each key once its text is on the screen, as long as the program runs.
int Drive(PtyProgram& run, const std::vector<std::pair<std::string, std::string>>& answers,
          double timeout = kStep) {
  for (const auto& [text, key] : answers) {
    if (!run.WaitForText(text, timeout)) break;
    run.Type(key);
  }
  return run.WaitForExit(timeout);
}

class RootInUsersDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: these are runs as root";
    // The program lives apart, as an installed one does; root's directory is as /etc is.
    fs::copy_file(KVARN_BINARY, program.Path("kvarn"));
    ASSERT_EQ(::chmod(program.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
    host.Link("kvarn", program.Path("kvarn"));
  }
  void RootFile(const std::string& name, const std::string& bytes) const {
    root.Write(name, bytes);
    ASSERT_EQ(::chmod(root.Path(name).c_str(), 0644), 0);
  }
  // The host directory's name for a file of root's directory, planted by its owner.
  void Plant(const std::string& name, const std::string& rootsName) const {
    ASSERT_EQ(::symlink(root.Path(rootsName).c_str(), host.Path(name).c_str()), 0);
  }
  std::string Entry() const { return host.Path("kvarn") + " *\r\n" + kMenu; }

  HostDir program, root, host;
};

// INSTALL and UNINSTALL as root, where the owner replaced the list, the news and the
// daily-play file by links into root's directory (one file there, two missing names): root's
// file is left as it was and nothing is made there. The run says whose rights it has.
TEST_F(RootInUsersDirectory, PlantedLinksLeadInstallAndUninstallNowhere) {
  RootFile("list", ";root's list\nroot's line\n");
  Plant("3RDPARTY.DAT", "list");
  Plant("LOGNOW.TXT", "news");
  Plant("KVARN.DTE", "days");
  GiveTo(host.Path(), kOwner, kOwnersGroup);
  const auto before = Contents(root);
  {
    PtyProgram run(host.Path("kvarn"), {"INSTALL"}, {.dir = host.Path()});
    // Refused, which a failed command says and exits 1 for.
    EXPECT_EQ(run.WaitForExit(kStep), 1) << run.Screen().Text();
    EXPECT_NE(run.Raw().find("which belongs to 4242: this run has 4242's rights"),
              std::string::npos)
        << run.Raw();
  }
  EXPECT_EQ(Contents(root), before);

  RootFile("list", kComment + Entry());
  const auto installed = Contents(root);
  {
    PtyProgram run(host.Path("kvarn"), {"UNINSTALL"}, {.dir = host.Path()});
    EXPECT_EQ(Drive(run, {{"Are you sure", "y"}}), 1) << run.Screen().Text();
  }
  EXPECT_EQ(Contents(root), installed);
  EXPECT_TRUE(fs::exists(program.Path("kvarn")));
}

// Every file a root INSTALL makes in another user's directory is that user's: the
// directory's group for a user without a passwd entry (or the group of the user's number,
// where the directory's group is root's), the entry's group otherwise.
TEST_F(RootInUsersDirectory, EveryFileInstallMakesIsTheOwners) {
  const passwd* nobody = ::getpwnam("nobody");
  struct Case {
    const char* What;
    uid_t Uid;
    gid_t DirGroup;
    gid_t Gid;  // the files' group
  } cases[] = {
      {"a user without a passwd entry", kOwner, kOwnersGroup, kOwnersGroup},
      {"a user without a passwd entry, in root's group", kOwner, 0, kOwner},
      {"nobody", nobody != nullptr ? nobody->pw_uid : 0, kOwnersGroup,
       nobody != nullptr ? nobody->pw_gid : 0},
  };
  for (const Case& c : cases) {
    if (c.Uid == 0) continue;  // no user nobody here
    SCOPED_TRACE(c.What);
    HostDir dir;
    dir.Link("kvarn", program.Path("kvarn"));
    GiveTo(dir.Path(), c.Uid, c.DirGroup);
    PtyProgram run(dir.Path("kvarn"), {"INSTALL"}, {.dir = dir.Path()});
    ASSERT_EQ(Drive(run, {{"may we create one (Y/N)?", "y"}}), 0) << run.Screen().Text();
    ASSERT_TRUE(run.Screen().Contains("has been installed into the game!")) << run.Screen().Text();
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
      struct stat info {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
      if (S_ISLNK(info.st_mode)) continue;  // the program's link, made by the test
      files++;
      EXPECT_EQ(info.st_uid, c.Uid) << entry.path();
      EXPECT_EQ(info.st_gid, c.Gid) << entry.path();
    }
    EXPECT_EQ(files, 4);  // the list, the news, the bar, the daily-play file
  }
}

// In root's own host directory, root's link to a list elsewhere is written through as
// before: the list gets the entry, the link stays a link, and nothing is said of rights.
TEST_F(RootInUsersDirectory, RootsOwnLinkInRootsOwnDirectoryIsWrittenThrough) {
  RootFile("list", kComment);
  Plant("3RDPARTY.DAT", "list");
  PtyProgram run(host.Path("kvarn"), {"INSTALL"}, {.dir = host.Path()});
  ASSERT_EQ(run.WaitForExit(kStep), 0) << run.Screen().Text();
  EXPECT_TRUE(run.Screen().Contains("has been installed into the game!")) << run.Screen().Text();
  EXPECT_EQ(run.Raw().find("this run has"), std::string::npos);
  EXPECT_EQ(root.Read("list").rfind(kComment + Entry(), 0), 0u) << root.Read("list");
  EXPECT_TRUE(fs::is_symlink(host.Path("3RDPARTY.DAT")));
}

// A whole visit as root, whose own mail file and the news are the owner's links into root's
// directory: the pay cannot go through them, so root's files stay as they were; the visit
// ends on its failure path, logged in a DEBUG.MUL of the owner's.
TEST_F(RootInUsersDirectory, AVisitWritesNothingThroughPlantedLinks) {
  WriteVisitHostFiles(host);
  host.Write("INFO.0",
             "3\r\n3\r\nx\r\nx\r\n30\r\n`0Rowan\r\nAda\r\nQuill\r\n0\r\n0\r\n0\r\n"
             "INTERNAL\r\nx\r\nx\r\n");
  RootFile("mail", "root's mail\r\n");
  Plant("MAIL3.DAT", "mail");
  Plant("LOGNOW.TXT", "news");
  GiveTo(host.Path(), kOwner, kOwnersGroup);
  const auto before = Contents(root);
  PtyProgram run(host.Path("kvarn"), {"LOCAL"}, {.dir = host.Path()});
  const int status = Drive(run, {{"Which way, Rowan?", "h"},
                                 {"Your wish Rowan?", "s"},
                                 {"romantic mail!", ""},
                                 {"<MORE>", " "},
                                 {"to deliver", ""},
                                 {"<MORE>", " "},
                                 {"Your wish Rowan?", "h"},
                                 {"horse thieves", ""},
                                 {"<MORE>", " "}});
  EXPECT_EQ(status, 0) << run.Screen().Text();
  EXPECT_EQ(Contents(root), before);
  struct stat log {};
  ASSERT_EQ(::stat(host.Path("DEBUG.MUL").c_str(), &log), 0) << "the failure was not logged";
  EXPECT_EQ(log.st_uid, kOwner);
  const std::string logged = host.Read("DEBUG.MUL");
  EXPECT_TRUE(logged.find("MAIL3.DAT") != std::string::npos ||
              logged.find("LOGNOW.TXT") != std::string::npos)
      << logged;
}

// --check as root keeps root's rights (it writes nothing) and says whose rights the runs in
// the directory have, and which links lead out of it: into another user's files a problem,
// in root's own directory a note.
TEST_F(RootInUsersDirectory, CheckNamesTheOwnersRightsAndTheLinksLeadingOut) {
  RootFile("list", kComment);
  Plant("3RDPARTY.DAT", "list");
  Plant("LOGNOW.TXT", "news");
  const std::string kvarn = Quoted(host.Path("kvarn"));
  Captured roots = RunCaptured(kvarn + " --check");
  EXPECT_EQ(roots.Out.find("the user its nodes run as"), std::string::npos) << roots.Out;
  EXPECT_NE(roots.Out.find("note     3RDPARTY.DAT is a symbolic link leading out of the host "
                           "directory, to " +
                           root.Path("list") + " (root's)\n"),
            std::string::npos)
      << roots.Out;

  GiveTo(host.Path(), kOwner, kOwnersGroup);
  Captured users = RunCaptured(kvarn + " --check");
  EXPECT_EQ(users.Status, 1) << users.Out;
  EXPECT_NE(users.Out.find("note     the host directory belongs to 4242, the user its nodes run "
                           "as: INSTALL, UNINSTALL and visits started as root here run with "
                           "4242's rights (uid 4242)"),
            std::string::npos)
      << users.Out;
  for (const std::string& leads :
       {"3RDPARTY.DAT is a symbolic link leading out of the host directory, to " +
            root.Path("list") + " (root's): a run here writes it only as far as 4242 may\n",
        "LOGNOW.TXT is a symbolic link leading out of the host directory, to " + root.Path("news") +
            " (missing; a run makes it in " + root.Path() +
            ", root's): a run here writes it only as far as 4242 may\n"}) {
    EXPECT_NE(users.Out.find("PROBLEM  " + leads), std::string::npos) << leads << users.Out;
  }
  EXPECT_EQ(users.Out.find("kvarn is a symbolic link"), std::string::npos) << users.Out;
}

// duskhost new as root, of a world not there yet in a directory of the owner's: the
// directory it is made in decides, and the whole world is the owner's.
TEST_F(RootInUsersDirectory, DuskhostNewInAUsersDirectoryMakesTheOwnersWorld) {
  // The module that duskhost new installs runs with the owner's rights, so it must be a
  // program the owner can reach: a build under a directory only root may enter (a copy of
  // the checkout in a private temporary directory) is not, and is copied beside the world.
  const std::string kvarn = host.Path("kvarn-program");
  fs::copy_file(KVARN_BINARY, kvarn);
  GiveTo(host.Path(), kOwner, kOwnersGroup);
  const std::string world = host.Path("world/");
  Captured made = RunCaptured(std::string(DUSKHOST_BINARY) + " new " + Quoted(world) +
                              " --kvarn " + Quoted(kvarn));
  ASSERT_EQ(made.Status, 0) << made.Err;
  EXPECT_NE(made.Err.find("which belongs to 4242: this run has 4242's rights"), std::string::npos)
      << made.Err;
  ASSERT_TRUE(fs::exists(world + "PLAYER.DAT"));
  struct stat info {};
  ASSERT_EQ(::lstat(world.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kOwner);
  for (const auto& entry : fs::recursive_directory_iterator(world)) {
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOwner) << entry.path();
  }
}

// duskhost serve as root in the owner's world, whose ONLINE.DAT is a link to a file of
// root's: the board does not start on it, and writes nothing there.
TEST_F(RootInUsersDirectory, DuskhostServeMarksNoFileOfRoots) {
  const std::string world = host.Path("world");
  ASSERT_EQ(std::system((std::string(DUSKHOST_BINARY) + " new " + world + " --kvarn " +
                         KVARN_BINARY + " </dev/null >/dev/null 2>&1")
                            .c_str()),
            0);
  RootFile("online", "ROOTROOT");
  ASSERT_EQ(::symlink(root.Path("online").c_str(), (world + "/ONLINE.DAT").c_str()), 0);
  GiveTo(host.Path(), kOwner, kOwnersGroup);
  const auto before = Contents(root);

  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  const pid_t serve = ::fork();
  if (serve == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execl(DUSKHOST_BINARY, DUSKHOST_BINARY, "serve", world.c_str(), "--listen", "127.0.0.1:0",
            "--nodes", "2", nullptr);
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  auto line = [](int fd) {
    std::string text;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') text += c;
    return text;
  };
  // The note comes first; then the board refuses to start on marks it cannot keep.
  const std::string listening = line(out[0]);
  int status = -1;
  ::waitpid(serve, &status, 0);
  char said[4096] = {};
  const ssize_t saidSize = ::read(err[0], said, sizeof said - 1);
  EXPECT_GT(saidSize, 0);
  EXPECT_EQ(listening, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(std::string(said).find("which belongs to 4242: this run has 4242's rights"),
            std::string::npos)
      << said;
  EXPECT_NE(std::string(said).find("ONLINE.DAT"), std::string::npos) << said;
  ::close(out[0]);
  ::close(err[0]);
  EXPECT_EQ(Contents(root), before);
}

}  // namespace
}  // namespace kvarn::harness
