// INSTALL and UNINSTALL of the real program on a pseudo-terminal, in a temporary host
// directory where the program is a symbolic link, as a sysop sets it up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "harness/commands.h"
#include "harness/harness.h"

namespace kvarn::harness {
namespace {

namespace fs = std::filesystem;

const std::string kComment = ";Duskmoor 3rd party data file\r\n";
const std::string kMenu = "`0L`2et's `0W`2ander `0T`2he `0F`2orest\r\n";

std::string Records(int count, uint32_t day) {
  std::string bytes;
  for (int i = 0; i < count; i++) {
    for (int b = 0; b < 4; b++) bytes += static_cast<char>((day >> (8 * b)) & 0xff);
  }
  return bytes;
}

// Pumps until the condition holds; false after the timeout.
bool PumpUntil(PtyProgram& run, const std::function<bool()>& done,
               double timeout = kDefaultTimeout) {
  const double until = Now() + timeout;
  while (!done()) {
    if (Now() > until || run.Exited()) return done();
    run.Pump(0.02);
  }
  return true;
}

class InstallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link's target is a copy, so that a link followed by mistake erases no build file.
    fs::copy_file(KVARN_BINARY, installed.Path("kvarn-installed"));
    host.Link("kvarn", installed.Path("kvarn-installed"));
  }
  std::string Entry(const HostDir& dir) const { return dir.Path("kvarn") + " *\r\n" + kMenu; }

  HostDir installed;
  HostDir host;
};

TEST_F(InstallRun, FullInstallFromNoListFile) {
  PtyProgram run(host.Path("kvarn"), {"install"}, {.dir = host.Path()});
  const auto& screen = run.Screen();
  ASSERT_TRUE(run.WaitForText("may we create one (Y/N)?")) << screen.Text();
  EXPECT_EQ(screen.Row(1), "A possible error has been detected.....");
  EXPECT_EQ(screen.Row(2), "The DUSKMOOR file 3RDPARTY.DAT is missing...");
  EXPECT_EQ(screen.Row(3), "(KVARN must be run from the same directory as Duskmoor!)");
  EXPECT_EQ(screen.Row(4), "");
  EXPECT_EQ(screen.Row(5), "If we're really in your DUSKMOOR directory, may we create one (Y/N)?");
  run.Type("y");
  ASSERT_EQ(run.WaitForExit(), 0) << screen.Text();
  EXPECT_EQ(screen.Row(1), "The KESTROVAN Duskmoor Module has been installed into the game!");
  EXPECT_EQ(screen.Row(2), "");
  EXPECT_EQ(screen.Row(3), "Thanks for trying KESTROVAN, SysOp......hope your users enjoy it.");
  EXPECT_EQ(screen.Row(5), "And - thanks to Talbrook for making it possible!");

  EXPECT_EQ(host.Read("3rdparty.dat"), kComment + Entry(host));
  EXPECT_EQ(host.Read("LogNow.TXT"),
            "  `0Y`2o!\r\n  `0A`2nyone `0S`2een `0T`2he `0K`2estrovan `0A`2round?\r\n`." +
                std::string(32, ' ') + "`2-`0=`2-`0=`2-`0=`2-\r\n");
  EXPECT_EQ(host.Read("DarkBar.TXT"),
            "  `%Stable hand:\r\n  `0Any of you seen the kestrovan around?\r\n");
  EXPECT_EQ(host.Read("KVARN.DTE"), Records(500, 34700));
}

TEST_F(InstallRun, FullUninstallErasesTheLinkNotTheProgram) {
  const std::string others = "/bbs/orc *\r\n`0Orcs\r\n";
  host.Write("3RDPARTY.DAT", kComment + Entry(host) + others);
  host.Write("KVARN.DTE", Records(500, 34700));
  PtyProgram run(host.Path("kvarn"), {"UNINSTALL"}, {.dir = host.Path()});
  const auto& screen = run.Screen();
  ASSERT_TRUE(run.WaitForText("Are you sure")) << screen.Text();
  EXPECT_EQ(screen.Row(3), "Are you sure you want to remove KESTROVAN? (Y/N)");
  run.Type("y");
  const std::string ask = "Erase KESTROVAN files? (Y/N)?";
  ASSERT_TRUE(run.WaitForText(ask)) << screen.Text();
  EXPECT_EQ(screen.Row(1), "The KESTROVAN Duskmoor IGM has been 'disconnected' from DUSKMOOR.");
  EXPECT_EQ(screen.Row(4), ask);
  EXPECT_EQ(host.Read("3RDPARTY.DAT"), kComment + others);

  // A wrong answer is erased and the question asked again on its row.
  for (const std::string answer : {"x", "yes"}) {
    run.Type(answer);
    ASSERT_TRUE(PumpUntil(run, [&] { return screen.Row(4) == ask + " " + answer; }))
        << screen.Text();
    run.Type("\r");
    ASSERT_TRUE(PumpUntil(run, [&] { return screen.Row(4) == ask && screen.CursorRow() == 4; }))
        << screen.Text();
  }
  run.Type("nq\x7f\x7fY\r");  // Backspace takes typed keys back
  ASSERT_EQ(run.WaitForExit(), 0) << screen.Text();
  EXPECT_EQ(screen.Row(4), ask + " Y");
  EXPECT_EQ(screen.Row(6), "KVARN.DTE - erased");
  EXPECT_EQ(screen.Row(7), "KVARN.EXE - erased");
  EXPECT_FALSE(fs::exists(fs::symlink_status(host.Path("kvarn"))));
  EXPECT_FALSE(host.Exists("KVARN.DTE"));
  EXPECT_TRUE(fs::exists(installed.Path("kvarn-installed")));
  EXPECT_EQ(host.Read("3RDPARTY.DAT"), kComment + others);
}

// A sysop's question that no key can ever answer is answered N with a line saying why,
// instead of sleeping until the run is killed: standard input from /dev/null or a closed
// pipe (a sysop's or a package's script), or a terminal gone without a SIGHUP (one that is
// not the controlling terminal).
TEST_F(InstallRun, AQuestionNoKeyCanAnswerIsANo) {
  const std::string entry = kComment + Entry(host);
  struct Case {
    const char* Name;
    const char* Command;
    const char* Question;
    const char* Why;
  } cases[] = {
      {"/dev/null", "INSTALL", "may we create one (Y/N)?", "standard input is /dev/null"},
      {"closed pipe", "INSTALL", "may we create one (Y/N)?", "standard input is a pipe at its end"},
      {"terminal gone", "INSTALL", "may we create one (Y/N)?",
       "the terminal on standard input hung up"},
      {"/dev/null", "UNINSTALL", "Are you sure you want to remove KESTROVAN? (Y/N)",
       "standard input is /dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Command) + " with " + c.Name);
    const bool uninstall = std::string(c.Command) == "UNINSTALL";
    if (uninstall) {
      host.Write("3RDPARTY.DAT", entry);
    } else {
      fs::remove(host.Path("3RDPARTY.DAT"));
    }
    const std::string why = std::string("No key can answer: ") + c.Why + ". Taken as N.";
    CallerLine terminal;  // a terminal that is not the controlling one: no SIGHUP
    int input = -1;
    RunOptions options{.dir = host.Path()};
    if (std::string(c.Name) == "/dev/null") {
      input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      options.stdinFd = input;
    } else if (std::string(c.Name) == "closed pipe") {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      ::close(ends[1]);
      input = ends[0];
      options.stdinFd = input;
    } else {
      options.stdioPath = terminal.SlavePath();
    }
    PtyProgram run(host.Path("kvarn"), {c.Command}, options);
    if (input >= 0) ::close(input);
    if (!options.stdioPath.empty()) {
      ASSERT_TRUE(terminal.WaitFor(c.Question)) << terminal.Received();
      terminal.HangUp();
    }
    // Nothing was done, and no sysop said N: a failure.
    ASSERT_EQ(run.WaitForExit(), 1) << run.Screen().Text() << terminal.Received();
    std::string shown = run.Screen().Text();
    if (options.stdioPath.empty()) {
      EXPECT_TRUE(run.Screen().Contains(c.Question)) << shown;
    } else {
      shown = run.Raw();  // standard error: the local screen hung up with the terminal
    }
    EXPECT_NE(shown.find(why), std::string::npos) << shown;
    if (uninstall) {
      EXPECT_EQ(host.Read("3RDPARTY.DAT"), entry);
    } else {
      EXPECT_FALSE(host.Exists("3RDPARTY.DAT"));
    }
    for (const char* name : {"LogNow.TXT", "DarkBar.TXT", "KVARN.DTE", "DEBUG.MUL"})
      EXPECT_FALSE(host.Exists(name)) << name;
  }
  // From a script, standard output and error to files: the reason is on standard error.
  fs::remove(host.Path("3RDPARTY.DAT"));
  const std::string out = installed.Path("out"), err = installed.Path("err");
  ASSERT_EQ(WEXITSTATUS(std::system(("cd '" + host.Path() + "' && timeout 10 ./kvarn INSTALL " +
                                      "</dev/null >'" + out + "' 2>'" + err + "'")
                                         .c_str())),
            1);
  EXPECT_EQ(installed.Read("err"),
            "kvarn: No key can answer: standard input is /dev/null. Taken as N.\n");
  EXPECT_FALSE(host.Exists("3RDPARTY.DAT"));
}

// A sysop's script: answers piped in are taken one a line, the screen's lines reach
// standard output as plain text, and the exit status says whether it was done. An answer
// missing (the input at its end, a last line without its line end) is an N no sysop gave,
// said on standard error: exit 1.
TEST_F(InstallRun, PipedAnswersAreTakenAndTheLinesReachThePipe) {
  const std::string list = kComment + Entry(host);
  const std::string sure = "Are you sure you want to remove KESTROVAN? (Y/N)\n";
  const std::string gone = "The KESTROVAN Duskmoor IGM has been 'disconnected' from DUSKMOOR.\n";
  const std::string ask = "Erase KESTROVAN files? (Y/N)? ";
  const std::string atEnd = "No key can answer: standard input is a pipe at its end. Taken as N.";
  const struct {
    const char* Answers;  // printf's text
    int Status;
    bool Removed, Erased;
    std::string Out, Err;
  } cases[] = {
      {"y\\ny\\n", 0, true, true,
       sure + gone + ask + "y\n" + "KVARN.DTE - erased\nKVARN.EXE - erased\n", ""},
      {" YES \\r\\nn\\n", 0, true, false, sure + gone + ask + "n\n", ""},
      {"y\\nmaybe\\nN\\n", 0, true, false, sure + gone + ask + "maybe\n" + ask + "N\n", ""},
      {"n\\n", 0, false, false, sure, ""},
      {"y\\n", 1, true, false, sure + gone + ask + "\n" + atEnd + "\n", "kvarn: " + atEnd + "\n"},
      {"y\\ny", 1, true, false,
       sure + gone + ask + "\nNo key can answer: standard input is a pipe at its end (its last " +
           "line has no line end). Taken as N.\n",
       "kvarn: No key can answer: standard input is a pipe at its end (its last line has no line "
       "end). Taken as N.\n"},
      {"maybe\\n", 1, false, false, sure + atEnd + "\n", "kvarn: " + atEnd + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Answers);
    host.Write("3RDPARTY.DAT", list);
    host.Write("KVARN.DTE", Records(500, 34700));
    if (!fs::exists(fs::symlink_status(host.Path("kvarn"))))
      host.Link("kvarn", installed.Path("kvarn-installed"));
    const Captured run = RunCaptured("cd " + Quoted(host.Path()) + " && { printf '" + c.Answers +
                                     "' | timeout 10 ./kvarn UNINSTALL; }");
    EXPECT_EQ(run.Status, c.Status) << run.Out << run.Err;
    EXPECT_EQ(run.Out, c.Out);
    EXPECT_EQ(run.Err, c.Err);
    EXPECT_EQ(host.Read("3RDPARTY.DAT"), c.Removed ? kComment : list);
    EXPECT_EQ(host.Exists("KVARN.DTE"), !c.Erased);
    EXPECT_EQ(fs::exists(fs::symlink_status(host.Path("kvarn"))), !c.Erased);
  }
  // INSTALL: its question answered from the pipe, the lines kept in a file; then again, its
  // "already installed" line through a pipe, and a success.
  fs::remove(host.Path("3RDPARTY.DAT"));
  const Captured first = RunCaptured("cd " + Quoted(host.Path()) +
                                     " && { printf 'y\\n' | timeout 10 ./kvarn INSTALL; }");
  EXPECT_EQ(first.Status, 0) << first.Out << first.Err;
  EXPECT_EQ(first.Out,
            "A possible error has been detected.....\n"
            "The DUSKMOOR file 3RDPARTY.DAT is missing...\n"
            "(KVARN must be run from the same directory as Duskmoor!)\n\n"
            "If we're really in your DUSKMOOR directory, may we create one (Y/N)?\n\nCreated\n"
            "The KESTROVAN Duskmoor Module has been installed into the game!\n\n"
            "Thanks for trying KESTROVAN, SysOp......hope your users enjoy it.\n\n"
            "And - thanks to Talbrook for making it possible!\n");
  EXPECT_EQ(host.Read("3rdparty.dat"), kComment + Entry(host));
  const Captured again = RunCaptured("cd " + Quoted(host.Path()) +
                                     " && { { timeout 10 ./kvarn INSTALL; echo \"exit $?\"; } | cat; }");
  EXPECT_EQ(again.Out, "KESTROVAN is already installed!\nexit 0\n");
  EXPECT_EQ(again.Err, "");

  // A line longer than any answer keeps only its first 4,096 bytes: 4,608 x's and a y are
  // no yes, whichever part of the line its last read brought.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::string longLine = std::string(4608, 'x') + "y\n";
  ASSERT_EQ(::write(ends[1], longLine.data(), longLine.size()),
            static_cast<ssize_t>(longLine.size()));
  ::close(ends[1]);
  PtyProgram run(host.Path("kvarn"), {"UNINSTALL"}, {.dir = host.Path(), .stdinFd = ends[0]});
  ::close(ends[0]);
  EXPECT_EQ(run.WaitForExit(), 1) << run.Screen().Text();
  EXPECT_EQ(host.Read("3rdparty.dat"), kComment + Entry(host));
}

// INSTALL and UNINSTALL that cannot do what they were asked say why, naming the file, and
// exit 1: on the terminal, and on standard error when standard output is a file.
TEST_F(InstallRun, WhatCouldNotBeDoneIsSaidAndExitsOne) {
  const std::string list = host.Path("3RDPARTY.DAT");
  const std::string tooLarge = "failed: " + list + " is 16777217 bytes, far more than such a " +
                               "file holds (at most 16777216): not read";
  const struct {
    const char* Name;
    const char* Command;
    std::function<void()> Make;
    std::string Why;
  } cases[] = {
      {"a list past its bound", "INSTALL",
       [&] {
         host.Write("3RDPARTY.DAT", kComment);
         ASSERT_EQ(::truncate(list.c_str(), (int64_t{16} << 20) + 1), 0);
       },
       "INSTALL " + tooLarge},
      {"a list past its bound", "UNINSTALL",
       [&] {
         host.Write("3RDPARTY.DAT", kComment + Entry(host));
         ASSERT_EQ(::truncate(list.c_str(), (int64_t{16} << 20) + 1), 0);
       },
       "UNINSTALL " + tooLarge},
      {"no list", "UNINSTALL", [&] { fs::remove(list); },
       "Nothing was changed: no 3RDPARTY.DAT in " + host.Path() + "/."},
      {"no entry", "UNINSTALL", [&] { host.Write("3RDPARTY.DAT", kComment); },
       "Nothing was changed: " + list + " holds no entry for " + host.Path("kvarn") + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Command) + ", " + c.Name);
    c.Make();
    {
      PtyProgram run(host.Path("kvarn"), {c.Command}, {.dir = host.Path()});
      EXPECT_EQ(run.WaitForExit(), 1) << run.Screen().Text();
      // Its long line wrapped at 80 columns (the blank at a row's end not kept).
      std::string shown = run.Screen().Text(), why = c.Why;
      for (std::string* text : {&shown, &why}) std::erase_if(*text, [](char b) { return b == '\n' || b == ' '; });
      EXPECT_NE(shown.find(why), std::string::npos) << c.Why << "\n" << run.Screen().Text();
    }
    const Captured run =
        RunCaptured("cd " + Quoted(host.Path()) + " && timeout 10 ./kvarn " + c.Command);
    EXPECT_EQ(run.Status, 1);
    EXPECT_NE(run.Out.find(c.Why + "\n"), std::string::npos) << run.Out;
    EXPECT_EQ(run.Out.find('\x1b'), std::string::npos) << run.Out;
    EXPECT_EQ(run.Err.find("kvarn: " + c.Why + "\n"), 0u) << run.Err;
    fs::remove(host.Path("DEBUG.MUL"));
  }
}

// A termination while INSTALL waits for the news file's lock ends the run, and the entry it
// had already added goes back out: INSTALL run again does the whole job.
TEST_F(InstallRun, ATerminationDuringALockWaitTakesTheEntryBackOut) {
  const std::string list = kComment + "/bbs/orc *\r\n`0Orcs\r\n";
  host.Write("3RDPARTY.DAT", list);
  host.Write("LogNow.TXX", "K\r\n");  // another node is writing the news
  {
    PtyProgram run(host.Path("kvarn"), {"INSTALL"}, {.dir = host.Path()});
    ASSERT_TRUE(run.WaitForText("Waiting for file access...")) << run.Screen().Text();
    ASSERT_EQ(host.Read("3RDPARTY.DAT"), list + Entry(host));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitForExit(), 1) << run.Screen().Text();  // not installed
  }
  EXPECT_EQ(host.Read("3RDPARTY.DAT"), list);
  EXPECT_FALSE(host.Exists("3rdparty.daX"));
  EXPECT_EQ(host.Read("LogNow.TXX"), "K\r\n");
  EXPECT_FALSE(host.Exists("LogNow.TXT"));
  fs::remove(host.Path("LogNow.TXX"));
  PtyProgram again(host.Path("kvarn"), {"INSTALL"}, {.dir = host.Path()});
  ASSERT_EQ(again.WaitForExit(), 0);
  EXPECT_EQ(host.Read("3RDPARTY.DAT"), list + Entry(host));
  EXPECT_TRUE(host.Exists("LogNow.TXT"));
}

// A PWD that does not name the current directory (a BBS that changed directory without
// setting it) is not taken: INSTALL started as ./kvarn installs where it runs, not into the
// host directory that PWD names.
TEST_F(InstallRun, AStalePwdIsNotTheCurrentDirectory) {
  HostDir other;
  other.Link("kvarn", installed.Path("kvarn-installed"));
  other.Write("3RDPARTY.DAT", kComment);
  host.Write("3RDPARTY.DAT", kComment);
  PtyProgram run("./kvarn", {"INSTALL"}, {.dir = host.Path(), .env = {"PWD=" + other.Path()}});
  ASSERT_EQ(run.WaitForExit(), 0) << run.Screen().Text();
  EXPECT_EQ(host.Read("3RDPARTY.DAT"), kComment + Entry(host));
  EXPECT_EQ(other.Read("3RDPARTY.DAT"), kComment);
  EXPECT_FALSE(other.Exists("KVARN.DTE"));
}

// A power cut must never leave an empty or partial 3RDPARTY.DAT: the new list is flushed
// to disk before it is renamed over the old one. Seen in the system calls of real runs
// (strace -y names the file behind each descriptor): at every rename onto the list, the
// renamed file was written and flushed (fsync or fdatasync) after its last write.
TEST_F(InstallRun, TheNewListIsFlushedBeforeItIsRenamedOverTheOld) {
  const char* const kStrace = "/usr/bin/strace";
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/setup.sh)";
  const std::string others = "/bbs/orc *\r\n`0Orcs\r\n";
  host.Write("3RDPARTY.DAT", kComment + others);
  struct Step {
    const char* command;
    std::vector<std::pair<std::string, std::string>> answers;  // a text shown, the keys then
  } steps[] = {{"INSTALL", {}},
               {"UNINSTALL", {{"Are you sure", "y"}, {"Erase KESTROVAN files?", "n\r"}}}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    const std::string log = installed.Path(std::string(step.command) + ".trace");
    {
      PtyProgram run(kStrace,
                     {"-f", "-y", "-qq", "-o", log, "-e",
                      "trace=write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,sync,syncfs,"
                      "rename,renameat,renameat2",
                      host.Path("kvarn"), step.command},
                     // The leak checker of a sanitizer build cannot run under ptrace.
                     {.dir = host.Path(), .env = {"ASAN_OPTIONS=detect_leaks=0"}});
      // strace tells on the terminal when it cannot trace (no ptrace in this container).
      run.Pump(0.05);
      if (run.Screen().Contains("strace:")) GTEST_SKIP() << run.Screen().Text();
      for (const auto& [text, keys] : step.answers) {
        ASSERT_TRUE(run.WaitForText(text)) << run.Screen().Text();
        run.Type(keys);
      }
      ASSERT_EQ(run.WaitForExit(), 0) << run.Screen().Text();
    }
    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    const std::regex written(
        R"re((?:write|pwrite64|writev|pwritev2?)\(\d+<([^>]*)>, .*\) = [1-9])re");
    const std::regex flushed(R"re((?:fsync|fdatasync)\(\d+<([^>]*)>\) = 0)re");
    const std::regex synced(R"re((?:sync|syncfs)\(.*\) = 0)re");
    // renameat and renameat2 name a directory descriptor before each path.
    const std::regex renamed(
        R"re(rename(?:at2?)?\((?:[^<,]*<([^>]*)>, )?"([^"]*)", (?:[^<,]*<([^>]*)>, )?"([^"]*)".*\) = 0)re");
    std::set<std::string> everWritten, unflushed;
    int renames = 0;
    std::string line;
    while (std::getline(all, line)) {
      std::smatch m;
      if (std::regex_search(line, m, written)) {
        everWritten.insert(m[1]);
        unflushed.insert(m[1]);
      } else if (std::regex_search(line, m, flushed)) {
        unflushed.erase(m[1]);
      } else if (std::regex_search(line, m, synced)) {
        unflushed.clear();
      } else if (std::regex_search(line, m, renamed)) {
        std::string to = fs::path(m[4].str()).filename().string();
        for (char& c : to) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (to != "3rdparty.dat") continue;
        renames++;
        const fs::path base = m[1].matched ? fs::path(m[1].str()) : fs::path(host.Path());
        const std::string from = fs::weakly_canonical(base / m[2].str()).string();
        EXPECT_TRUE(everWritten.count(from)) << "renamed a file not seen written: " << line;
        EXPECT_FALSE(unflushed.count(from)) << "renamed before it was flushed: " << line;
      }
    }
    EXPECT_EQ(renames, 1) << all.str();
  }
  EXPECT_EQ(host.Read("3RDPARTY.DAT"), kComment + others);
}

// Waits until the file is no longer the one that was there (another inode, size or time):
// the first moment a rewrite can be seen from outside.
void WaitForFileToChange(const std::string& path, double timeout) {
  struct stat was {};
  ::stat(path.c_str(), &was);
  const double until = Now() + timeout;
  while (Now() < until) {
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0 || now.st_ino != was.st_ino || now.st_size != was.st_size ||
        now.st_mtim.tv_nsec != was.st_mtim.tv_nsec || now.st_mtim.tv_sec != was.st_mtim.tv_sec) {
      return;
    }
  }
}

// SIGKILL during real installs, at random moments and at the moment the list is first seen
// to change: the list is always the old bytes or the new ones, never a mixture, a
// truncation or an empty file.
TEST_F(InstallRun, KilledWhileRewritingTheListLeavesOldOrNewList) {
  std::string old = kComment;
  for (int i = 0; i < 40000; i++) old += "/bbs/module" + std::to_string(i) + " *\r\n`0Module\r\n";

  // How long a whole run takes here, to spread the random kills over it.
  double took;
  {
    host.Write("3RDPARTY.DAT", old);
    const double start = Now();
    PtyProgram run(host.Path("kvarn"), {"INSTALL"}, {.dir = host.Path()});
    ASSERT_EQ(run.WaitForExit(), 0);
    took = Now() - start;
    ASSERT_EQ(host.Read("3RDPARTY.DAT"), old + Entry(host));
  }

  std::mt19937 random(20261222);
  std::uniform_real_distribution<double> moment(0.0, took * 1.2);
  for (int i = 0; i < 40; i++) {
    HostDir dir;  // fresh each time: a killed run leaves its lock file behind
    dir.Link("kvarn", installed.Path("kvarn-installed"));
    dir.Write("3RDPARTY.DAT", old);
    {
      PtyProgram run(dir.Path("kvarn"), {"INSTALL"}, {.dir = dir.Path()});
      if (i % 2 == 0) {
        run.Pump(moment(random));
      } else {
        WaitForFileToChange(dir.Path("3RDPARTY.DAT"), kDefaultTimeout);
      }
      if (!run.Exited()) run.Signal(SIGKILL);
      run.WaitForExit();
    }
    const std::string list = dir.Read("3RDPARTY.DAT");
    ASSERT_TRUE(list == old || list == old + Entry(dir))
        << "run " << i << ": " << list.size() << " bytes";
  }
}

// The file question is a typed line: a "Y" typed without its Enter, and then the keyboard
// gone (a terminal that is not the controlling one, so no SIGHUP), is no answer. It is taken
// as N: the entry is out of the list (that question was answered), and no file is erased.
TEST_F(InstallRun, AHalfTypedAnswerWhoseKeyboardGoesIsANo) {
  const std::string others = "/bbs/orc *\r\n`0Orcs\r\n";
  host.Write("3RDPARTY.DAT", kComment + Entry(host) + others);
  host.Write("KVARN.DTE", Records(500, 34700));
  CallerLine terminal;
  PtyProgram run(host.Path("kvarn"), {"UNINSTALL"},
                 {.dir = host.Path(), .stdioPath = terminal.SlavePath()});
  ASSERT_TRUE(terminal.WaitFor("(Y/N)")) << terminal.Received();
  terminal.Send("y");
  const std::string ask = "Erase KESTROVAN files? (Y/N)? ";
  ASSERT_TRUE(terminal.WaitFor(ask)) << terminal.Received();
  terminal.Send("Y");
  ASSERT_TRUE(terminal.WaitFor(ask + "Y")) << terminal.Received();  // echoed: it was typed
  terminal.HangUp();
  EXPECT_GE(run.WaitForExit(), 0) << "still running";
  // Standard error, the local screen having gone with the terminal.
  EXPECT_NE(run.Raw().find("kvarn: No key can answer: the terminal on standard input hung up. "
                           "Taken as N."),
            std::string::npos)
      << run.Raw();
  EXPECT_EQ(host.Read("3RDPARTY.DAT"), kComment + others);
  EXPECT_EQ(host.Read("KVARN.DTE"), Records(500, 34700));
  EXPECT_TRUE(fs::exists(fs::symlink_status(host.Path("kvarn"))));
}

}  // namespace
}  // namespace kvarn::harness
