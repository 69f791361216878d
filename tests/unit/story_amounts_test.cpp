// The story's amounts: the pay per message, the pay for the messages, the healer's price
// and the pouch, experience and charm, and what reaches the mail file.
#include <gtest/gtest.h>

#include <random>

#include "story_fixture.h"

namespace kvarn::testing {
namespace {

// Each case forces the factor through scripted draws and reads the product off the screen. Level 3
// with a draw of 20 gives 3 * 20 * 3 = 180. Level is multiplied in twice, so its sign cancels: -4
// * 6 * -4 = 96, while level 0 pays 0 whatever is drawn.
TEST_F(StoryTest, ThePayPerMessageIsLevelTimesFactorTimesLevel) {
  struct {
    // Horse raises the factor's range from 5-10 to 10-20, and 2 counts the same as 1: with Horse 2
    // the 9 is rejected and the 10 gives 3 * 10 * 3 = 90.
    int16_t Level, Horse;
    std::vector<double> Draws;  // the factor's draws, repeated while below its least
    const char* Amount;
  } cases[] = {
      {1, 0, {Pick(5, 10)}, " 5"},    {1, 0, {Pick(1, 10), Pick(4, 10), Pick(10, 10)}, " 10"},
      {3, 1, {Pick(20, 20)}, " 180"}, {3, 2, {Pick(9, 20), Pick(10, 20)}, " 90"},
      {0, 0, {Pick(7, 10)}, " 0"},    {-4, 0, {Pick(6, 10)}, " 96"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Amount);
    NextVisit();
    SetPlayer(c.Level, 0, c.Horse);
    std::vector<double> draws = c.Draws;
    // The visit draws once more after the factor is settled, so every script ends with this pick.
    draws.push_back(Pick(3, 3));
    Script(draws);
    Keys("HS  H ");
    Visit();
    const auto screens = LocalScreens();
    const TextScreen* bag = ScreenWith(screens, "gold pieces for each message");
    ASSERT_NE(bag, nullptr);
    const std::string amount = c.Amount;
    EXPECT_EQ(bag->Row(10), "    \"You get" + amount + " gold pieces for each message\"");
    EXPECT_EQ(bag->Foreground(10, 5), 5);
    EXPECT_EQ(bag->Foreground(10, 13), 14);
    // Columns count from 1 and the amount starts at 13 with its leading blank. For " 10" the
    // colour 14 covers 13 to 15, and the check below skips the blank at 16 to land on the g of
    // gold at 17.
    EXPECT_EQ(bag->Foreground(10, 13 + static_cast<int>(amount.size()) - 1), 14);
    EXPECT_EQ(bag->Foreground(10, 13 + static_cast<int>(amount.size()) + 1), 5);
  }
}

// At level 2 the square is 4: pay 7 * 4 = 28 for each of two messages, price 7 * 4 = 28, pouch 3 *
// 4 = 12, so the player adds 16.
TEST_F(StoryTest, PayingTheHealerCountsOutTheDifference) {
  SetPlayer(2, 0, 0);
  Mail(1);
  Mail(2);
  Script({Pick(7, 10), Pick(4, 10), Pick(5, 10), Pick(2, 3), Pick(7, 10), Pick(3, 5),
          Pick(100, 100), Pick(3, 3)});
  Keys("HS  GP ");
  Visit();
  auto screens = LocalScreens();
  const TextScreen* healer = ScreenWith(screens, "You arrive at the healers hut...");
  ASSERT_NE(healer, nullptr);
  EXPECT_EQ(healer->Row(13), "Where the healer tells you healing will cost 28 gold pieces");
  EXPECT_EQ(healer->Row(15), "The kestrovans pouch has only 12 in it...");
  EXPECT_EQ(healer->Row(18), "    (P)ay the difference");
  EXPECT_EQ(healer->Row(19), "    (W)alk away");
  EXPECT_EQ(healer->Row(22), "Your wish Rowan?");
  const TextScreen* paid = ScreenWith(screens, "You reach into your pouch...");
  ASSERT_NE(paid, nullptr);
  EXPECT_EQ(paid->Row(7), "Count out 16 gold pieces for the healer...");
  EXPECT_EQ(paid->Row(18), "    \"Here's your 56 gold pieces\"");  // the pay before the 16
  EXPECT_EQ(paid->Foreground(15, 1), 15);
  EXPECT_EQ(paid->Foreground(18, 5), 5);
  EXPECT_EQ(paid->Row(22), "<MORE>");
  EXPECT_EQ(paid->Foreground(22, 1), 2);
  // The mail gets the net gold, 56 - 16 = 40, then the experience, 100 * 4 = 400, then the charm.
  EXPECT_EQ(OwnMail(), PayItem(40) + ExperienceItem(400) + CharmItem(3));
}

// A price factor below 5 is drawn again, so the pouch (1 to 5) never holds more than the
// healer asks; a pouch equal to the price is kept.
TEST_F(StoryTest, ThePriceIsDrawnAgainBelowFiveAndAnEqualPouchIsKept) {
  // After the pay factor and the pick of three, the price draws 1 and 4 are rejected and 5 stands;
  // the last draw fills the pouch with 5 as well.
  Script({Pick(5, 10), Pick(2, 3), Pick(1, 10), Pick(4, 10), Pick(5, 10), Pick(5, 5)});
  Keys("HS  GW ");
  Visit();
  const auto screens = LocalScreens();
  const TextScreen* healer = ScreenWith(screens, "You arrive at the healers hut...");
  ASSERT_NE(healer, nullptr);
  EXPECT_EQ(healer->Row(13), "Where the healer tells you healing will cost 5 gold pieces");
  EXPECT_EQ(healer->Row(15), "The kestrovans pouch has only 5 in it...");
  EXPECT_NE(ScreenWith(screens, "Mind you, you do wish the kestrovan well..."), nullptr);
}

TEST_F(StoryTest, WithoutMessagesPayingCostsMoreThanThePayAndWalkingAwayPaysNothing) {
  SetPlayer(2, 0, 0);
  // Price 5 * 4 = 20 less pouch 1 * 4 = 4 leaves 16 to pay. The experience draw of 49 is below its
  // least and is repeated, so 50 * 4 = 200 is earned.
  Script(
      {Pick(7, 10), Pick(2, 3), Pick(5, 10), Pick(1, 5), Pick(49, 100), Pick(50, 100), Pick(1, 3)});
  Keys("HS  GP ");
  Visit();
  const auto paidScreens = LocalScreens();
  const TextScreen* paid = ScreenWith(paidScreens, "You reach into your pouch...");
  ASSERT_NE(paid, nullptr);
  EXPECT_EQ(paid->Row(7), "Count out 16 gold pieces for the healer...");
  EXPECT_EQ(paid->Row(18), "    \"Here's your 0 gold pieces\"");
  EXPECT_EQ(StoryState.GoldEarned, -16);
  // The balance of -16 stays in the state only; no gold item is mailed for it.
  EXPECT_EQ(OwnMail(), ExperienceItem(200) + CharmItem(1));

  NextVisit();
  // The first visit left its experience and charm here, which would defeat the check below that
  // walking away writes no file.
  Remove("MAIL3.DAT");
  Script({Pick(7, 10), Pick(2, 3), Pick(5, 10), Pick(1, 5)});
  Keys("HS  GW ");
  Visit();
  const auto walkedScreens = LocalScreens();
  const TextScreen* walked =
      ScreenWith(walkedScreens, "Mind you, you do wish the kestrovan well...");
  ASSERT_NE(walked, nullptr);
  EXPECT_EQ(walked->Row(17), "    \"Thanks Rowan\"");
  EXPECT_EQ(walked->Row(18), "");
  EXPECT_EQ(walked->Row(22), "<MORE>");
  EXPECT_FALSE(HostFileExists("MAIL3.DAT"));
}

// Many visits on the program's own generator: every amount in its range, and the mail's
// gold the pay times the messages, less the healer's difference when paying.
TEST_F(StoryTest, AmountsStayInTheirRangesOnTheOwnGenerator) {
  // A fixed seed repeats the same sixty setups on every run, and a generator apart from the
  // program's own keeps these choices from using up its draws.
  std::mt19937 pick(7);
  for (int run = 0; run < 60; run++) {
    SCOPED_TRACE(run);
    NextVisit();
    SetRandomSource({});
    SeedRandom(static_cast<uint32_t>(run) * 7919u);
    for (int slot = 0; slot < 12; slot++) Remove("MAIL" + std::to_string(slot) + ".DAT");
    const int level = static_cast<int>(pick() % 12) + 1;
    const int horse = static_cast<int>(pick() % 2);
    const int messages = static_cast<int>(pick() % 10);
    const char* keys[] = {"HS  H ", "HS  GP ", "HS  GW "};
    const std::string way = keys[pick() % 3];
    SetPlayer(static_cast<int16_t>(level), 0, static_cast<int16_t>(horse));
    // Slots from the player's own upward shift by one, so the letters never land in the file that
    // OwnMail reads and their number still equals messages.
    for (int slot = 0; slot < messages; slot++) Mail(slot >= kPlayer ? slot + 1 : slot);
    Keys(way);
    Visit();
    auto screens = LocalScreens();
    const TextScreen* bag = ScreenWith(screens, "gold pieces for each message");
    ASSERT_NE(bag, nullptr);
    // The offset is the length of the text before the number, here and for the price and pouch
    // below; stoi skips the blank in front of the digits.
    const int pay = std::stoi(bag->Row(10).substr(12));
    const int factor = pay / (level * level);
    // Integer division drops a remainder, so this equality holds only when the pay is a whole
    // multiple of the squared level.
    EXPECT_EQ(factor * level * level, pay);
    EXPECT_GE(factor, horse ? 10 : 5);
    EXPECT_LE(factor, horse ? 20 : 10);
    int gold = pay * messages;
    int experience = 0, charm = 0;
    if (way == "HS  GP ") {
      const TextScreen* healer = ScreenWith(screens, "You arrive at the healers hut...");
      ASSERT_NE(healer, nullptr);
      const int cost = std::stoi(healer->Row(13).substr(44));
      const int pouch = std::stoi(healer->Row(15).substr(29));
      EXPECT_EQ(cost % (level * level), 0);
      EXPECT_GE(cost / (level * level), 5);
      EXPECT_LE(cost / (level * level), 10);
      EXPECT_EQ(pouch % (level * level), 0);
      EXPECT_GE(pouch / (level * level), 1);
      EXPECT_LE(pouch / (level * level), 5);
      // This may go below zero, as with no messages at all, and then no gold item is expected.
      gold -= cost - pouch;
      experience = StoryState.ExperienceEarned;
      charm = StoryState.CharmEarned;
      EXPECT_EQ(experience % (level * level), 0);
      EXPECT_GE(experience, 50 * level * level);
      EXPECT_LE(experience, 100 * level * level);
      EXPECT_GE(charm, 1);
      EXPECT_LE(charm, 3);
    }
    std::string mail = gold > 0 ? PayItem(gold) : "";
    // Experience stays 0 unless the healer was paid, so the other two ways expect at most the
    // gold.
    if (experience > 0) mail += ExperienceItem(experience) + CharmItem(charm);
    EXPECT_EQ(OwnMail(), mail);
    Remove("MAIL3.DAT");
  }
}

}  // namespace
}  // namespace kvarn::testing
