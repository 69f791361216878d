/*
 * Checks the files shared with the host game: player records read by index under a lock file,
 * news, bar and mail text appended line by line, and the day numbers used for dates. Most tests
 * write a file into the fake host directory, call one function and compare the bytes left behind.
 * They also check that no lock file remains and that an existing file keeps its own spelling.
 * LoadPlayerRecord takes its index from NodeInfo.PlayerIndex, so that must be set first, and
 * leaves its results in PlayerBuffer and PlayerValues.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "door/input.h"
#include "fake/fixture.h"
#include "hostfiles/daynumber.h"
#include "hostfiles/hostlines.h"
#include "hostfiles/locks.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/player.h"
#include "hostfiles/programdir.h"

namespace kvarn::testing {
namespace {

// The length byte is given apart from the name so that a test can make them disagree. Numbers are
// stored low byte first: level 0x0102 becomes the bytes 02 01, and horse -1 becomes ff ff.
std::string Record(uint8_t nameLength, const std::string& name, int16_t level, uint8_t sex, int16_t horse) {
  std::string r(kPlayerRecordSize, '\x55');  // the host's own data around the fields
  r[0] = static_cast<char>(nameLength);
  // Padding and then cutting gives exactly 20 characters, so the replacement never changes the
  // record size or moves later fields.
  r.replace(1, 20, (name + std::string(20, ' ')).substr(0, 20));
  r[127] = static_cast<char>(level & 0xff);
  r[128] = static_cast<char>((level >> 8) & 0xff);
  r[162] = static_cast<char>(sex);
  r[180] = static_cast<char>(horse & 0xff);
  r[181] = static_cast<char>((horse >> 8) & 0xff);
  return r;
}

using PlayerFileTest = FakePlatformTest;

TEST_F(PlayerFileTest, LoadsOwnRecordUnderTheLockAndChangesNothing) {
  // Level 0x0102 would read as 0x0201 if the bytes were swapped. Length 3 counts the color code
  // too, hence the name "`4B" below.
  const std::string file = Record(5, "Alice", 12, 1, 0) + Record(3, "`4Bob", 0x0102, 5, -1);
  WriteHostFile("player.dat", file);
  // Indexes start at 0, so 1 selects the second record.
  NodeInfo.PlayerIndex = 1;
  LoadPlayerRecord();
  EXPECT_EQ(PlayerValues.Level, 0x0102);
  EXPECT_EQ(PlayerValues.Sex, 5);
  EXPECT_EQ(PlayerValues.Horse, -1);
  EXPECT_EQ(PlayerRecordName(PlayerBuffer), "`4B");
  EXPECT_EQ(ReadPlayerName(0), "Alice");
  EXPECT_EQ(ReadHostFile("player.dat"), file);
  // The lock's name is the data file's name with its last letter turned into X, so both possible
  // spellings are checked.
  EXPECT_FALSE(HostFileExists("PLAYER.DAX"));
  EXPECT_FALSE(HostFileExists("player.daX"));
}

TEST_F(PlayerFileTest, NameIsAtMostTheTwentyCharactersOfTheField) {
  // A length of 25 is held to the field's 20 characters, and a length of 0 gives an empty name
  // whatever the field contains.
  WriteHostFile("PLAYER.DAT", Record(25, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 1, 0, 0) + Record(0, "Ghost", 1, 0, 0));
  EXPECT_EQ(ReadPlayerName(0), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(ReadPlayerName(1), "");
}

TEST_F(PlayerFileTest, RecordBeyondTheEndReadsAsZeros) {
  // The second record is cut after its level.
  WriteHostFile("PLAYER.DAT", Record(5, "Alice", 12, 5, 1) + Record(3, "Bob", 7, 5, 1).substr(0, 130));
  // The 130 bytes kept end just after the level at 127 and 128; sex at 162 and horse at 180 are
  // cut off and must read as 0, not as old buffer contents.
  NodeInfo.PlayerIndex = 1;
  LoadPlayerRecord();
  EXPECT_EQ(PlayerRecordName(PlayerBuffer), "Bob");
  EXPECT_EQ(PlayerValues.Level, 7);
  EXPECT_EQ(PlayerValues.Sex, 0);
  EXPECT_EQ(PlayerValues.Horse, 0);
  // A record wholly past the end must clear what the previous load left in the buffer.
  NodeInfo.PlayerIndex = 40;
  LoadPlayerRecord();
  EXPECT_EQ(PlayerBuffer.NameLength, 0);
  EXPECT_EQ(PlayerValues.Level, 0);
  // Reading past the end must not lengthen the file.
  EXPECT_EQ(ReadHostFile("PLAYER.DAT").size(), kPlayerRecordSize + 130u);
}

TEST_F(PlayerFileTest, MissingPlayerFileFailsAndLeavesNoLock) {
  EXPECT_THROW(LoadPlayerRecord(), RuntimeFailure);
  EXPECT_FALSE(HostFileExists("PLAYER.DAX"));
  EXPECT_THROW(ReadPlayerName(-1), RuntimeFailure);
}

TEST_F(PlayerFileTest, ReadWaitsForAnotherNodesLock) {
  WriteHostFile("PLAYER.DAT", Record(3, "Bob", 2, 0, 0));
  WriteHostFile("PLAYER.DAX", "K\r\n");
  // The lock goes away after 2.5 seconds, but the reader notices only at its next try: three waits
  // of 18 ticks, 54 in all.
  fake.After(2.5, [this] { std::remove(Path("PLAYER.DAX").c_str()); });
  const uint32_t start = TickCount();
  EXPECT_EQ(ReadPlayerName(0), "Bob");
  EXPECT_EQ(TickCount() - start, 3u * 18);
  EXPECT_FALSE(HostFileExists("PLAYER.DAX"));
}

using HostLinesTest = FakePlatformTest;

TEST_F(HostLinesTest, NewsEntryLines) {
  EXPECT_EQ(NewsSeparatorLine, "`.                                `2-`0=`2-`0=`2-`0=`2-");
  EXPECT_EQ(NewsSeparatorLine.size(), 55u);
  const struct {
    int messages;
    std::string line;
  } cases[] = {
      {0, "  `4Bob`2 `0H`2ad `0N`2o `0M`2essages `0T`2o `0D`2eliver `0T`2oday!"},
      {1, "  `4Bob`2 `0D`2elivered `0A `0M`2essage `0T`2oday!"},
      {2, "  `4Bob`2 `0D`2elivered 2 `0M`2essages `0T`2oday!"},
      {57, "  `4Bob`2 `0D`2elivered 57 `0M`2essages `0T`2oday!"},
  };
  // The wording depends on the count: 0 has its own sentence, 1 is written as "A" with a singular
  // noun, and larger counts appear as digits.
  for (const auto& c : cases) EXPECT_EQ(DeliveryNewsLine("`4Bob`2", c.messages), c.line) << c.messages;
}

TEST_F(HostLinesTest, NewsAndBarAppendsCreateThenFollowTheLastByte) {
  AppendNewsLines({DeliveryNewsLine("`%Ann", 1), NewsSeparatorLine});
  EXPECT_EQ(ReadHostFile("LogNow.TXT"),
            "  `%Ann `0D`2elivered `0A `0M`2essage `0T`2oday!\r\n" + NewsSeparatorLine + "\r\n");
  // The host's own file, in its own spelling and without a final line end, is appended to.
  std::remove(Path("LogNow.TXT").c_str());
  WriteHostFile("DARKBAR.TXT", "old talk");
  AppendBarLines({"  `%Stable hand:", "  `0Any of you seen the kestrovan around?"});
  // The first new line joins "old talk" directly, because no line end is added before it.
  EXPECT_EQ(ReadHostFile("DARKBAR.TXT"), "old talk  `%Stable hand:\r\n  `0Any of you seen the kestrovan around?\r\n");
  EXPECT_FALSE(HostFileExists("DarkBar.TXT"));
  EXPECT_FALSE(HostFileExists("DARKBAR.TXX"));
  EXPECT_FALSE(HostFileExists("LogNow.TXX"));
}

TEST_F(HostLinesTest, MailItemsAreTextThenCommandLine) {
  EXPECT_EQ(MailFileName(0), ProgramDir + "MAIL0.DAT");
  EXPECT_EQ(MailFileName(99), ProgramDir + "MAIL99.DAT");
  // The command line is a back quote, the letter and the amount: 'G' and 48 give "`G48".
  AppendMailItem(MailFileName(17), "You seem to have a nice days pay....", 'G', 48);
  AppendMailItem(MailFileName(17), "You seem to have a little more experience....", 'E', 1250);
  // Amounts of 0 and -3 add neither the text nor the command, and for a new name they don't even
  // create the file.
  AppendMailItem(MailFileName(17), "You seem to have a little more charm....", '}', 0);
  AppendMailItem(MailFileName(17), "You seem to have a little more charm....", '}', -3);
  EXPECT_EQ(ReadHostFile("MAIL17.DAT"),
            "You seem to have a nice days pay....\r\n`G48\r\n"
            "You seem to have a little more experience....\r\n`E1250\r\n");
  EXPECT_FALSE(HostFileExists("MAIL17.DAX"));
  AppendMailItem(MailFileName(18), "You seem to have a little more charm....", '}', 0);
  EXPECT_FALSE(HostFileExists("MAIL18.DAT"));
}

// Days before the start are negative, and year 95 means 1995. 1900 has no leap day: January 1 is
// 2, February 1 is 33, and 28 days later March 1 is 61. 2000 has one, so February 29 precedes
// March 1.
TEST(DayNumber, DaysSinceThe30thOfDecember1899) {
  const struct {
    int year, month, day;
    int32_t number;
  } cases[] = {
      {1899, 12, 30, 0}, {1900, 1, 1, 2},    {1995, 1, 1, 34700},  {1996, 3, 7, 35131}, {95, 1, 1, 34700},
      {2000, 2, 29, 36585}, {2000, 3, 1, 36586}, {1900, 3, 1, 61}, {1753, 1, 1, -53688}, {2026, 12, 22, 46378},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DayNumber(c.year, c.month, c.day), c.number) << c.year << "-" << c.month << "-" << c.day;
  }
  // The text is month, day, year.
  EXPECT_EQ(DayNumberOfDateText("03-07-1996"), 35131);
  EXPECT_EQ(DayNumberOfDateText("01-01-1995"), kInstallDayNumber);
}

TEST_F(HostLinesTest, TodayComesFromTheLocalDateText) {
  // Sets the fake clock to the date checked above, so TodayNumber must reach the same 35131.
  fake.year = 1996;
  fake.month = 3;
  fake.day = 7;
  EXPECT_EQ(DateText(), "03-07-1996");
  EXPECT_EQ(TodayNumber(), 35131);
}

}  // namespace
}  // namespace kvarn::testing
