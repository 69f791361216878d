// The sysop's side of the real program: the host directory of a start through PATH, the
// module's entry under every spelling of its path, --help/--version and --check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "harness/commands.h"
#include "harness/harness.h"
#include "harness/mounts.h"
#include "harness/user_budget.h"

namespace kvarn::harness {
namespace {

namespace fs = std::filesystem;

const std::string kComment = ";Duskmoor 3rd party data file\r\n";
const std::string kMenu = "`0L`2et's `0W`2ander `0T`2he `0F`2orest\r\n";

// Every entry under dir: name -> kind, size, modification time, bytes (symbolic links by
// their target), so that a run that changes anything at all is seen.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> all;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat info;
    EXPECT_EQ(lstat(entry.path().c_str(), &info), 0) << entry.path();
    std::ostringstream facts;
    facts << std::oct << info.st_mode << std::dec << " " << info.st_size << " "
          << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec << " " << info.st_uid << ":"
          << info.st_gid;
    if (S_ISLNK(info.st_mode)) {
      facts << " -> " << fs::read_symlink(entry.path()).string();
    } else if (S_ISREG(info.st_mode)) {
      // Small files by their bytes; a program or a large (sparse) file by its size and time
      // alone, so that a failure message stays readable and the snapshot quick.
      if (info.st_size <= 4096) {
        std::ifstream in(entry.path(), std::ios::binary);
        facts << " " << std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    all[entry.path().string()] = facts.str();
  }
  return all;
}

bool IsRoot() { return geteuid() == 0; }

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- ProgramDir for a bare name found through PATH ----

class PathStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program is a copy in a bin directory of its own, as an installed program is.
    fs::copy_file(KVARN_BINARY, bin.Path("kvarn"));
    fs::permissions(bin.Path("kvarn"), fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
    host.Write("3RDPARTY.DAT", kComment);
    bin.Write("3RDPARTY.DAT", kComment);
  }

  // `kvarn INSTALL` typed in the host directory: the shell finds kvarn through PATH.
  void InstallThroughPath() {
    PtyProgram run("/bin/sh", {"-c", "exec kvarn INSTALL"},
                   {.dir = host.Path(),
                    .env = {"PATH=" + bin.Path() + ":/usr/bin:/bin", "PWD=" + host.Path()}});
    ASSERT_EQ(run.WaitForExit(), 0) << run.Screen().Text();
  }

  HostDir bin;
  HostDir host;
};

TEST_F(PathStart, TheCurrentDirectorysLinkToTheProgramMakesItTheHostDirectory) {
  // Matched without regard to case, as DOS would find KVARN.EXE.
  for (const std::string name : {"kvarn", "KVARN"}) {
    SCOPED_TRACE(name);
    host.Write("3RDPARTY.DAT", kComment);
    fs::remove(host.Path("kvarn"));
    fs::remove(host.Path("KVARN"));
    fs::remove(host.Path("KVARN.DTE"));
    host.Link(name, bin.Path("kvarn"));
    InstallThroughPath();
    EXPECT_EQ(host.Read("3RDPARTY.DAT"), kComment + host.Path(name) + " *\r\n" + kMenu);
    EXPECT_TRUE(host.Exists("KVARN.DTE"));
    EXPECT_TRUE(host.Exists("LogNow.TXT"));
    // The bin directory gets nothing.
    EXPECT_EQ(bin.Read("3RDPARTY.DAT"), kComment);
    for (const auto& entry : fs::directory_iterator(bin.Path())) {
      EXPECT_TRUE(entry.path().filename() == "kvarn" || entry.path().filename() == "3RDPARTY.DAT")
          << entry.path();
    }
  }
}

TEST_F(PathStart, AnotherProgramOfThatNameLeavesTheProgramsOwnDirectory) {
  // A file called kvarn that is not this program is not the current directory's copy.
  host.Write("kvarn", "#!/bin/sh\n");
  InstallThroughPath();
  EXPECT_EQ(host.Read("3RDPARTY.DAT"), kComment);
  EXPECT_EQ(bin.Read("3RDPARTY.DAT"), kComment + bin.Path("kvarn") + " *\r\n" + kMenu);
}

// Typed outside the host directory, a bare kvarn found in a bin directory that is no host
// directory (no 3RDPARTY.DAT, no PLAYER.DAT) refuses: INSTALL would have made the bin
// directory a host directory, and UNINSTALL then erased the installed program.
TEST_F(PathStart, OutsideAHostDirectoryNothingIsWrittenOrErased) {
  fs::remove(bin.Path("3RDPARTY.DAT"));
  const auto binBefore = Snapshot(bin.Path());
  const auto hostBefore = Snapshot(host.Path());
  const struct {
    const char* Tail;
    std::vector<std::string> Keys;  // typed in case a question is asked after all
  } runs[] = {{"INSTALL", {"y"}}, {"UNINSTALL", {"y", "y\r"}}, {"LOCAL", {}}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.Tail);
    PtyProgram run("/bin/sh", {"-c", std::string("exec kvarn ") + r.Tail},
                   {.dir = host.Path(),
                    .env = {"PATH=" + bin.Path() + ":/usr/bin:/bin", "PWD=" + host.Path()}});
    for (const auto& keys : r.Keys) {
      run.Pump(0.3);
      run.Type(keys);
    }
    EXPECT_EQ(run.WaitForExit(), 1) << run.Screen().Text();
    std::string said = run.Screen().Text();  // its long lines wrapped at 80 columns
    std::erase(said, '\n');
    for (const std::string& part :
         {"its own directory " + bin.Path() + "/ holds neither 3RDPARTY.DAT nor PLAYER.DAT",
          std::string("nothing was done"), "ln -s " + bin.Path("kvarn") + " kvarn && ./kvarn"}) {
      EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
    }
    EXPECT_EQ(Snapshot(bin.Path()), binBefore);
    EXPECT_EQ(Snapshot(host.Path()), hostBefore);
  }
  // The diagnosis names it as a problem.
  Captured check = RunCaptured("cd " + Quoted(host.Path()) + " && PATH=" + Quoted(bin.Path()) +
                               ":/usr/bin:/bin kvarn --check");
  // It stops there, with the command to use: the program's own directory is no host
  // directory to judge.
  EXPECT_EQ(check.Status, 1);
  EXPECT_EQ(check.Out.find("PROBLEM  host directory " + bin.Path() + "/: found through PATH"), 0u)
      << check.Out;
  EXPECT_NE(check.Out.find("Name the host directory: kvarn --check DIR, or run it there as "
                           "./kvarn --check (through its link to this program)\n1 problem found.\n"),
            std::string::npos)
      << check.Out;
  EXPECT_EQ(std::count(check.Out.begin(), check.Out.end(), '\n'), 2) << check.Out;
  // The host's player file alone makes it a host directory.
  bin.Write("player.dat", "");
  PtyProgram run(
      "/bin/sh", {"-c", "exec kvarn INSTALL"},
      {.dir = host.Path(), .env = {"PATH=" + bin.Path() + ":/usr/bin:/bin", "PWD=" + host.Path()}});
  ASSERT_TRUE(run.WaitForText("may we create one (Y/N)?")) << run.Screen().Text();
  run.Type("y");
  EXPECT_EQ(run.WaitForExit(), 0) << run.Screen().Text();
  EXPECT_EQ(bin.Read("3rdparty.dat"), kComment + bin.Path("kvarn") + " *\r\n" + kMenu);
}

// ---- The entry under every spelling of the program's path ----

class EntrySpelling : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(KVARN_BINARY, installed.Path("kvarn-installed"));
    host.Link("kvarn", installed.Path("kvarn-installed"));
    aliases.Link("alias", host.Path());  // a symbolic link to the host directory
  }

  std::string Entry(const std::string& path) const { return path + " *\r\n" + kMenu; }

  // Runs the program as started by the path, from the directory (PWD as a shell sets it),
  // answering each question (text to wait for, keys) in turn.
  int Run(const std::string& program, const std::string& tail, const std::string& cwd,
          const std::vector<std::pair<std::string, std::string>>& answers = {},
          std::string* screen = nullptr) {
    PtyProgram run(program, {tail}, {.dir = cwd, .env = {"PWD=" + cwd}});
    for (const auto& [question, keys] : answers) {
      EXPECT_TRUE(run.WaitForText(question)) << run.Screen().Text();
      run.Type(keys);
    }
    const int status = run.WaitForExit();
    if (screen != nullptr) *screen = run.Screen().Text();
    return status;
  }

  HostDir installed;
  HostDir host;
  HostDir aliases;
};

TEST_F(EntrySpelling, InstallAndUninstallFindTheEntryUnderAnySpelling) {
  const std::string dirName = fs::path(host.Path()).filename();
  struct Spelling {
    const char* Name;
    std::string Program;
    std::string Cwd;
  };
  const Spelling spellings[] = {
      {"./kvarn", "./kvarn", host.Path()},
      {"alias directory", aliases.Path("alias") + "/kvarn", "/"},
      {"/./", host.Path() + "/./kvarn", "/"},
      {"dir/../dir/", host.Path() + "/../" + dirName + "/kvarn", "/"},
      {"//", host.Path() + "//kvarn", "/"},
      {"./kvarn in the alias directory", "./kvarn", aliases.Path("alias")},
  };
  const std::string listed = kComment + Entry(host.Path("kvarn")) + "/bbs/orc *\r\n`0Orcs\r\n";
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling.Name);
    host.Write("3RDPARTY.DAT", listed);
    std::string screen;
    EXPECT_EQ(Run(spelling.Program, "INSTALL", spelling.Cwd, {}, &screen), 0);
    EXPECT_NE(screen.find("KESTROVAN is already installed!"), std::string::npos) << screen;
    EXPECT_EQ(host.Read("3RDPARTY.DAT"), listed);

    // y: out of the list; n: the files stay.
    EXPECT_EQ(Run(spelling.Program, "UNINSTALL", spelling.Cwd,
                  {{"(Y/N)", "y"}, {"Erase KESTROVAN files?", "n\r"}}),
              0);
    EXPECT_EQ(host.Read("3RDPARTY.DAT"), kComment + "/bbs/orc *\r\n`0Orcs\r\n");
  }
}

TEST_F(EntrySpelling, ARelativeStartKeepsTheSysopsSpellingOfTheDirectory) {
  host.Write("3RDPARTY.DAT", kComment);
  const std::string alias = aliases.Path("alias");
  ASSERT_EQ(Run("./kvarn", "INSTALL", alias), 0);
  // PWD names the alias; getcwd would have given the host directory's real path.
  EXPECT_EQ(host.Read("3RDPARTY.DAT"), kComment + Entry(alias + "/kvarn"));
  // A second INSTALL through the real path is the same program.
  std::string screen;
  EXPECT_EQ(Run(host.Path("kvarn"), "INSTALL", "/", {}, &screen), 0);
  EXPECT_NE(screen.find("KESTROVAN is already installed!"), std::string::npos) << screen;
}

TEST_F(EntrySpelling, AnotherHostsLinkToTheSameProgramIsAnotherEntry) {
  HostDir other;
  other.Link("kvarn", installed.Path("kvarn-installed"));
  host.Write("3RDPARTY.DAT", kComment + Entry(other.Path("kvarn")));
  ASSERT_EQ(Run(host.Path("kvarn"), "INSTALL", "/"), 0);
  EXPECT_EQ(host.Read("3RDPARTY.DAT"),
            kComment + Entry(other.Path("kvarn")) + Entry(host.Path("kvarn")));
}

// ---- --help, --version, duskhost --help ----

TEST(SysopOptions, HelpAndVersionGoToStandardOutputAndWriteNothing) {
  HostDir dir;
  const std::string kvarn = Quoted(KVARN_BINARY);
  const std::string in = "cd " + Quoted(dir.Path()) + " && ";

  Captured help = RunCaptured(in + kvarn + " --help");
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Err, "");
  for (const char* part :
       {"kvarn INSTALL", "kvarn UNINSTALL", "kvarn LOCAL | <node>", "kvarn --check [DIR]",
        "BBSName", "COM1 .. COM4", "Console", "DEBUG.MUL"}) {
    EXPECT_NE(help.Out.find(part), std::string::npos) << part << "\n" << help.Out;
  }

  Captured version = RunCaptured(in + kvarn + " --version");
  EXPECT_EQ(version.Status, 0);
  EXPECT_TRUE(std::regex_match(version.Out, std::regex("kvarn [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.Out;
  EXPECT_TRUE(fs::is_empty(dir.Path())) << "an option wrote into the directory";
}

// A tail starting with "--" that is no option is a usage error, never a node designation
// (whose visit would end at once with a line in DEBUG.MUL in the current directory).
TEST(SysopOptions, AMistypedOptionIsAUsageErrorAndWritesNothing) {
  HostDir dir;
  const std::string in = "cd " + Quoted(dir.Path()) + " && " + Quoted(KVARN_BINARY) + " ";
  for (const char* tail : {"--chek", "--help me", "--version 2", "--", "--check a b"}) {
    SCOPED_TRACE(tail);
    Captured run = RunCaptured(in + tail);
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err.find("usage: kvarn"), std::string::npos) << run.Err;
    EXPECT_TRUE(fs::is_empty(dir.Path())) << "a mistyped option wrote into the directory";
  }
  Captured named = RunCaptured(in + "--chek");
  EXPECT_EQ(named.Err.rfind("kvarn: unknown option --chek\n", 0), 0u) << named.Err;
}

TEST(SysopOptions, DuskhostHelpExitsZeroAndAUsageErrorTwo) {
  if (access(DUSKHOST_BINARY, X_OK) != 0)
    GTEST_SKIP() << "duskhost is not built (libtelnet missing)";
  Captured help = RunCaptured(Quoted(DUSKHOST_BINARY) + " --help");
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Out.find("duskhost serve DIR"), std::string::npos) << help.Out;
  EXPECT_EQ(RunCaptured(Quoted(DUSKHOST_BINARY) + " frobnicate").Status, 2);
}

// A sysop's typo in the host directory is a visit for a node designation with no node file:
// it still ends at once with its DEBUG.MUL line and exit 0 (the host game's rule), and where
// standard error is a terminal it says so there too. The host game's start (standard error
// no terminal) and a node file that is there get no such line.
TEST(SysopTypo, ANodeFileThatIsNotThereIsSaidOnATerminal) {
  HostDir host;
  host.Link("kvarn", KVARN_BINARY);
  host.Write("3RDPARTY.DAT", kComment);
  for (const std::string tail : {"INSTAL", "-h", "help"}) {
    SCOPED_TRACE(tail);
    std::string designation = tail;
    for (char& c : designation) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    {
      PtyProgram run(host.Path("kvarn"), {tail}, {.dir = host.Path()});
      EXPECT_EQ(run.WaitForExit(), 0) << run.Screen().Text();
      std::string shown = run.Screen().Text();
      std::erase(shown, '\n');
      EXPECT_NE(shown.find("kvarn: no node file INFO." + designation + " in " + host.Path() +
                           "/: the program is started by the host game with a node number "
                           "(kvarn 1 reads INFO.1); see kvarn --help"),
                std::string::npos)
          << shown;
    }
    const Captured quiet = RunCaptured("cd " + Quoted(host.Path()) + " && ./kvarn " + tail);
    EXPECT_EQ(quiet.Status, 0);
    EXPECT_EQ(quiet.Out + quiet.Err, "");
    const std::string log = host.Read("DEBUG.MUL");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find("cannot open " + host.Path("INFO." + designation)), std::string::npos)
        << log;
    fs::remove(host.Path("DEBUG.MUL"));
  }
  // A node file there, though unreadable as one: its visit's own failure, nothing more.
  host.Write("INFO.HELP", "x\r\n");
  PtyProgram run(host.Path("kvarn"), {"help"}, {.dir = host.Path()});
  EXPECT_EQ(run.WaitForExit(), 0);
  EXPECT_FALSE(run.Screen().Contains("no node file")) << run.Screen().Text();
  EXPECT_TRUE(host.Exists("DEBUG.MUL"));
}

// ---- --check ----

class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(DUSKHOST_BINARY, X_OK) != 0)
      GTEST_SKIP() << "duskhost is not built (libtelnet missing)";
    fs::copy_file(KVARN_BINARY, installed.Path("kvarn"));
    fs::permissions(installed.Path(), fs::perms(0755));
    fs::permissions(installed.Path("kvarn"), fs::perms(0755));
    // A host world with the module linked and installed, as `make play` makes it.
    world = host.Path("world");
    ASSERT_EQ(RunCaptured(Quoted(DUSKHOST_BINARY) + " new " + Quoted(world) + " --kvarn " +
                          Quoted(installed.Path("kvarn")))
                  .Status,
              0);
  }

  Captured RunCheck(const std::string& prefix = "") {
    return RunCaptured("cd " + Quoted(cwd.Path()) + " && " + prefix + Quoted(world + "/kvarn") +
                       " --check");
  }

  HostDir installed;
  HostDir host;
  HostDir cwd;
  std::string world;
};

TEST_F(Check, AHealthyInstalledHostHasNothingWrong) {
  const auto before = Snapshot(world);
  Captured check = RunCheck();
  EXPECT_EQ(check.Status, 0) << check.Out;
  EXPECT_NE(check.Out.find("host directory " + world + "/ (started as " + world + "/kvarn)"),
            std::string::npos)
      << check.Out;
  EXPECT_NE(check.Out.find("entry \"" + world +
                           "/kvarn *\" in 3RDPARTY.DAT names this program and can be run"),
            std::string::npos)
      << check.Out;
  EXPECT_NE(check.Out.find("Nothing wrong found."), std::string::npos);
  EXPECT_EQ(check.Out.find("\x1b["), std::string::npos) << "colour on a file";
  EXPECT_EQ(Snapshot(world), before);
}

// The text as one word for the shell, a quote in it included.
std::string ShellWord(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Dates a file's contents the given seconds from now (negative: in the past).
void Age(const std::string& path, int seconds) {
  struct timespec when[2];
  clock_gettime(CLOCK_REALTIME, &when[0]);
  when[0].tv_sec += seconds;
  when[1] = when[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What killed runs and a wrong clock leave beside the locks: each is a problem with the
// command that removes it, and that command, run in a shell, does remove it, in a host
// directory whose path holds a quote and a blank.
TEST_F(Check, WhatKilledRunsAndClocksLeaveIsAProblemWithItsRemoval) {
  world = host.Path("o'brien x");
  ASSERT_EQ(RunCaptured(Quoted(DUSKHOST_BINARY) + " new " + ShellWord(world) + " --kvarn " +
                        Quoted(installed.Path("kvarn")))
                .Status,
            0);
  const std::string lock = world + "/KVARN.DTX", claim = world + "/.kvarn-takeover-KVARN.DTX.tmp";
  const std::string temporary = world + "/.kvarn-4242-0123456789abcdef.tmp";
  const std::string stale = "PROBLEM  lock file " + lock + " is 60";
  const struct {
    const char* Name;
    std::function<void()> Make;
    std::vector<std::string> Lines;  // each finding, "" for "Nothing wrong found."
    std::vector<std::string> Removed;
  } cases[] = {
      {"a directory at the claim name beside a stale lock",
       [&] {
         std::ofstream(lock) << "K\r\n";
         Age(lock, -600);
         fs::create_directory(claim);
       },
       {stale, "PROBLEM  take-over claim " + claim + " is a directory: no stale lock KVARN.DTX " +
                   "can be taken over while it is there"},
       {lock, claim}},
      {"an old claim", [&] {
         std::ofstream(claim) << "K\r\n";
         Age(claim, -600);
       },
       {"PROBLEM  take-over claim " + claim + " is 60"}, {claim}},
      {"an old temporary file", [&] {
         std::ofstream(temporary) << "half a list";
         Age(temporary, -600);
       },
       {"PROBLEM  temporary file " + temporary + " is 60"}, {temporary}},
      {"a lock dated an hour ahead", [&] {
         std::ofstream(lock) << "K\r\n";
         Age(lock, 3600);
       },
       {"PROBLEM  lock file " + lock + " is dated ", ", 3600 s ahead of this machine's clock ("},
       {lock}},
      {"a young temporary file and names that only look like leftovers", [&] {
         std::ofstream(temporary) << "half a list";
         std::ofstream(world + "/.kvarn-42-xyz.tmp") << "";
         std::ofstream(world + "/.kvarn-takeover-.tmp") << "";
         // A temporary file's name but for its ending, and old: still no leftover of ours.
         std::ofstream(world + "/.kvarn-4242-0123456789abcdef.dat") << "";
         Age(world + "/.kvarn-4242-0123456789abcdef.dat", -600);
       },
       // Its age is what passed before the check looked: a second or more on a busy machine.
       {"note     temporary file " + temporary + " (", " s old): a node is rewriting a file now",
        ""},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Make();
    Captured check = RunCaptured("cd " + Quoted(cwd.Path()) + " && " + ShellWord(world + "/kvarn") +
                                 " --check");
    EXPECT_EQ(check.Status, c.Removed.empty() ? 0 : 1) << check.Out;
    for (const auto& line : c.Lines) {
      EXPECT_NE(check.Out.find(line.empty() ? "Nothing wrong found." : line), std::string::npos)
          << line << "\n" << check.Out;
    }
    EXPECT_NE(check.Out.find(c.Removed.size() == 2 ? "\n2 problems found.\n"
                             : c.Removed.empty()   ? "\nNothing wrong found.\n"
                                                   : "\n1 problem found.\n"),
              std::string::npos)
        << check.Out;
    // Every problem line ends with its command; the commands run in a shell remove them.
    std::istringstream lines(check.Out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("PROBLEM", 0) != 0) continue;
      const size_t rm = line.rfind(": rm ");
      ASSERT_NE(rm, std::string::npos) << line;
      EXPECT_EQ(RunCaptured(line.substr(rm + 2)).Status, 0) << line;
    }
    for (const auto& path : c.Removed) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (const char* left : {"/.kvarn-4242-0123456789abcdef.tmp", "/.kvarn-42-xyz.tmp",
                             "/.kvarn-takeover-.tmp", "/.kvarn-4242-0123456789abcdef.dat"}) {
      fs::remove(world + left);
    }
  }
}

// A host directory on a read-only file system: the cause is named once, not as an owner
// and mode for each file that a visit writes.
TEST_F(Check, AReadOnlyFileSystemIsNamed) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to mount";
  const std::string readOnly = cwd.Path("ro");
  fs::create_directory(readOnly);
  if (std::system(("mount --bind " + Quoted(world) + " " + Quoted(readOnly) + " && mount -o " +
                   "remount,bind,ro " + Quoted(readOnly))
                      .c_str()) != 0) {
    Unmount(readOnly);
    GTEST_SKIP() << "a read-only bind mount cannot be made here";
  }
  Captured check = RunCaptured(Quoted(installed.Path("kvarn")) + " --check " + Quoted(readOnly));
  Unmount(readOnly);
  EXPECT_EQ(check.Status, 1) << check.Out;
  EXPECT_NE(check.Out.find("PROBLEM  " + readOnly + " is on a read-only file system (EROFS)"),
            std::string::npos)
      << check.Out;
  EXPECT_NE(check.Out.find("\n1 problem found.\n"), std::string::npos) << check.Out;
}

// A module list or a settings file far larger than such a file can be (sparse here: 2 GB and
// 1 GB that take no room) is refused, never loaded: the diagnosis names both, a visit ends
// through the failure path before its story, and INSTALL ends with the list untouched.
TEST_F(Check, FilesFarTooLargeAreReportedNotLoaded) {
  const std::string list = world + "/3RDPARTY.DAT", settings = world + "/KVARN.INI";
  std::ofstream(settings) << "BBSName = The Vale\r\n";
  ASSERT_EQ(truncate(list.c_str(), int64_t{2} << 30), 0);
  ASSERT_EQ(truncate(settings.c_str(), int64_t{1} << 30), 0);
  const auto before = Snapshot(world);
  Captured check = RunCheck();
  EXPECT_EQ(check.Status, 1) << check.Out;
  for (const std::string& line :
       {"PROBLEM  " + list + " is 2147483648 bytes, far more than such a file holds (at most " +
            "16777216): not read",
        "PROBLEM  " + settings + " is 1073741824 bytes, far more than such a file holds (at most " +
            "65536): not read"}) {
    EXPECT_NE(check.Out.find(line), std::string::npos) << line << "\n" << check.Out;
  }
  EXPECT_EQ(Snapshot(world), before);

  // A local visit of the first player.
  std::ofstream(world + "/INFO.0")
      << "0\r\n3\r\nx\r\nx\r\n30\r\nBob\r\nBob\r\nSmith\r\n0\r\n0\r\n0\r\nLOCAL\r\nx\r\nx\r\n";
  {
    PtyProgram visit(world + "/kvarn", {"LOCAL"}, {.dir = world});
    EXPECT_EQ(visit.WaitForExit(), 0) << visit.Screen().Text();
    EXPECT_FALSE(visit.Screen().Contains("THE KESTROVAN")) << visit.Screen().Text();
  }
  const std::string log = ReadFileBytes(world + "/DEBUG.MUL");
  EXPECT_NE(log.find(settings + " is 1073741824 bytes"), std::string::npos) << log;
  fs::remove(world + "/DEBUG.MUL");

  // INSTALL says the settings file's problem on its screen, and refuses the list, saying why.
  {
    PtyProgram install(world + "/kvarn", {"INSTALL"}, {.dir = world});
    EXPECT_EQ(install.WaitForExit(), 1) << install.Screen().Text();
    std::string shown = install.Screen().Text();
    std::erase(shown, '\n');
    EXPECT_NE(shown.find(settings + " is 1073741824 bytes"), std::string::npos) << shown;
    EXPECT_NE(shown.find("INSTALL failed: " + list + " is 2147483648 bytes"), std::string::npos)
        << shown;
  }
  EXPECT_NE(ReadFileBytes(world + "/DEBUG.MUL").find(list + " is 2147483648 bytes"),
            std::string::npos);
  fs::remove(world + "/DEBUG.MUL");
  fs::remove(world + "/INFO.0");
  EXPECT_EQ(Snapshot(world), before);
}

// Set-ups on which every visit ends at once are problems, and one problem is counted as
// one: never "Nothing wrong found.".
TEST_F(Check, WhatAVisitRefusesIsAProblem) {
  const std::string fifo = world + "/console", settings = world + "/KVARN.INI";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const struct {
    const char* Name;
    std::function<void()> Make;
    std::string Line;
  } cases[] = {
      {"a Console FIFO that nobody reads",
       [&] { std::ofstream(settings) << "Console = " + fifo + "\n"; },
       "PROBLEM  KVARN.INI line 1: Console " + fifo +
           " cannot be opened: it is a FIFO that no process (that this user can see) reads"},
      {"a Console in a directory that does not exist",
       [&] { std::ofstream(settings) << "\nConsole = /nonexistent-kvarn/screen.log\n"; },
       "PROBLEM  KVARN.INI line 2: Console /nonexistent-kvarn/screen.log cannot be opened: "
       "missing, and its directory /nonexistent-kvarn does not exist"},
      {"a directory in a lock's place", [&] { fs::create_directory(world + "/KVARN.DTX"); },
       "PROBLEM  lock file " + world + "/KVARN.DTX is a directory, not a lock: every visit " +
           "that uses KVARN.DTE ends at once"},
      {"a link to a device in a lock's place",
       [&] { fs::create_symlink("/dev/null", world + "/PLAYER.DAX"); },
       "PROBLEM  lock file " + world + "/PLAYER.DAX is a symbolic link to a character device: " +
           "every visit that uses PLAYER.DAT ends at once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Make();
    Captured check = RunCheck();
    EXPECT_EQ(check.Status, 1) << check.Out;
    EXPECT_NE(check.Out.find(c.Line), std::string::npos) << c.Line << "\n" << check.Out;
    EXPECT_NE(check.Out.find("\n1 problem found.\n"), std::string::npos) << check.Out;
    for (const char* made : {"KVARN.INI", "KVARN.DTX", "PLAYER.DAX"})
      fs::remove(world + "/" + made);
  }
  // The FIFO with a reader takes a visit's local screen.
  std::ofstream(settings) << "Console = " + fifo + "\n";
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Captured read = RunCheck();
  // A process that holds it open for writing only is no reader.
  const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  close(reader);
  Captured written = RunCheck();
  close(writer);
  EXPECT_EQ(read.Status, 0) << read.Out;
  EXPECT_NE(read.Out.find("Nothing wrong found."), std::string::npos) << read.Out;
  EXPECT_EQ(written.Status, 1) << written.Out;
  EXPECT_NE(written.Out.find("it is a FIFO that no process"), std::string::npos) << written.Out;
}

// An entry that names this host's program file, which is another program than the one run:
// where it leads is said.
TEST_F(Check, AnEntryThatLeadsElsewhereSaysWhere) {
  HostDir another;
  fs::copy_file(KVARN_BINARY, another.Path("kvarn"));
  fs::permissions(another.Path("kvarn"), fs::perms(0755));
  Captured check = RunCaptured(Quoted(another.Path("kvarn")) + " --check " + Quoted(world));
  EXPECT_EQ(check.Status, 1) << check.Out;
  const std::string line = "PROBLEM  entry \"" + world + "/kvarn *\" in 3RDPARTY.DAT does not " +
                           "lead to this program (" + another.Path("kvarn") + "): it leads to " +
                           installed.Path("kvarn");
  EXPECT_NE(check.Out.find(line), std::string::npos) << line << "\n" << check.Out;
}

// The reason the last visit ended, from a log of one line.
TEST_F(Check, AOneLineLogIsShown) {
  const std::string line = "Invalid Baudrate Error! Date >12-25-2026 09:00:00";
  std::ofstream(world + "/DEBUG.MUL") << line << "\r\n";
  Captured check = RunCheck();
  EXPECT_EQ(check.Status, 0) << check.Out;
  EXPECT_NE(check.Out.find("note     " + world + "/DEBUG.MUL, the last 1 lines:\nnote       " +
                           line + "\n"),
            std::string::npos)
      << check.Out;
}

// A COM device is looked at without being opened for writing: on a serial port an open and a
// close raise and drop the modem lines. A serial port is not opened at all.
TEST_F(Check, AComDeviceIsNotOpenedForWriting) {
  CallerLine line;
  std::vector<std::string> devices = {line.SlavePath()};
  if (IsRoot() && access("/sys/dev/char/4:64/type", R_OK) == 0 &&
      ReadFileBytes("/sys/dev/char/4:64/type") != "0\n") {
    devices.push_back("/dev/ttyS0");  // a serial port with its UART
  }
  for (const std::string& device : devices) {
    SCOPED_TRACE(device);
    std::ofstream(world + "/KVARN.INI") << "COM2 = " << device << "\n";
    // The instance comes from a budget of the test's own: the user's may all be taken.
    const int watch =
        WithPrivateUserBudget([] { return inotify_init1(IN_NONBLOCK | IN_CLOEXEC); });
    ASSERT_GE(watch, 0) << std::strerror(errno);
    ASSERT_GE(inotify_add_watch(watch, device.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE),
              0);
    Captured check = RunCheck();
    EXPECT_EQ(check.Status, 0) << check.Out;
    EXPECT_NE(check.Out.find("ok       KVARN.INI: " + world + "/KVARN.INI: no problems"),
              std::string::npos)
        << check.Out;
    alignas(inotify_event) char events[4096];
    const ssize_t n = read(watch, events, sizeof events);
    uint32_t seen = 0;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      seen |= event->mask;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    close(watch);
    EXPECT_EQ(seen & IN_CLOSE_WRITE, 0u) << "opened for writing";
    if (device == "/dev/ttyS0") {
      EXPECT_EQ(seen & IN_OPEN, 0u) << "a serial port was opened";
    }
  }
}

TEST_F(Check, EachProblemIsNamedAndNothingChanges) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to make a root-owned file and run as another user";
  // The sysop ran INSTALL as root: KVARN.DTE is root's, 0644. Everything else is the BBS
  // user's (nobody here).
  for (const auto& dir : {host.Path(), cwd.Path()}) fs::permissions(dir, fs::perms(0755));
  ASSERT_EQ(
      std::system(("chown -R 65534:65534 " + Quoted(world) + " " + Quoted(cwd.Path())).c_str()), 0);
  const std::string daily = world + "/KVARN.DTE";
  ASSERT_EQ(chown(daily.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(daily.c_str(), 0644), 0);
  // The news too: readable by everyone, appended to by root alone.
  const std::string news = world + "/LOGNOW.TXT";
  ASSERT_EQ(chown(news.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(news.c_str(), 0644), 0);
  // A lock left by a killed run ten minutes ago.
  std::ofstream(world + "/PLAYER.DAX") << "K\r\n";
  const std::string lock = world + "/PLAYER.DAX";
  struct timespec old[2];
  clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= 600;
  old[1] = old[0];
  ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
  // A malformed settings line and a node file with a speed no port opens at.
  std::ofstream(world + "/KVARN.INI") << "BBSName = The Vale\r\nCOM1 /dev/ttyS9\r\n";
  std::ofstream(world + "/INFO.3")
      << "0\r\n3\r\nx\r\nx\r\n30\r\n`4Bob\r\nBob\r\nSmith\r\n1\r\n0\r\n12345\r\n"
         "INTERNAL\r\nx\r\nx\r\n";
  ASSERT_EQ(std::system(("chown 65534:65534 " + Quoted(lock) + " " + Quoted(world + "/KVARN.INI") +
                         " " + Quoted(world + "/INFO.3"))
                            .c_str()),
            0);
  ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
  // A node file that is a FIFO: reading it would block the diagnosis for good.
  ASSERT_EQ(mkfifo((world + "/INFO.9").c_str(), 0644), 0);
  // A node file that is a link to nothing.
  ASSERT_EQ(symlink("INFO.gone", (world + "/INFO.8").c_str()), 0);
  // A fresh lock of root's that the BBS's user may read but not write: every visit that
  // finds it there ends at once, however young it is.
  const std::string rootLock = world + "/LOGNOW.TXX";
  std::ofstream(rootLock) << "K\r\n";
  ASSERT_EQ(chown(rootLock.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(rootLock.c_str(), 0644), 0);

  const auto worldBefore = Snapshot(world);
  const auto cwdBefore = Snapshot(cwd.Path());
  Captured check = RunCheck("timeout 20 setpriv --reuid=65534 --regid=65534 --clear-groups ");
  EXPECT_EQ(check.Status, 1) << check.Out << check.Err;
  const struct {
    const char* What;
    std::string Line;
  } expected[] = {
      {"root-owned KVARN.DTE", "PROBLEM  KVARN.DTE: " + daily + " cannot be read and written by " +
                                   "nobody (uid 65534): owner root, group root, mode 0644"},
      {"root-owned LOGNOW.TXT", "PROBLEM  LogNow.TXT: " + news + " cannot be appended to by " +
                                    "nobody (uid 65534): owner root, group root, mode 0644"},
      {"stale lock", "PROBLEM  lock file " + lock + " is 60"},  // 600 s and a little
      {"malformed KVARN.INI line", "PROBLEM  KVARN.INI line 2 ignored: no '='"},
      {"refused speed", "PROBLEM  INFO.3: player 0 (Bob), speed 12345 is refused"},
      {"FIFO node file", "PROBLEM  INFO.9 is a FIFO, not a regular file"},
      {"dangling node file", "PROBLEM  INFO.8 is a symbolic link to a file that does not exist"},
      {"root's lock", "PROBLEM  lock file " + rootLock + " cannot be opened for reading and " +
                          "writing by nobody (uid 65534) (owner root, group root, mode 0644)"},
  };
  for (const auto& finding : expected) {
    EXPECT_NE(check.Out.find(finding.Line), std::string::npos) << finding.What << "\n" << check.Out;
  }
  EXPECT_NE(check.Out.find("8 problems found."), std::string::npos) << check.Out;
  EXPECT_EQ(Snapshot(world), worldBefore);
  EXPECT_EQ(Snapshot(cwd.Path()), cwdBefore);
}

}  // namespace
}  // namespace kvarn::harness
