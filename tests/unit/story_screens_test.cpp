// The story's screens as the caller and the sysop see them: the heading, the sysop's status
// line, the choices, and the texts that follow the player's sex and horse.
#include <gtest/gtest.h>

#include "door/output.h"
#include "story_fixture.h"

namespace kvarn::testing {
namespace {

TEST_F(StoryTest, TheOpeningUnderTheHeadingWithTheStatusLine) {
  Keys("T");
  Visit();
  auto screens = LocalScreens();
  const TextScreen* opening = ScreenWith(screens, "A pleasant day in the forest...");
  ASSERT_NE(opening, nullptr);
  const TextScreen& s = *opening;
  // The 31 blanks put the first letter of the heading on column 32, the cell whose colour is
  // checked next.
  EXPECT_EQ(s.Row(1), std::string(31, ' ') + "THE KESTROVAN");
  EXPECT_EQ(s.Foreground(1, 32), 15);
  std::string rule;
  // Even positions get '-', so the 77 characters both begin and end with one; column 77, checked
  // for colour below, is the last of them.
  for (int i = 0; i < 77; i++) rule += i % 2 ? '=' : '-';
  EXPECT_EQ(s.Row(2), rule);
  EXPECT_EQ(s.Foreground(2, 77), 10);
  const std::pair<int, const char*> lines[] = {
      {5, "A pleasant day in the forest..."},
      {7, "all is well in the realm...."},
      {9, "until Hark!"},
      {11, "You hear whimpering, curses, sounds of pain..."},
      {13, "A trickle of blood oozes down the path..."},
      {16, "    (H)ead off to help"},
      {17, "    (T)uck your tail between your legs and slither away"},
      {20, "Which way, Rowan?"},
  };
  for (const auto& [row, text] : lines) {
    EXPECT_EQ(s.Row(row), text) << s.Dump();
    // The two choices are indented by four blanks, so their first visible character, the bracket,
    // is in column 5; the other lines start in column 1.
    EXPECT_EQ(s.Foreground(row, row >= 16 && row <= 17 ? 5 : 1), 2) << row;
  }
  // Only the key letter of a choice is bright: the brackets around it keep colour 2, and the
  // letter itself has 10.
  EXPECT_EQ(s.Foreground(16, 6), 10);
  EXPECT_EQ(s.Foreground(16, 7), 2);
  EXPECT_EQ(s.Foreground(17, 6), 10);

  // The left part is 33 characters long and 31 blanks fill it up to 64, so the program name starts
  // at column 65 whatever the node values are.
  EXPECT_EQ(s.Row(25),
            " Ada Quill (Rowan) on port 0 at 0" + std::string(31, ' ') + "KESTROVAN 1.0");
  // These columns take in the leading blank, the text, the gap and the last cell before the name,
  // so the colour must run through blanks too. Row does not show this, as it looks at characters
  // only.
  for (int column : {1, 2, 40, 64}) {
    EXPECT_EQ(s.Background(25, column), 13);
    EXPECT_EQ(s.Foreground(25, column), 11);
  }
  EXPECT_EQ(s.Foreground(25, 65), 10);
  // The name ends at column 77, so this cell proves that the bar is filled to the edge of the
  // screen, while the row above keeps its black background.
  EXPECT_EQ(s.Background(25, 80), 13);
  EXPECT_EQ(s.Background(24, 1), 0);
}

// The names alone are longer than the room on the left. The line has to be cut before the program
// name, as running past column 80 of row 25 would scroll the screen.
TEST_F(StoryTest, ALongStatusLineStopsAtTheLastColumn) {
  NodeInfo.FirstName = std::string(40, 'F');
  NodeInfo.LastName = std::string(40, 'L');
  DrawLocalStatusLine();
  FlushOutput();
  TextScreen screen;
  screen.Feed(fake.console);
  EXPECT_EQ(screen.Row(24), "");  // nothing scrolled
  // Columns 2 to 64 hold 63 characters: 40 of the first name, a blank, and the 22 of the last name
  // that still fit.
  EXPECT_EQ(screen.Text(25, 2, 63), std::string(40, 'F') + " " + std::string(22, 'L'));
  EXPECT_EQ(screen.Text(25, 65, 13), "KESTROVAN 1.0");
  // The literal is split because a hex escape takes in every hex digit after it: written together,
  // the 7 would become part of the escape. The line must start by saving the cursor and end by
  // restoring it, so that the story goes on where it was.
  EXPECT_EQ(fake.console.substr(0, 2),
            "\x1b"
            "7");
  EXPECT_TRUE(
      fake.console.ends_with("\x1b"
                             "8"));
}

// The caller sees every screen the sysop sees, but never the status line.
TEST_F(StoryTest, ARemoteCallerSeesTheStoryButNotTheStatusLine) {
  SetPlayer(2, 0, 0);
  Mail(1);
  DoorState.PortSpeed = 2400;
  DoorState.ComPort = 1;
  NodeInfo.PortText = "1";
  NodeInfo.ConnectSpeed = 2400;
  // The second draw, out of 10, goes with the waiting mail: the visits without mail further down
  // script the same keys without it.
  Script(
      {Pick(7, 10), Pick(1, 10), Pick(2, 3), Pick(7, 10), Pick(3, 5), Pick(75, 100), Pick(2, 3)});
  fake.TypeRemote("HS  GP ");
  Visit();
  auto local = LocalScreens();
  auto remote = Screens(fake.line->sent);
  // Equal counts make index i the same screen on both sides, and the loop below reads local by the
  // size of remote.
  ASSERT_EQ(local.size(), remote.size());
  ASSERT_GE(remote.size(), 9u);
  // Element 0 is what was written before the first clear, which differs between the sides because
  // the status line is drawn for the sysop alone.
  for (size_t i = 1; i < remote.size(); i++) {
    SCOPED_TRACE(i);
    for (int row = 1; row <= 24; row++) EXPECT_EQ(remote[i].Row(row), local[i].Row(row));
    EXPECT_EQ(remote[i].Row(25), "");
    // The last screen is left out here: its row 25 is checked for the caller only.
    if (i + 1 < remote.size()) {
      EXPECT_EQ(local[i].Row(25),
                " Ada Quill (Rowan) on port 1 at 2400" + std::string(28, ' ') + "KESTROVAN 1.0");
    }
  }
  // Searching the raw bytes also catches a status line that was sent and then cleared or
  // overwritten, which the row checks would miss.
  EXPECT_EQ(fake.line->sent.find("KESTROVAN 1.0"), std::string::npos);
  for (const char* text :
       {"A pleasant day in the forest...", "You follow the path...",
        "The kestrovan clumsily gives you his saddlebag...",
        "As you ride, you sort through the messages...",
        "Finished your task, you begin to wonder...", "A quick jerk on the reins...",
        "You reach into your pouch...", "Escorting you back to Other Places on Hollow Oak BBS"}) {
    EXPECT_NE(ScreenWith(remote, text), nullptr) << text;
  }
}

// Where the script sets a colour before or after placing a line, the bytes follow it; a
// line in the colour in force sends no colour of its own.
TEST_F(StoryTest, ColourChangesAndCursorMovesComeInTheScriptsOrder) {
  struct {
    const char* Keys;
    std::vector<double> Draws;
    // Each fragment must occur somewhere in the console bytes. They are compared as bytes because
    // the finished screen looks the same either way: the first visit sets its colour before the
    // move to row 15 and after the move to row 18.
    std::vector<const char*> Bytes;
  } visits[] = {
      {"HS  H ",
       {Pick(5, 10), Pick(1, 10), Pick(2, 3)},
       {"\x1b[0;35;40m\x1b[15;10H\"I carried an unpleasant message\"",
        "\x1b[0;35;40m\x1b[10;5H\"You get\x1b[0;1;33;40m 5\x1b[0;35;40m gold pieces for each "
        "message\"\x1b[12;5H\"Seeing you have no horse",
        "\x1b[18;5H\x1b[0;35;40m\"be extra careful with the romantic mail!\"\x1b[0;32;40m"
        "\x1b[21;1H<MORE>",
        "you begin to wonder...\x1b[7;1Habout the kestrovan",
        "How do I collect my gold?\x1b[17;1HAnd what happens"}},
      {"HS  GW ",
       {Pick(5, 10), Pick(1, 10), Pick(2, 3), Pick(7, 10), Pick(3, 5)},
       {"unconscious kestrovan...\x1b[9;1HThrow him over his horse and climb on yourself..."
        "\x1b[11;1HYou arrive at the healers hut...\x1b[13;1HWhere the healer tells you healing "
        "will cost 7 gold pieces"
        "\x1b[15;1HThe kestrovans pouch has only 3 in it...",
        "\"Thanks Rowan\"\x1b[18;5H\"Here's your 5 gold pieces\"\x1b[0;32;40m\x1b[22;1H<MORE>"}},
  };
  for (const auto& visit : visits) {
    NextVisit();
    Remove("MAIL3.DAT");  // the pay of the visit before
    Mail(1);
    // The numbers drawn show up in the expected texts: in the second visit 5 is the pay, 7 the
    // healer's price and 3 what the pouch holds.
    Script(visit.Draws);
    Keys(visit.Keys);
    Visit();
    for (const char* bytes : visit.Bytes) {
      EXPECT_NE(fake.console.find(bytes), std::string::npos) << bytes;
    }
  }
}

// The pauses, in clock ticks, between one text and the next one written after it ("\x1b[7;1H"
// is the cursor placed on row 7, column 1). The steps of a visit are found in their order.
TEST_F(StoryTest, ThePausesFallWhereTheScriptPauses) {
  struct Step {
    // Some texts start at a closing bracket, as in ")ead off to help": the key letter before it
    // has its own colour, so a colour sequence splits the choice in the bytes.
    const char* From;
    const char* To;
    // 0 means that no wait falls between the two texts.
    int Ticks;
  };
  struct {
    // One key per question: in "HS  GP " H heads off, S agrees, two blanks pass the <MORE>
    // prompts, G goes back, P pays and the last blank passes the final <MORE>.
    const char* Keys;
    std::vector<double> Draws;
    std::vector<Step> Steps;
  } visits[] = {
      {"HS  GP ",
       {Pick(5, 10), Pick(2, 3), Pick(7, 10), Pick(3, 5), Pick(50, 100), Pick(1, 3)},
       {{"A pleasant day in the forest...", "\x1b[7;1H", 0},
        {"\x1b[7;1H", "all is well in the realm.... ", 18},
        {"all is well in the realm.... ", "until Hark!", 18},
        {"until Hark!", "You hear whimpering", 18},
        {"You hear whimpering", "A trickle of blood", 18},
        {"A trickle of blood", ")ead off to help", 0},
        {"You follow the path...", "The sounds of pain", 18},
        {"The sounds of pain", "Whickering sounds", 18},
        {"Whickering sounds", "The trail of blood", 18},
        {"The trail of blood", "You come upon", 18},
        {"You come upon", "\"I carried", 0},
        {"\"I carried", "\"The idiot", 18},
        {"\"The idiot", "\"Can you finish", 18},
        {"\"Can you finish", ")ure enough", 0},
        {"his saddlebag...", "\"You get", 18},
        {" gold pieces for each message\"", "\"Seeing you", 18},
        {"\"Seeing you", "You take the saddlebag", 18},
        {"You take the saddlebag", "As you go", 18},
        {"As you go", "\"be extra careful", 18},
        {"\"be extra careful", "<MORE>", 0},
        {"sort through the messages...", "you find no messages", 0},
        {"you find no messages", "<MORE>", 0},
        {"Finished your task", "about the kestrovan", 18},
        {"about the kestrovan", ")o back", 18},
        {"A quick jerk", "You quickly return", 18},
        {"You quickly return", "Throw him", 18},
        {"Throw him", "You arrive", 18},
        {"You arrive", "Where the healer", 18},
        {"Where the healer", "The kestrovans pouch", 18},
        {"The kestrovans pouch", ")ay the difference", 0},
        {"You reach into your pouch", "Count out", 18},
        {"Count out", "You wish the kestrovan well", 18},
        {"You wish the kestrovan well", "You start walking", 18},
        {"You start walking", "** YOU'RE STOPPED", 18},
        {"** YOU'RE STOPPED", "\"Thank you!", 0},
        {"\"Thank you!", "\"Here's your", 0},
        {"\"Here's your", "\"You're a very", 0},
        {"\"You're a very", "<MORE>", 0},
        {"Escorting you back", "\x1b[2J", 36}}},
      {"HN ",
       {},
       {{"You turn your back", "\x1b[7;1H", 0},
        {"\x1b[7;1H", "back to your wandering and daydreaming... ", 18},
        {"back to your wandering", "visions of dragons", 18},
        {"visions of dragons", "some lesser warrior", 18},
        {"some lesser warrior", "<MORE>", 18}}},
      {"HS  H ",
       {Pick(5, 10), Pick(2, 3)},
       {{"You feel you've done a good days work", "The kestrovan can fend", 18},
        {"The kestrovan can fend", "as you have yourself", 18},
        {"as you have yourself", "But...", 18},
        {"But...", "a nagging thought", 18},
        {"a nagging thought", "How do I collect", 18},
        {"How do I collect", "And what happens", 18},
        {"And what happens", "<MORE>", 0}}},
      {"HS  GW ",
       {Pick(5, 10), Pick(2, 3), Pick(7, 10), Pick(3, 5)},
       {{"You feel the matter is between", "Mind you", 18},
        {"Mind you", "You start walking", 18},
        {"You start walking", "** YOU'RE STOPPED", 18},
        {"** YOU'RE STOPPED", "\"Thanks Rowan\"", 0},
        {"\"Thanks Rowan\"", "<MORE>", 0}}},
  };
  // The clock when the write holding the text's first byte began.
  auto writtenAt = [&](size_t offset) {
    double time = 0;
    // Each entry pairs the offset at which a write starts with its time, in rising order. With
    // writes starting at 0, 100 and 250, offset 120 gets the time of the one at 100.
    for (const auto& [start, at] : fake.consoleTimes) {
      if (start > offset) break;
      time = at;
    }
    return time;
  };
  for (const auto& visit : visits) {
    NextVisit();
    Script(visit.Draws);
    Keys(visit.Keys);
    Visit();
    size_t from = 0;  // the steps are taken in the order they are written
    for (const Step& step : visit.Steps) {
      SCOPED_TRACE(std::string(step.From) + " -> " + step.To);
      // The search goes on from the From text of the step before, not from its To text, since To
      // is often the next From. Texts that come on several screens, such as <MORE>, are told apart
      // by this order, so a new step must stand where it is written.
      from = fake.console.find(step.From, from);
      // Has to stop the test: npos + 1 wraps to 0, and the next search would start again at the
      // top of the output.
      ASSERT_NE(from, std::string::npos);
      const size_t to = fake.console.find(step.To, from + 1);
      ASSERT_NE(to, std::string::npos);
      // The PC clock ticks 18.2 times a second, so a pause of 18 ticks must take more than 17 /
      // 18.2 = 0.93 seconds and at most 18.1 / 18.2 = 0.99.
      const double ticks = (writtenAt(to) - writtenAt(from)) * 18.2;
      // A wait of n ticks ends on the n-th tick change: a little over n - 1 ticks to n.
      EXPECT_GT(ticks, step.Ticks - 1.0);
      EXPECT_LE(ticks, step.Ticks + 0.1);
    }
  }
}

struct TextCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* Name;
  // 5 gets the woman's texts; the other values used here, 0, 1 and 6, all get the man's.
  uint8_t Sex;
  // 0 is no horse; any other value counts as one, which the case with -1 pins down.
  int16_t Horse;
  const char* Keys;
  // A row number may come twice in one case, because each text is looked up on its own and may be
  // on a different screen.
  std::vector<std::pair<int, std::string>> Rows;  // row and its whole text on some screen
};

const double kPay = Pick(5, 10), kHorsePay = Pick(10, 20), kNews = Pick(2, 3);
const std::vector<double> kHealer = {Pick(5, 10), Pick(1, 5)};

const std::vector<TextCase> kTexts = {
    {"WomanRefused",
     5,
     0,
     "HN ",
     {{9, "visions of dragons to slay, beautiful warriors to woo..."}}},
    {"ManRefused", 6, 0, "HN ", {{9, "visions of dragons to slay, handsome warriors to woo..."}}},
    {"WomanWithoutHorseHeadsHome",
     5,
     0,
     "HS  H ",
     {{6, "The kestrovan clumsily gives you his saddlebag..."},
      {12, "    \"Seeing you have no horse, you can use mine\""},
      {16, "As you go, you hear her holler..."},
      {18, "    \"be extra careful with the romantic mail!\""},
      {7, "about the kestrovan...  about your pay...  about her horse...."},
      {7, "The kestrovan can fend for herself..."},
      {17, "And what happens to horse thieves in this realm?"}}},
    {"ManWithoutHorseHeadsHome",
     0,
     0,
     "HS  H ",
     {{16, "As you go, you hear him shout..."},
      {7, "about the kestrovan...  about your pay...  about his horse...."},
      {7, "The kestrovan can fend for himself..."}}},
    {"ManWithHorseHeadsHome",
     1,
     1,
     "HS  H ",
     {{12, "    \"You can also have a little extra for your horse\""},
      {7, "about the kestrovan...  about your pay..."},
      {15, "How do I collect my gold?"}}},
    {"WomanWithoutHorsePays",
     5,
     0,
     "HS  GP ",
     {{9, "Throw her over her horse and climb on yourself..."},
      {11, "You start walking back to your own hut..."},
      {15, "** YOU'RE STOPPED BY THE KESTROVANS HUSBAND WITH THE FOLLOWING MESSAGE: **"},
      {17, "    \"Thank you! Rowan\""},
      {19, "    \"You're a very experienced and charming warrior!\""}}},
    {"ManWithoutHorsePays",
     6,
     0,
     "HS  GP ",
     {{9, "Throw him over his horse and climb on yourself..."},
      {15, "** YOU'RE STOPPED BY THE KESTROVANS WIFE WITH THE FOLLOWING MESSAGE: **"}}},
    {"WomanWithHorseWalks",
     5,
     1,
     "HS  GW ",
     {{9, "Throw her over your horse and climb on yourself..."},
      {9, "You start riding back to your own hut..."},
      {13, "** YOU'RE STOPPED BY THE KESTROVANS HUSBAND WITH THE FOLLOWING MESSAGE: **"},
      {17, "    \"Thanks Rowan\""}}},
    {"ManWithHorseOfMinusOneWalks",
     0,
     -1,
     "HS  GW ",
     {{9, "Throw him over your horse and climb on yourself..."},
      {5, "You feel the matter is between the kestrovan and the healer..."},
      {7, "Mind you, you do wish the kestrovan well..."},
      {13, "** YOU'RE STOPPED BY THE KESTROVANS WIFE WITH THE FOLLOWING MESSAGE: **"}}},
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of TextCase. Without
// it a failing case would be printed as raw bytes.
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.Name; }

class StoryTextTest : public StoryTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(StoryTextTest, TextsFollowSexAndHorse) {
  const TextCase& c = GetParam();
  SetPlayer(1, c.Sex, c.Horse);
  // The draws must stand in the order in which the visit uses them, so the list grows with the
  // path the keys take: two for "HS  H ", four for "HS  GW " and six for "HS  GP ".
  std::vector<double> draws = {c.Horse != 0 ? kHorsePay : kPay, kNews};
  if (std::string(c.Keys).find('G') != std::string::npos) {
    draws.insert(draws.end(), kHealer.begin(), kHealer.end());
    if (std::string(c.Keys).find('P') != std::string::npos) {
      draws.insert(draws.end(), {Pick(50, 100), Pick(1, 3)});
    }
  }
  Script(draws);
  Keys(c.Keys);
  Visit();
  auto screens = LocalScreens();
  for (const auto& [row, text] : c.Rows) {
    // ScreenWith finds the text anywhere in a row; the comparison after it then demands the right
    // row with nothing else on it.
    const TextScreen* screen = ScreenWith(screens, text);
    ASSERT_NE(screen, nullptr) << text;
    EXPECT_EQ(screen->Row(row), text);
  }
  // Nothing of the other sex's texts shows anywhere.
  const std::vector<const char*> woman = {"beautiful", "her holler", "HUSBAND",
                                          "herself",   "her horse",  "Throw her"};
  const std::vector<const char*> man = {"handsome", "him shout", "WIFE",
                                        "himself",  "his horse", "Throw him"};
  for (const char* other : c.Sex == 5 ? man : woman) {
    EXPECT_EQ(fake.console.find(other), std::string::npos) << other;
  }
}

// Names each test after its case instead of by number, so that a failure or a filter shows which
// player and path it is.
INSTANTIATE_TEST_SUITE_P(Texts, StoryTextTest, ::testing::ValuesIn(kTexts),
                         [](const auto& test) { return std::string(test.param.Name); });

}  // namespace
}  // namespace kvarn::testing
