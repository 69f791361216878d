// INSTALL and UNINSTALL on the fake platform: the host directory's files byte for byte,
// the sysop's screens by their texts.
#include "install/install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "fake/fixture.h"
#include "hostfiles/hostlines.h"
#include "hostfiles/programdir.h"
#include "install/listfile.h"
#include "install/sysopscreen.h"

namespace kvarn::testing {
namespace {

namespace fs = std::filesystem;

const std::string kComment = ";Duskmoor 3rd party data file\r\n";
const std::string kMenu = "`0L`2et's `0W`2ander `0T`2he `0F`2orest";

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// Daily-play records, 32-bit little-endian.
std::string Records(const std::vector<uint32_t>& days) {
  std::string bytes;
  for (uint32_t day : days) {
    for (int b = 0; b < 4; b++) bytes += static_cast<char>((day >> (8 * b)) & 0xff);
  }
  return bytes;
}

std::string FreshRecords() { return Records(std::vector<uint32_t>(500, 34700)); }

class InstallTest : public FakePlatformTest {
 protected:
  std::string Command() const { return dir + "/kvarn *"; }
  std::string Entry() const { return Lines({Command(), kMenu}); }

  // Every file of the host directory (links as their targets' names), by name.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      std::string name = e.path().string().substr(dir.size() + 1);
      if (e.is_symlink()) {
        files[name] = "-> " + fs::read_symlink(e.path()).string();
      } else if (e.is_regular_file()) {
        files[name] = ReadHostFile(name);
      }
    }
    return files;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : Snapshot()) names.push_back(name);
    return names;
  }

  void Run(void (*command)(), const std::vector<std::string>& keys) {
    for (const auto& key : keys) fake.TypeLocal(key);
    EXPECT_ENDS(command());
  }

  bool Shown(const std::string& text) const { return fake.console.find(text) != std::string::npos; }
};

const char* const kMissingList[] = {
    "A possible error has been detected.....\r\n"
    "The DUSKMOOR file 3RDPARTY.DAT is missing...\r\n"
    "(KVARN must be run from the same directory as Duskmoor!)\r\n"
    "\r\n"
    "If we're really in your DUSKMOOR directory, may we create one (Y/N)?\r\n"};

TEST_F(InstallTest, NoListAndTheAnswerNWritesNothing) {
  for (bool emptyList : {false, true}) {
    SCOPED_TRACE(emptyList ? "0-byte list" : "no list");
    if (emptyList) WriteHostFile("3RDPARTY.DAT", "");
    fake.console.clear();
    Run(InstallModule, {"x", std::string("\0;", 2), "\r", "n"});
    EXPECT_TRUE(Shown(kMissingList[0]));
    EXPECT_FALSE(Shown("Created"));
    EXPECT_TRUE(Names().empty());  // a 0-byte list is deleted by the test for it
  }
}

TEST_F(InstallTest, NoListAndTheAnswerYCreatesItThenInstalls) {
  for (bool emptyList : {false, true}) {
    SCOPED_TRACE(emptyList ? "0-byte list" : "no list");
    fs::remove_all(dir);
    fs::create_directory(dir);
    if (emptyList) WriteHostFile("3rdparty.dat", "");
    fake.console.clear();
    Run(InstallModule, {"q", "y"});
    EXPECT_TRUE(Shown(std::string(kMissingList[0]) + "\r\nCreated\r\n"));
    EXPECT_TRUE(
        Shown("KESTROVAN Duskmoor Module has been installed into the game!\r\n\r\n"
              "Thanks for trying KESTROVAN, SysOp......hope your users enjoy it.\r\n\r\n"
              "And - thanks to Talbrook for making it possible!\r\n"));
    std::map<std::string, std::string> expected = {
        {"3rdparty.dat", kComment + Entry()},
        {"LogNow.TXT",
         Lines({"  `0Y`2o!", "  `0A`2nyone `0S`2een `0T`2he `0K`2estrovan `0A`2round?",
                NewsSeparatorLine})},
        {"DarkBar.TXT", Lines({"  `%Stable hand:", "  `0Any of you seen the kestrovan around?"})},
        {"KVARN.DTE", FreshRecords()},
    };
    EXPECT_EQ(Snapshot(), expected);
  }
}

TEST_F(InstallTest, ListFileLines) {
  struct Case {
    const char* bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\n\r\n b \r\n", {"a", "", " b "}},
      {"a\nb\n", {"a", "b"}},        // edited on this system
      {"a\r\nlast", {"a", "last"}},  // no line end after the last line
      {"a\r\n\x1a"
       "b\r\n",
       {"a"}},  // Ctrl-Z ends the file
      {"", {}},
  };
  for (const auto& c : cases) {
    WriteHostFile("list", c.bytes);
    EXPECT_EQ(ReadListFile(Path("list")), c.lines) << c.bytes;
  }
}

// A sysop who never answers: the waits sleep in the platform, and a termination request
// (or a hang-up of the terminal) ends the run with nothing written.
TEST_F(InstallTest, QuestionsEndOnTerminationOrHangUp) {
  for (bool hangup : {false, true}) {
    SCOPED_TRACE(hangup ? "hang-up" : "termination");
    fake.terminate = fake.hangup = false;
    fake.After(600, [&] { (hangup ? fake.hangup : fake.terminate) = true; });
    const int waits = fake.waits;
    EXPECT_ENDS(InstallModule());
    EXPECT_LT(fake.waits - waits, 600 * 10);  // woke a few times a second, no more
    EXPECT_TRUE(Names().empty());

    WriteHostFile("3rdparty.dat", kComment + Entry());
    fake.terminate = fake.hangup = false;
    fake.After(600, [&] { (hangup ? fake.hangup : fake.terminate) = true; });
    Run(UninstallModule, {"y", "x"});  // at the file question, in the middle of a line
    EXPECT_EQ(ReadHostFile("3rdparty.dat"), kComment);
    fs::remove(Path("3rdparty.dat"));
  }
}

TEST_F(InstallTest, EmptyLinesVanishOtherLinesStayAndTheEntryGoesLast) {
  // Entries of other modules, the module from another directory and one typed in upper
  // case are other lines: the test is the exact command line.
  std::string upperCommand = Command();
  for (char& c : upperCommand) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> others = {
      ";host list", "/bbs/other/ORC.EXE *", "`0Orcs", "/elsewhere/kvarn *", kMenu,
      "   ",  // a line of blanks is not empty
      upperCommand, "/bbs/last *",          "`2Last"};
  std::string list = Lines({others[0], "", others[1], others[2], "", ""}) +
                     Lines({others[3], others[4], others[5], others[6], "", others[7], others[8]}) +
                     "\x1a"
                     "after the end of the file\r\n";
  WriteHostFile("3RDPARTY.DAT", list);
  WriteHostFile("LOGNOW.TXT", "old news\r\n");
  WriteHostFile("darkbar.txt", "old talk\r\n");
  WriteHostFile("kvarn.dte", Records(std::vector<uint32_t>(502, 40000)));

  Run(InstallModule, {});
  std::map<std::string, std::string> files = Snapshot();
  EXPECT_EQ(files["3RDPARTY.DAT"], Lines(others) + Entry());
  EXPECT_EQ(files["LOGNOW.TXT"],
            "old news\r\n" +
                Lines({"  `0Y`2o!", "  `0A`2nyone `0S`2een `0T`2he `0K`2estrovan `0A`2round?",
                       NewsSeparatorLine}));
  EXPECT_EQ(
      files["darkbar.txt"],
      "old talk\r\n" + Lines({"  `%Stable hand:", "  `0Any of you seen the kestrovan around?"}));
  EXPECT_EQ(files["kvarn.dte"], FreshRecords() + Records({40000, 40000}));
  EXPECT_EQ(files.size(), 4u);  // no lock file, no temporary file, no second spelling
  EXPECT_FALSE(Shown("missing"));
}

TEST_F(InstallTest, SecondInstallChangesNoByte) {
  WriteHostFile("3rdparty.dat", kComment);
  Run(InstallModule, {});
  WriteHostFile("KVARN.DTE", Records({1, 2, 3}));  // a day of play since
  const auto before = Snapshot();
  fake.console.clear();
  Run(InstallModule, {});
  EXPECT_TRUE(Shown("\x1b[3;1HKESTROVAN is already installed!"));
  EXPECT_FALSE(Shown("has been installed"));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(InstallTest, ListOfMoreThan500LinesKeepsEveryLine) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 650; i++) lines.push_back("line " + std::to_string(i));
  WriteHostFile("3rdparty.dat", Lines(lines));
  Run(InstallModule, {});
  EXPECT_EQ(ReadHostFile("3rdparty.dat"), Lines(lines) + Entry());
}

// Another program holds the list's lock, adds a line to the list meanwhile and then frees
// the lock: the rewrite waits for it and keeps the added line.
TEST_F(InstallTest, ListIsRewrittenUnderItsLockFromItsContentsThen) {
  for (bool install : {true, false}) {
    SCOPED_TRACE(install ? "install" : "uninstall");
    const std::string before = install ? kComment : kComment + Entry();
    WriteHostFile("3rdparty.dat", before);
    WriteHostFile("3rdparty.dax", "K\r\n");
    fake.After(5, [&] {
      WriteHostFile("3rdparty.dat", before + "/bbs/new *\r\n`0New\r\n");
      fs::remove(Path("3rdparty.dax"));
    });
    fake.console.clear();
    if (install) {
      Run(InstallModule, {});
    } else {
      Run(UninstallModule, {"y", "n", "\r"});
    }
    EXPECT_TRUE(Shown("Waiting for file access... "));
    EXPECT_EQ(ReadHostFile("3rdparty.dat"),
              kComment + "/bbs/new *\r\n`0New\r\n" + (install ? Entry() : ""));
    EXPECT_FALSE(HostFileExists("3rdparty.dax"));
  }
}

// An install that fails after the list was rewritten (here the news file is a directory)
// takes its entry back out: the list is byte for byte as it was, and INSTALL run again does
// the whole job.
TEST_F(InstallTest, AnInstallThatFailsPartWayIsUndoneAndCanBeRunAgain) {
  const std::string list = kComment + "\r\n/bbs/other/ORC.EXE *\r\n`0Orcs\r\n";
  WriteHostFile("3rdparty.dat", list);
  ASSERT_TRUE(fs::create_directory(Path("LogNow.TXT")));
  EXPECT_THROW(InstallModule(), RuntimeFailure);
  EXPECT_EQ(ReadHostFile("3rdparty.dat"), list);
  EXPECT_EQ(Names(), std::vector<std::string>{"3rdparty.dat"});  // no lock, no temporary file

  fs::remove(Path("LogNow.TXT"));
  Run(InstallModule, {});
  EXPECT_TRUE(Shown("has been installed into the game!"));
  EXPECT_EQ(ReadHostFile("3rdparty.dat"), kComment + "/bbs/other/ORC.EXE *\r\n`0Orcs\r\n" + Entry());
  EXPECT_EQ(ReadHostFile("LogNow.TXT"),
            Lines({"  `0Y`2o!", "  `0A`2nyone `0S`2een `0T`2he `0K`2estrovan `0A`2round?",
                   NewsSeparatorLine}));
  EXPECT_EQ(ReadHostFile("KVARN.DTE"), FreshRecords());
  EXPECT_TRUE(HostFileExists("DarkBar.TXT"));
}

// The list's bound holds for what INSTALL and UNINSTALL write too: a list that would pass
// 16 MiB once rewritten (the entry added, CR-only lines given CR LF) is left as it was,
// since the module's own reader would refuse it ever after; one that just fits is written.
TEST_F(InstallTest, NoListPastItsBoundIsWritten) {
  const int64_t entry = static_cast<int64_t>(Entry().size());
  // Filler lines of 100 bytes and their line ends, then one line that makes the size.
  auto list = [](int64_t size, const std::string& end) {
    std::string text;
    const std::string filler = std::string(98, 'x') + end;
    while (static_cast<int64_t>(text.size() + filler.size() + 200) < size) text += filler;
    text += std::string(static_cast<size_t>(size - static_cast<int64_t>(text.size()) -
                                            static_cast<int64_t>(end.size())),
                        'y') +
            end;
    return text;
  };
  const struct {
    const char* Name;
    bool Uninstall;
    std::string Before;
    std::string After;  // "" when refused
  } cases[] = {
      {"the entry just fits", false, list(kListFileLimit - entry, "\r\n"),
       list(kListFileLimit - entry, "\r\n") + Entry()},
      {"one byte more", false, list(kListFileLimit - entry + 1, "\r\n"), ""},
      {"16 MiB of CR LF lines", false, list(kListFileLimit, "\r\n"), ""},
      {"16 MiB of CR lines", false, list(kListFileLimit - entry, "\r"), ""},
      {"an entry in CR lines", true, kComment + Entry() + list(kListFileLimit - entry - 40, "\r"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteHostFile("3rdparty.dat", c.Before);
    fs::remove(Path("KVARN.DTE"));
    for (const auto& key : {"y", "n", "\r"}) fake.TypeLocal(key);
    fake.console.clear();
    const int status = RunSysopCommand(c.Uninstall, "");
    const std::string after = ReadHostFile("3rdparty.dat");
    if (c.After.empty()) {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(after == c.Before) << after.size() << " bytes";
      EXPECT_TRUE(Shown("failed: cannot write " + Path("3rdparty.dat") + ": the new list would be "))
          << fake.console.substr(0, 2000);
      EXPECT_FALSE(HostFileExists("KVARN.DTE"));
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(after == c.After) << after.size() << " bytes";
      EXPECT_EQ(static_cast<int64_t>(after.size()), kListFileLimit);
    }
  }
}

TEST_F(InstallTest, UninstallWithoutAListEndsWithItsMessage) {
  for (bool emptyList : {false, true}) {
    SCOPED_TRACE(emptyList ? "0-byte list" : "no list");
    if (emptyList) WriteHostFile("3RDPARTY.DAT", "");
    fake.console.clear();
    fake.localKeys.clear();
    Run(UninstallModule, {"y"});
    EXPECT_TRUE(
        Shown("An error has been detected.....\r\n"
              "The DUSKMOOR file 3rdParty.Dat is missing...\r\n"
              "(KVARN must be run from the same directory as Duskmoor!)\r\n"));
    EXPECT_TRUE(Names().empty());
    EXPECT_EQ(fake.localKeys.size(), 1u);  // nothing was asked
  }
}

TEST_F(InstallTest, UninstallWhenNotInstalledTouchesNothing) {
  // The entry of another directory is not this one; the empty line stays on disk.
  WriteHostFile("3RDPARTY.DAT", kComment + "\r\n/elsewhere/kvarn *\r\n" + kMenu + "\r\n");
  WriteHostFile("KVARN.DTE", FreshRecords());
  WriteHostFile("kvarn", "program");
  const auto before = Snapshot();
  Run(UninstallModule, {"y", "y", "\r"});
  EXPECT_TRUE(
      Shown("A small problem....\r\n"
            "KESTROVAN can't be uninstalled, 'cause it appears it isn't installed.\r\n"));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(InstallTest, UninstallAnsweredNChangesNothing) {
  WriteHostFile("3rdparty.dat", kComment + "\r\n" + Entry());
  WriteHostFile("KVARN.DTE", FreshRecords());
  const auto before = Snapshot();
  Run(UninstallModule, {"x", std::string("\0H", 2), "N"});
  const std::string question = "\x1b[3;1HAre you sure you want to remove KESTROVAN? (Y/N)";
  ASSERT_TRUE(Shown(question));
  EXPECT_EQ(fake.console.substr(fake.console.size() - 11), "\x1b[0m\x1b[2J\x1b[H");  // cleared
  EXPECT_FALSE(Shown("disconnected"));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(InstallTest, UninstallRemovesEveryEntryAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> list, after;
  };
  const std::string cmd = Command();
  const Case cases[] = {
      {"once, among others",
       {";c", "", "/a *", "`0A", cmd, kMenu, "", "/b *", "`0B"},
       {";c", "/a *", "`0A", "/b *", "`0B"}},
      {"twice",
       {";c", cmd, kMenu, "/a *", "`0A", cmd, kMenu, "/b *", "`0B"},
       {";c", "/a *", "`0A", "/b *", "`0B"}},
      {"menu line missing at the end", {";c", "/a *", "`0A", cmd}, {";c", "/a *", "`0A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostFile("3RDPARTY.DAT", Lines(c.list));
    WriteHostFile("KVARN.DTE", FreshRecords());
    WriteHostFile("kvarn", "program");
    fake.console.clear();
    Run(UninstallModule, {"y", "n", "\r"});
    EXPECT_EQ(ReadHostFile("3RDPARTY.DAT"), Lines(c.after));
    EXPECT_TRUE(
        Shown("\x1b[2J\x1b[HThe KESTROVAN Duskmoor IGM has been 'disconnected' from DUSKMOOR."));
    EXPECT_TRUE(Shown("\x1b[4;1HErase KESTROVAN files? (Y/N)? n\r\n"));
    EXPECT_EQ(Names(), (std::vector<std::string>{"3RDPARTY.DAT", "KVARN.DTE", "kvarn"}));
  }
}

TEST_F(InstallTest, UninstallFindsTheEntryBeyondLine500) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 600; i++) lines.push_back("line " + std::to_string(i));
  WriteHostFile("3rdparty.dat", Lines(lines) + Entry());
  Run(UninstallModule, {"y", "N", "\r"});
  EXPECT_EQ(ReadHostFile("3rdparty.dat"), Lines(lines));
}

TEST_F(InstallTest, FileQuestionAskedAgainUntilYThenFilesErased) {
  WriteHostFile("3rdparty.dat", Entry());
  WriteHostFile("KVARN.DTE", FreshRecords());
  // The program was started through a link in the host directory.
  fs::create_directory(Path("installed"));
  WriteHostFile("installed/kvarn-bin", "program");
  fs::create_symlink(Path("installed/kvarn-bin"), Path("kvarn"));

  Run(UninstallModule, {"y",                                 // remove it
                        "x", "\r",                           // asked again
                        "y", "e", "s", "\r",                 // a whole word: asked again
                        "n", "\x7f", std::string("\0K", 2),  // taken back, extended key ignored
                        "y", "\r"});
  const std::string ask = "\x1b[4;1HErase KESTROVAN files? (Y/N)? ";
  EXPECT_TRUE(Shown(ask + "x\r\n" + ask + " " + ask + "yes\r\n" + ask + "   " + ask +
                    "n\b \by\r\n"
                    "\x1b[6;1HKVARN.DTE - erased\r\nKVARN.EXE - erased\r\n"));
  EXPECT_EQ(ReadHostFile("3rdparty.dat"), "");
  EXPECT_EQ(Names(), (std::vector<std::string>{"3rdparty.dat", "installed/kvarn-bin"}));
}

// An empty file counts as missing and is erased all the same: the program file too.
TEST_F(InstallTest, EmptyDailyPlayFileAndMissingProgramReportedNotFound) {
  for (bool emptyProgram : {false, true}) {
    SCOPED_TRACE(emptyProgram ? "0-byte program" : "no program");
    WriteHostFile("3rdparty.dat", kComment + Entry());
    WriteHostFile("kvarn.dte", "");
    if (emptyProgram) WriteHostFile("kvarn", "");
    fake.console.clear();
    Run(UninstallModule, {"Y", "Y", "\r"});
    EXPECT_TRUE(Shown("\x1b[6;1HKVARN.DTE not found\r\nKVARN.EXE not found\r\n"));
    EXPECT_EQ(Names(), std::vector<std::string>{"3rdparty.dat"});
    EXPECT_EQ(ReadHostFile("3rdparty.dat"), kComment);
  }
}

}  // namespace
}  // namespace kvarn::testing
