// The entry: the command tail, the node file path and the failure path around the run.
#include "visit/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fake/fixture.h"
#include "hostfiles/daynumber.h"
#include "hostfiles/programdir.h"
#include "platform/random.h"

namespace kvarn::testing {
namespace {

// Each run test lays out node and data files in the fixture's directory, queues local keys, calls
// RunProgram, and then judges the visit by what is left behind: the fake console, the attach flags
// and DEBUG.MUL. The command tail and node file rules are also called directly, without a run. The
// fixture makes its directory the working directory, so files written by relative name land among
// the test's own. The absence of DEBUG.MUL serves as the sign that a run met no failure.
class DispatchTest : public FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    // getcwd returns its own buffer on success and null on failure, so comparing with oldCwd_ is
    // the error check.
    ASSERT_EQ(getcwd(oldCwd_, sizeof oldCwd_), oldCwd_);
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  void TearDown() override {
    // The old directory comes back before the base teardown, the reverse of SetUp, so the base
    // never finishes with its own directory as the current one.
    ASSERT_EQ(chdir(oldCwd_), 0);
    FakePlatformTest::TearDown();
  }

 private:
  char oldCwd_[4096];
};

TEST(CommandTail, JoinsArgumentsAndKeeps127Bytes) {
  const char* argv[] = {"kvarn", "a", "b c"};
  EXPECT_EQ(CommandTail(3, argv), "a b c");
  EXPECT_EQ(CommandTail(1, argv), "");
  std::string longer(200, 'x');
  const char* many[] = {"kvarn", longer.c_str()};
  // The 200 bytes are cut to 127 without an error.
  EXPECT_EQ(CommandTail(2, many).size(), 127u);
}

TEST_F(DispatchTest, NodeFileNames) {
  // LOCAL anywhere in the tail wins, even beside a number or inside a longer word. Otherwise
  // blanks are trimmed and what follows the first dot is the designation: INFO.3 gives 3, while
  // A.B.C gives B.C. A blank tail leaves the designation empty.
  const struct {
    const char* UpperTail;
    const char* File;
  } kCases[] = {
      {" 3", "INFO.3"},    {" INFO.3", "INFO.3"}, {"  7 ", "INFO.7"},
      {"LOCAL", "INFO.0"}, {"3 LOCAL", "INFO.0"}, {"NONLOCALITY", "INFO.0"},
      {"   ", "INFO."},    {"12", "INFO.12"},     {"A.B.C", "INFO.B.C"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(NodeFilePath(c.UpperTail), ProgramDir + c.File) << c.UpperTail;
}

TEST_F(DispatchTest, DesignationsThatLeaveTheDirectoryAreRefused) {
  // The last tail is built with an explicit length of 3, since a plain literal would end at its
  // zero byte and pass as 1. The literal is split so that the 2 is not read as part of the octal
  // escape.
  for (const std::string& tail :
       std::vector<std::string>{"../../ETC/PASSWD", "/ETC/PASSWD", "..", "X..",
                                std::string("1\0"
                                            "2",
                                            3)}) {
    EXPECT_THROW(NodeFilePath(tail), RuntimeFailure) << tail;
  }
}

TEST_F(DispatchTest, NoTailShowsTheUsageOnTheLocalScreenOnly) {
  RunProgram(dir + "/kvarn", "");
  EXPECT_TRUE(fake.attached);
  EXPECT_FALSE(fake.lineOnStdio);
  for (const char* row :
       {"\x1b[1;1HKVARN - ver 1.0 - compiled March, 1996",
        "\x1b[5;1HKESTROVAN can't be run from the command line..(other than to install,",
        "\x1b[8;1HTo install it, copy KVARN.EXE to your DUSKMOOR directory, and type",
        "\x1b[9;1HKVARN INSTALL <ENTER>",
        "\x1b[11;1HKVARN will then be controlled automagically by DUSKMOOR.",
        "\x1b[13;1HIf you _really_ want to remove KESTROVAN, type KVARN UNINSTALL <ENTER>"}) {
    EXPECT_NE(fake.console.find(row), std::string::npos) << row;
  }
  // Row 6 is checked only for the cursor move to it, not for its text.
  EXPECT_NE(fake.console.find("\x1b[6;1H"), std::string::npos);
  EXPECT_EQ(fake.line, nullptr);
  EXPECT_FALSE(HostFileExists("DEBUG.MUL"));
}

TEST_F(DispatchTest, SettingsProblemsAreShownOnTheSysopsCommandsToo) {
  for (const char* tail : {"", "install"}) {
    WriteHostFile("KVARN.INI", "BBSName = Hollow Oak\nColour = 3\n");
    fake.console.clear();
    fake.TypeLocal("n");  // no module list: install asks, and is told no
    RunProgram(dir + "/kvarn", tail);
    EXPECT_NE(fake.console.find("KVARN.INI line 2 ignored: unknown key COLOUR\r\n"),
              std::string::npos)
        << tail;
  }
}

TEST_F(DispatchTest, VisitsStartedInTheSameSecondDrawDifferently) {
  // The generator's last seed is the node file's, with the hundredths of the time of day.
  std::vector<double> draws;
  // Both starts lie in second 36000 and differ only in the hundredths, 25 against 75. A seed made
  // from whole seconds would give equal draws.
  for (double start : {36000.25, 36000.75}) {
    WriteHostFile("INFO.0",
                  "0\r\n1\r\nx\r\nx\r\n30\r\nRowan\r\nAda\r\nQuill\r\n0\r\n0\r\n0\r\n"
                  "INTERNAL\r\nx\r\nx\r\n");
    WriteHostFile("PLAYER.DAT", std::string(236, '\0'));
    const uint32_t today = static_cast<uint32_t>(TodayNumber());
    std::string record;
    // The day number is stored as four bytes, lowest first: 0x00012345 would become 45 23 01 00.
    for (int b = 0; b < 4; b++) record += static_cast<char>((today >> (8 * b)) & 0xff);
    WriteHostFile("KVARN.DTE", record);  // played today: the too-weary screen draws nothing
    fake.now = start;
    fake.TypeLocal("\r");
    RunProgram(dir + "/kvarn", "LOCAL");
    // This is an assertion because a run that failed early may never have seeded the generator,
    // and comparing its draw would prove nothing.
    ASSERT_FALSE(HostFileExists("DEBUG.MUL")) << ReadHostFile("DEBUG.MUL");
    // The draw continues from the state the run left in the generator, which is how the seed
    // becomes visible here.
    draws.push_back(RandomFraction());
  }
  EXPECT_NE(draws[0], draws[1]);
}

// A player who played today: the visit is the too-weary screen and the farewell.
TEST_F(DispatchTest, TheLineIsStandardInputOutputOnlyForAPortOneToFourBeyondInternal) {
  // The speed decides too: port 1 with TELNET is on standard input and output at 38400, but not at
  // speed 0.
  const struct {
    const char* Port;
    const char* Speed;
    const char* CommType;
    bool OnStdio;
  } kCases[] = {
      {"0", "38400", "TELNET", false},    {"5", "38400", "TELNET", false},
      {"COM1", "38400", "TELNET", false},  // no number: port 0
      {"1", "38400", "TELNET", true},     {"4", "38400", "FOSSIL", true},
      {"1", "38400", "INTERNAL", false},  {"1", "0", "TELNET", false},
  };
  const uint32_t today = static_cast<uint32_t>(TodayNumber());
  std::string record;
  for (int b = 0; b < 4; b++) record += static_cast<char>((today >> (8 * b)) & 0xff);
  for (const auto& c : kCases) {
    const std::string name = std::string(c.Port) + "/" + c.CommType + "/" + c.Speed;
    // Only three lines of the node file vary: the port is the ninth, the speed the eleventh and
    // the type the twelfth.
    WriteHostFile("INFO.3", std::string("0\r\n1\r\nx\r\nx\r\n30\r\nRowan\r\nAda\r\nQuill\r\n") +
                                c.Port + "\r\n0\r\n" + c.Speed + "\r\n" + c.CommType +
                                "\r\nx\r\nx\r\n");
    WriteHostFile("PLAYER.DAT", std::string(236, '\0'));
    WriteHostFile("KVARN.DTE", record);
    WriteHostFile("KVARN.INI", "BBSName =\n");
    fake.console.clear();
    // One fake serves every row, so a flag left true by the row before would hide a run that never
    // attached.
    fake.attached = false;
    fake.TypeLocal("\r");  // the sysop's key answers on every one of them
    RunProgram(dir + "/kvarn", "3");
    EXPECT_TRUE(fake.attached) << name;
    EXPECT_EQ(fake.lineOnStdio, c.OnStdio) << name;
    EXPECT_NE(fake.console.find("Perhaps you're a little too weary..."), std::string::npos) << name;
    // The empty BBSName is as unset.
    EXPECT_NE(fake.console.find("Other Places on the BBS"), std::string::npos) << name;
    EXPECT_FALSE(HostFileExists("DEBUG.MUL")) << name << ReadHostFile("DEBUG.MUL");
  }
}

TEST_F(DispatchTest, MissingNodeFileEndsQuietlyWithTheCauseLogged) {
  RunProgram(dir + "/kvarn", "  7 ");
  EXPECT_EQ(fake.console, "");
  std::string log = ReadHostFile("DEBUG.MUL");
  EXPECT_NE(log.find(dir + "/INFO.7"), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
}

TEST_F(DispatchTest, RefusedDesignationIsLoggedLikeAMissingNodeFile) {
  WriteHostFile("passwd", "not a node file");
  RunProgram(dir + "/kvarn", "../passwd");
  EXPECT_EQ(fake.console, "");
  // The text searched for tells a refusal from a failed open, which logs the file's path instead.
  EXPECT_NE(ReadHostFile("DEBUG.MUL").find("refused node designation"), std::string::npos);
}

TEST_F(DispatchTest, ProgramDirIsTheStartedPathsDirectory) {
  RunProgram(dir + "/sub/../kvarn-link", "");
  // The directory is the started path's text up to and including its last slash. The dot-dot part
  // is kept as it stands, and a link's name is not replaced by its target's.
  EXPECT_EQ(ProgramDir, dir + "/sub/../");
  EXPECT_EQ(ProgramFile, "kvarn-link");
}

}  // namespace
}  // namespace kvarn::testing
