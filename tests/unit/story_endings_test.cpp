// Every ending of a visit, run from the player's record to the day's end: what the player
// is paid through the own mail file, the daily-play record, and the visits that are cut off
// before the day's end.
#include <gtest/gtest.h>

#include <filesystem>

#include "door/serial/serial.h"
#include "hostfiles/hostlines.h"
#include "story_fixture.h"

namespace kvarn::testing {
namespace {

const std::string kStaleLock = "K\r\n";

struct EndingCase {
  const char* Name;
  int16_t Horse;
  const char* Keys;
  std::vector<double> Draws;
  std::string Mail;      // the own mail file afterwards; empty: no file
  const char* LastText;  // on the screen before the farewell
  int MoreRow;           // of "<MORE>" on that screen; 0: a choice ends it
};

// Level 2, mail waiting for slots 1 and 5. A pay factor of 7 (no horse) or 15 (a horse)
// gives 28 or 60 a message; the healer's factor 7 asks 28, the pouch's 3 holds 12.
const double kPay7 = Pick(7, 10), kPhrase = Pick(1, 10), kNoNews = Pick(2, 3);
const std::vector<EndingCase> kEndings = {
    {"SlinkAway", 0, "T", {}, "", "Which way, Rowan?", 0},
    {"Refuse", 0, "HN ", {}, "", "some lesser warrior can take care of the messages...", 15},
    {"HomeOnTheKestrovansHorse",
     0,
     "HS  H ",
     {kPay7, kPhrase, kPhrase, kNoNews},
     PayItem(56),
     "And what happens to horse thieves in this realm?",
     20},
    {"HomeOnOwnHorse",
     1,
     "HS  H ",
     {Pick(15, 20), kPhrase, kPhrase, kNoNews},
     PayItem(120),
     "How do I collect my gold?",
     18},
    {"HomeOnAHorseValuedTwo",
     2,
     "HS  H ",
     {Pick(10, 20), kPhrase, kPhrase, kNoNews},
     PayItem(80),
     "How do I collect my gold?",
     18},
    {"PayTheHealer",
     0,
     "HS  GP ",
     {kPay7, kPhrase, kPhrase, kNoNews, Pick(7, 10), Pick(3, 5), Pick(75, 100), Pick(2, 3)},
     PayItem(40) + ExperienceItem(300) + CharmItem(2),
     "\"Here's your 56 gold pieces\"",
     22},
    {"WalkAway",
     0,
     "HS  GW ",
     {kPay7, kPhrase, kPhrase, kNoNews, Pick(7, 10), Pick(3, 5)},
     PayItem(56),
     "\"Here's your 56 gold pieces\"",
     22},
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.Name; }

class StoryEndingTest : public StoryTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(StoryEndingTest, PaysThroughTheMailAndRecordsTheDay) {
  const EndingCase& c = GetParam();
  SetPlayer(2, 0, c.Horse);
  Mail(1);
  Mail(5);
  std::string installed;
  for (int i = 0; i < 12; i++) installed += Le32(34700);
  WriteHostFile("KVARN.DTE", installed);
  if (c.Mail.empty()) WriteHostFile("MAIL3.DAX", kStaleLock);
  Script(c.Draws);
  Keys(c.Keys);
  bool hiddenDuring = false;
  fake.After(0.01, [&] { hiddenDuring = !fake.cursorVisible; });

  Visit();

  if (c.Mail.empty()) {
    EXPECT_FALSE(HostFileExists("MAIL3.DAT"));
    EXPECT_EQ(ReadHostFile("MAIL3.DAX"), kStaleLock) << "the mail file's lock was taken";
  } else {
    EXPECT_EQ(OwnMail(), c.Mail);
  }
  std::string expected = installed;
  expected.replace(kPlayer * 4, 4, Le32(kToday));
  EXPECT_EQ(ReadHostFile("KVARN.DTE"), expected);
  EXPECT_FALSE(HostFileExists("KVARN.DTX"));
  EXPECT_EQ(ReadHostFile("MAIL1.DAT"), "Waiting mail\r\n");

  auto screens = LocalScreens();
  ASSERT_GE(screens.size(), 3u);
  const TextScreen& last = screens[screens.size() - 3];
  EXPECT_NE(last.RowOf(c.LastText), 0) << last.Dump();
  if (c.MoreRow != 0) {
    EXPECT_EQ(last.Text(c.MoreRow, 1, 6), "<MORE>") << last.Dump();
  }
  const TextScreen& farewell = screens[screens.size() - 2];
  EXPECT_EQ(farewell.Row(5), "Escorting you back to Other Places on Hollow Oak BBS");
  EXPECT_EQ(farewell.Foreground(5, 1), 2);
  EXPECT_EQ(screens.back().Dump(), std::string(25, '\n'));
  // Home, colour 7 on 0; then the sysop's terminal is given back below it.
  EXPECT_TRUE(fake.console.ends_with("\x1b[2J\x1b[1;1H\x1b[0m\x1b[0m\x1b[r\x1b[25;1H\x1b[2K"))
      << "home, colour 7 on 0";
  EXPECT_TRUE(hiddenDuring);
  EXPECT_TRUE(fake.cursorVisible);
}

INSTANTIATE_TEST_SUITE_P(Endings, StoryEndingTest, ::testing::ValuesIn(kEndings),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST_F(StoryTest, LowerCaseKeysChooseLikeUpperCaseOnesAndOtherKeysAreIgnored) {
  Keys("xhzn ");  // x and z are not among the choices' keys
  Visit();
  EXPECT_NE(ScreenWith(LocalScreens(), "You turn your back on the wounded kestrovan..."), nullptr);
  NextVisit();
  Keys("t");
  Visit();
  auto screens = LocalScreens();
  EXPECT_EQ(ScreenWith(screens, "You follow the path..."), nullptr);
  EXPECT_NE(ScreenWith(screens, "Escorting you back to Other Places on Hollow Oak BBS"), nullptr);
  EXPECT_EQ(DailyRecord(), Le32(kToday));
}

TEST_F(StoryTest, APlayerWhoPlayedTodayIsTooWeary) {
  std::string records = Le32(34700) + Le32(34700) + Le32(34700) + Le32(kToday) + Le32(34700);
  WriteHostFile("KVARN.DTE", records);
  WriteHostFile("MAIL3.DAX", kStaleLock);
  Keys("q");
  Visit();
  auto screens = LocalScreens();
  const TextScreen* weary = ScreenWith(screens, "Perhaps you're a little too weary...");
  ASSERT_NE(weary, nullptr);
  EXPECT_EQ(weary->Row(1), std::string(31, ' ') + "THE KESTROVAN");
  EXPECT_EQ(weary->Row(5), "Perhaps you're a little too weary...");
  EXPECT_EQ(weary->Row(6), "But then, maybe you've done enough for today...");
  EXPECT_EQ(weary->Row(8), "Perhaps after a good nights rest and a healthy breakfast...");
  EXPECT_EQ(weary->Row(10), "Press a key, Rowan");
  EXPECT_EQ(weary->Foreground(10, 1), 2);
  EXPECT_EQ(weary->Foreground(10, 14), 10);
  // Placed first, then coloured; the further lines keep the colour.
  EXPECT_NE(fake.console.find("\x1b[4;0H\x1b[0;32;40m\x1b[5;0H\x1b[0;32;40mPerhaps you're a "
                              "little too weary...\x1b[6;1HBut then"),
            std::string::npos);
  EXPECT_EQ(ScreenWith(screens, "A pleasant day in the forest..."), nullptr);
  EXPECT_EQ(ReadHostFile("KVARN.DTE"), records);  // today written again over today
  EXPECT_FALSE(HostFileExists("MAIL3.DAT"));
  EXPECT_EQ(ReadHostFile("MAIL3.DAX"), kStaleLock);
}

TEST_F(StoryTest, TheDailyCheckReadsUnderTheLockAndAnUnknownDayPlays) {
  struct {
    const char* Name;
    int Index;
    std::string Before;  // KVARN.DTE before the visit; "-" for none
  } cases[] = {
      {"missing file", 3, "-"},
      {"empty file", 3, ""},
      {"first record", 0, Le32(kToday - 1) + Le32(kToday)},
      {"record 500 of the install", 499, std::string(4 * 499, 'z') + Le32(34700)},
      {"beyond the file", 520, Le32(34700)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    NextVisit();
    if (c.Before != "-") WriteHostFile("KVARN.DTE", c.Before);
    // A lock left behind by another node: waited for, then taken and released.
    WriteHostFile("KVARN.DTX", kStaleLock);
    NodeInfo.PlayerIndex = static_cast<int16_t>(c.Index);
    Keys("T");
    Visit();
    EXPECT_NE(ScreenWith(LocalScreens(), "A pleasant day in the forest..."), nullptr);
    EXPECT_NE(fake.console.find("Waiting for file access..."), std::string::npos);
    std::string after = c.Before == "-" ? "" : c.Before;
    if (after.size() < static_cast<size_t>(c.Index) * 4 + 4) after.resize(c.Index * 4 + 4, '\0');
    after.replace(static_cast<size_t>(c.Index) * 4, 4, Le32(kToday));
    EXPECT_EQ(ReadHostFile("KVARN.DTE"), after);
    EXPECT_FALSE(HostFileExists("KVARN.DTX"));
  }
}

// Another node holds KVARN.DTE's lock while it writes today's record for this player: the
// check waits for the lock and reads the record once it is free.
TEST_F(StoryTest, TheDailyCheckWaitsForAHeldLockThenReadsTheRecord) {
  const std::string before = Le32(34700) + Le32(34700) + Le32(34700) + Le32(34700);
  const std::string written = Le32(34700) + Le32(34700) + Le32(34700) + Le32(kToday);
  WriteHostFile("KVARN.DTE", before);
  WriteHostFile("KVARN.DTX", kStaleLock);
  fake.After(3.0, [&] {
    WriteHostFile("KVARN.DTE", written);
    std::filesystem::remove(Path("KVARN.DTX"));
  });
  Keys("q");
  Visit();
  const size_t waited = fake.console.find("Waiting for file access...");
  const size_t weary = fake.console.find("Perhaps you're a little too weary...");
  ASSERT_NE(waited, std::string::npos);
  ASSERT_NE(weary, std::string::npos) << "the record was read before the lock was free";
  EXPECT_LT(waited, weary);
  EXPECT_EQ(fake.console.find("Denied.... inform your sysop !"), std::string::npos);
  EXPECT_EQ(ReadHostFile("KVARN.DTE"), written);
  EXPECT_FALSE(HostFileExists("KVARN.DTX"));
}

// The day's rewards and its record are one unit: a hang-up while the day's end waits at
// either lock leaves neither, and rewards that cannot be appended leave the day unrecorded.
TEST_F(StoryTest, TheRewardsAndTheDayAreWrittenTogetherOrNotAtAll) {
  const std::string records = Le32(1) + Le32(2) + Le32(3) + Le32(34700);
  struct {
    const char* Name;
    const char* BusyLock;  // held by another node through the day's end
    bool MailUnwritable;
  } cases[] = {
      {"hang-up at the daily-play file's lock", "KVARN.DTX", false},
      {"hang-up at the mail file's lock", "MAIL3.DAX", false},
      {"mail file that cannot be appended", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    WriteHostFile("KVARN.DTE", records);
    if (c.BusyLock != nullptr) WriteHostFile(c.BusyLock, kStaleLock);
    if (c.MailUnwritable) std::filesystem::create_directory(Path("MAIL3.DAT"));
    ResetDoorState();
    OpenRemoteLine();
    StoryState.OwnMailFile = MailFileName(kPlayer);
    StoryState.GoldEarned = 48;
    StoryState.ExperienceEarned = 300;
    StoryState.CharmEarned = 2;
    if (c.BusyLock != nullptr) {
      fake.After(8, [&] { fake.line->carrierLost = true; });
      EXPECT_ENDS(FinishDay());
      EXPECT_NE(fake.console.find("Waiting for file access..."), std::string::npos);
      EXPECT_FALSE(HostFileExists("MAIL3.DAT"));
      EXPECT_EQ(ReadHostFile(c.BusyLock), kStaleLock);
    } else {
      EXPECT_THROW(FinishDay(), RuntimeFailure);
    }
    EXPECT_EQ(ReadHostFile("KVARN.DTE"), records);
    const std::string busy = c.BusyLock != nullptr ? c.BusyLock : "";
    EXPECT_EQ(HostFileExists("KVARN.DTX"), busy == "KVARN.DTX");
    EXPECT_EQ(HostFileExists("MAIL3.DAX"), busy == "MAIL3.DAX");
    SerialClose();
  }
}

// The same player on another node finished first: today is in the record by the time this
// visit's day's end reads it again under the lock, and this visit is paid nothing.
TEST_F(StoryTest, TheDaysEndPaysNothingWhenTheRecordAlreadyHoldsToday) {
  const std::string records = Le32(1) + Le32(2) + Le32(3) + Le32(kToday);
  WriteHostFile("KVARN.DTE", records);
  StoryState.OwnMailFile = MailFileName(kPlayer);
  StoryState.GoldEarned = 48;
  StoryState.ExperienceEarned = 300;
  EXPECT_ENDS(FinishDay());
  EXPECT_FALSE(HostFileExists("MAIL3.DAT"));
  EXPECT_EQ(ReadHostFile("KVARN.DTE"), records);
  EXPECT_FALSE(HostFileExists("KVARN.DTX"));
  EXPECT_FALSE(HostFileExists("MAIL3.DAX"));
}

// A visit cut off before the day's end leaves no reward and does not count as played.
TEST_F(StoryTest, ACarrierDropMidStoryWritesNothing) {
  SetPlayer(2, 0, 0);
  Mail(1);
  WriteHostFile("KVARN.DTE", Le32(1) + Le32(2) + Le32(3) + Le32(34700));
  DoorState.PortSpeed = 2400;
  DoorState.ComPort = 1;
  Script({kPay7, kPhrase, kNoNews, Pick(7, 10), Pick(3, 5)});
  fake.TypeRemote("HS  G");
  // Mid-way through the healer's scene.
  fake.After(30, [&] { fake.line->carrierLost = true; });
  Visit();
  EXPECT_NE(fake.console.find("(**CARRIER DROPPED**)"), std::string::npos);
  EXPECT_NE(fake.console.find("A quick jerk on the reins..."), std::string::npos);
  EXPECT_EQ(fake.console.find("Escorting you back"), std::string::npos);
  EXPECT_FALSE(HostFileExists("MAIL3.DAT"));
  EXPECT_EQ(ReadHostFile("KVARN.DTE"), Le32(1) + Le32(2) + Le32(3) + Le32(34700));
}

TEST_F(StoryTest, AnExpiredTimeLimitMidStoryWritesNothing) {
  SetPlayer(2, 0, 0);
  Mail(1);
  WriteHostFile("KVARN.DTE", Le32(34700) + Le32(34700) + Le32(34700) + Le32(34700));
  SetTimeLimit(120);
  Script({kPay7, kPhrase, kNoNews});
  Keys("HS  ");  // then no answer to the wondering's choice
  Visit();
  EXPECT_NE(fake.console.find("Time Has EXPIRED"), std::string::npos);
  EXPECT_NE(fake.console.find("Finished your task, you begin to wonder..."), std::string::npos);
  EXPECT_EQ(fake.console.find("Escorting you back"), std::string::npos);
  EXPECT_FALSE(HostFileExists("MAIL3.DAT"));
  EXPECT_EQ(ReadHostFile("KVARN.DTE"), Le32(34700) + Le32(34700) + Le32(34700) + Le32(34700));
}

// A level no host writes (a corrupt record) makes amounts that do not fit 16 bits: the run
// fails before anything is written.
TEST_F(StoryTest, AnAmountBeyondSixteenBitsFailsWithNothingWritten) {
  for (int16_t level : {int16_t{30000}, int16_t{-200}, int16_t{58}}) {
    SCOPED_TRACE(level);
    SetPlayer(level, 0, 1);
    Script({Pick(10, 20)});  // 58 x 10 x 58 = 33640
    Keys("HS");
    EXPECT_THROW(RunVisit(), RuntimeFailure);
    // Created by the daily check, holding the player's record as it read (0).
    EXPECT_EQ(ReadHostFile("KVARN.DTE"), std::string(16, '\0'));
    EXPECT_FALSE(HostFileExists("MAIL3.DAT"));
    EXPECT_FALSE(HostFileExists("LogNow.TXT"));
    fake.localKeys.clear();
  }
  // The largest pay that still fits: 57 x 10 x 57 = 32490.
  SetPlayer(57, 0, 1);
  Script({Pick(10, 20), Pick(2, 3)});
  Keys("HS  H ");
  EXPECT_ENDS(RunVisit());
  EXPECT_NE(ScreenWith(LocalScreens(), "\"You get 32490 gold pieces for each message\""), nullptr);
  EXPECT_EQ(DailyRecord(), Le32(kToday));
}

}  // namespace
}  // namespace kvarn::testing
