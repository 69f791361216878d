// The deliveries: waiting mail of slots 0 to 99 as messages, the recipients' names in their
// colours, at most nine lines, the summaries, the pay for the messages and the news entry.
#include <gtest/gtest.h>

#include "story_fixture.h"

namespace kvarn::testing {
namespace {

const char* const kPhrases[] = {"Messages for ",     "Here's one for ",   "Got some for ",
                                "Found one to ",     "A message for ",    "This one's to ",
                                "This one's for ",   "Take this one to ", "Gotta stop ",
                                "I'll have to find "};

class DeliveriesTest : public StoryTest {
 protected:
  // Plays to the deliveries' "<MORE>" and heads home. Level 1, pay factor 5: 5 a message.
  const TextScreen& Deliver(int recipients, double news = Pick(2, 3), int firstPhrase = 1) {
    std::vector<double> draws = {Pick(5, 10)};
    for (int i = 0; i < recipients; i++) draws.push_back(Pick((firstPhrase + i - 1) % 10 + 1, 10));
    draws.push_back(news);
    Script(draws);
    Keys("HS  H ");
    Visit();
    screens_ = LocalScreens();
    const TextScreen* deliveries =
        ScreenWith(screens_, "As you ride, you sort through the messages...");
    if (deliveries == nullptr) {
      ADD_FAILURE() << "no deliveries screen" << screens_.back().Dump()
                    << screens_[screens_.size() > 2 ? screens_.size() - 3 : 0].Dump();
      return screens_.front();
    }
    EXPECT_EQ(deliveries->Row(6), "As you ride, you sort through the messages...");
    return *deliveries;
  }

  std::vector<TextScreen> screens_;
};

TEST_F(DeliveriesTest, OwnMailIsAMessageForMe) {
  Mail(kPlayer, "From the bard\r\n");
  const TextScreen& screen = Deliver(0);
  EXPECT_EQ(screen.Row(8), "    Huh...  This one's for me!");
  EXPECT_EQ(screen.Row(11), "After thoroughly searching the pouch,");
  EXPECT_EQ(screen.Row(12), "you found just one message to deliver...");
  EXPECT_EQ(screen.Row(13), "An easy job indeed!");
  EXPECT_EQ(screen.Row(15), "<MORE>");
  EXPECT_EQ(OwnMail(), "From the bard\r\n" + PayItem(5));
}

// The summary and "<MORE>" rows follow the delivery lines; eight messages are "lots".
TEST_F(DeliveriesTest, SummaryRowsForTheNumberOfMessages) {
  const std::vector<std::string> kNone = {"Despite thorough searching of the pouch,",
                                          "you find no messages to deliver..."};
  const std::vector<std::string> kFew = {"After thoroughly searching the pouch,",
                                         "you found a few messages to deliver...",
                                         "but deliver them you did..."};
  const std::vector<std::string> kLots = {"After thoroughly searching the pouch,",
                                          "you found lots of messages to deliver...",
                                          "But you got the job done!"};
  const std::vector<std::string> kMore = {
      "After rooting through the pouch,",
      "you found more messages than any warrior could deliver...",
      "But you did the best that you could..."};
  struct {
    int Messages;
    std::vector<std::string> Summary;
    int SummaryRow, MoreRow;
  } cases[] = {
      {0, kNone, 10, 13}, {2, kFew, 12, 16},  {3, kFew, 13, 17},  {5, kFew, 15, 19},
      {6, kLots, 16, 20}, {7, kLots, 17, 21}, {8, kLots, 18, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Messages);
    NextVisit();
    Remove("MAIL3.DAT");
    for (int slot = 20; slot < 20 + c.Messages; slot++) Mail(slot);
    const TextScreen& screen = Deliver(c.Messages);
    for (int i = 0; i < c.Messages; i++) {
      std::string phrase = kPhrases[i % 10];
      phrase.pop_back();  // no record for the slot: no name after the phrase
      EXPECT_EQ(screen.Row(8 + i), "    " + phrase);
    }
    for (size_t i = 0; i < c.Summary.size(); i++) {
      EXPECT_EQ(screen.Row(c.SummaryRow + static_cast<int>(i)), c.Summary[i]);
    }
    EXPECT_EQ(screen.Row(c.MoreRow), "<MORE>");
    EXPECT_EQ(screen.Row(c.MoreRow - 1), "");
    EXPECT_EQ(OwnMail(), c.Messages == 0 ? "" : PayItem(5 * c.Messages));
    for (int slot = 20; slot < 20 + c.Messages; slot++) {
      Remove("MAIL" + std::to_string(slot) + ".DAT");
    }
  }
}

TEST_F(DeliveriesTest, TwelveMailFilesGiveNineLinesAndTheSummaryForNine) {
  for (int slot = 0; slot < 12; slot++) Mail(slot);
  const TextScreen& screen = Deliver(8);  // slots 0-8, the visitor's own slot 3 among them
  const std::vector<std::string> expected = {
      "Messages for Player0",       "Here's one for Player1", "Got some for Player2",
      "Huh...  This one's for me!", "Found one to Player4",   "A message for Player5",
      "This one's to Player6",      "This one's for Player7", "Take this one to Player8"};
  for (int i = 0; i < 9; i++) EXPECT_EQ(screen.Row(8 + i), "    " + expected[i]) << screen.Dump();
  EXPECT_EQ(screen.Row(17), "");
  EXPECT_EQ(screen.RowOf("Player9"), 0);
  EXPECT_EQ(screen.Row(19), "After rooting through the pouch,");
  EXPECT_EQ(screen.Row(20), "you found more messages than any warrior could deliver...");
  EXPECT_EQ(screen.Row(21), "But you did the best that you could...");
  EXPECT_EQ(screen.Row(23), "<MORE>");
  EXPECT_EQ(OwnMail(), "Waiting mail\r\n" + PayItem(45));
}

TEST_F(DeliveriesTest, AnEmptyMailFileIsDeletedAndNoMessage) {
  Mail(4, "");
  Mail(6);
  const TextScreen& screen = Deliver(1, Pick(2, 3), 10);
  EXPECT_FALSE(HostFileExists("MAIL4.DAT"));
  EXPECT_EQ(screen.Row(8), "    I'll have to find Player6");
  EXPECT_EQ(screen.Row(12), "you found just one message to deliver...");
  EXPECT_EQ(OwnMail(), PayItem(5));
}

// Slot 99 is the last mail file that is a message; MAIL100.DAT is never looked at (an
// empty one would be deleted by the look).
TEST_F(DeliveriesTest, Slot99IsTheLastMailSlot) {
  Mail(99);
  Mail(100, "");
  const TextScreen& screen = Deliver(1, Pick(2, 3), 10);
  EXPECT_EQ(screen.Row(8), "    I'll have to find");  // no record for slot 99
  EXPECT_EQ(screen.Row(9), "");
  EXPECT_EQ(screen.Row(12), "you found just one message to deliver...");
  EXPECT_TRUE(HostFileExists("MAIL100.DAT"));
  EXPECT_EQ(OwnMail(), PayItem(5));
}

// Names as the host stores them: colour codes, a lone back-quote at the end, a length
// beyond the field, no name at all, a slot past the end of PLAYER.DAT.
TEST_F(DeliveriesTest, NamesAreShownInTheirColours) {
  SetRecord(1, PlayerRecordBytes("`2Bob`!the`%Brave"));
  SetRecord(2, PlayerRecordBytes("`xZed"));
  SetRecord(4, PlayerRecordBytes("Eve`"));
  SetRecord(5, PlayerRecordBytes("TwentyCharactersLong", 1, 0, 0, 25));
  SetRecord(6, PlayerRecordBytes("Nameless", 1, 0, 0, 0));
  for (int slot : {1, 2, 4, 5, 6, 60}) Mail(slot);
  const TextScreen& screen = Deliver(6);
  EXPECT_EQ(screen.Row(8), "    Messages for BobtheBrave");
  EXPECT_EQ(screen.Row(9), "    Here's one for Zed");
  EXPECT_EQ(screen.Row(10), "    Got some for Eve");
  EXPECT_EQ(screen.Row(11), "    Found one to TwentyCharactersLong");
  EXPECT_EQ(screen.Row(12), "    A message for");
  EXPECT_EQ(screen.Row(13), "    This one's to");
  // Bob in 2, the in 11, Brave in 15; the next phrase in 2 again, and an unknown code sets
  // the last chosen colour again.
  const int name = 5 + 13;
  EXPECT_EQ(screen.Foreground(8, 5), 2);
  EXPECT_EQ(screen.Foreground(8, name), 2);
  EXPECT_EQ(screen.Foreground(8, name + 3), 11);
  EXPECT_EQ(screen.Foreground(8, name + 6), 15);
  EXPECT_EQ(screen.Foreground(9, 5), 2);
  EXPECT_EQ(screen.Foreground(9, 5 + 15), 15);
  EXPECT_EQ(screen.Foreground(10, 5 + 13), 2);
  EXPECT_EQ(OwnMail(), PayItem(30));
}

// A name holding terminal controls: they never reach the screen as controls (the fake
// screen shows each as '?'), its colour codes still work.
TEST_F(DeliveriesTest, ControlBytesInANameNeverActAndItsCodesStillColour) {
  SetRecord(1, PlayerRecordBytes("`2Bo\x1b]0;x\x07`!Ray"));
  Mail(1);
  const TextScreen& screen = Deliver(1);
  EXPECT_EQ(screen.Row(8), "    Messages for Bo?]0;x?Ray");
  EXPECT_EQ(screen.Foreground(8, 5 + 13), 2);
  EXPECT_EQ(screen.Foreground(8, 5 + 13 + 9), 11);
  EXPECT_EQ(fake.console.find("\x1b]"), std::string::npos);
}

TEST_F(DeliveriesTest, AFirstUnknownCodeKeepsTheColourInForce) {
  SetRecord(1, PlayerRecordBytes("`xZed"));
  Mail(1);
  const TextScreen& screen = Deliver(1);
  EXPECT_EQ(screen.Row(8), "    Messages for Zed");
  EXPECT_EQ(screen.Foreground(8, 5 + 13), 2);
}

TEST_F(DeliveriesTest, OneVisitInThreeTellsTheNews) {
  const std::string separator = "`." + std::string(32, ' ') + "`2-`0=`2-`0=`2-`0=`2-\r\n";
  struct {
    int Messages;
    double Draw;
    std::string News;  // empty: no news file
  } cases[] = {
      {0, Pick(1, 3), "  `0Rowan `0H`2ad `0N`2o `0M`2essages `0T`2o `0D`2eliver `0T`2oday!\r\n"},
      {1, Pick(1, 3), "  `0Rowan `0D`2elivered `0A `0M`2essage `0T`2oday!\r\n"},
      {3, Pick(1, 3), "  `0Rowan `0D`2elivered 3 `0M`2essages `0T`2oday!\r\n"},
      {3, Pick(2, 3), ""},
      {3, Pick(3, 3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Messages);
    NextVisit();
    Remove("LogNow.TXT");
    for (int slot = 0; slot < 12; slot++) Remove("MAIL" + std::to_string(slot) + ".DAT");
    for (int slot = 0; slot < c.Messages; slot++) Mail(slot + 4);
    Deliver(c.Messages, c.Draw);
    if (c.News.empty()) {
      EXPECT_FALSE(HostFileExists("LogNow.TXT"));
    } else {
      EXPECT_EQ(ReadHostFile("LogNow.TXT"), c.News + separator);
    }
  }
}

}  // namespace
}  // namespace kvarn::testing
