// The return: with the messages delivered the player heads home, or takes the kestrovan to
// the healer and pays the difference or walks away. Paying earns experience and charm.
#include <string>

#include "door/output.h"
#include "door/state.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/player.h"
#include "platform/random.h"
#include "story/story.h"

namespace kvarn {

namespace {

bool Woman() { return PlayerValues.Sex == 5; }
bool OwnHorse() { return PlayerValues.Horse != 0; }

const char* SpouseLine() {
  return Woman() ? "** YOU'RE STOPPED BY THE KESTROVANS HUSBAND WITH THE FOLLOWING MESSAGE: **"
                 : "** YOU'RE STOPPED BY THE KESTROVANS WIFE WITH THE FOLLOWING MESSAGE: **";
}

const char* RideBackLine() {
  return OwnHorse() ? "You start riding back to your own hut..."
                    : "You start walking back to your own hut...";
}

std::string GoldLine(int16_t gold) {
  return "\"Here's your" + SignedDecimal(gold) + " gold pieces\"";
}

// Level x factor x level, with the factor drawn from fewest to choices.
int16_t LevelAmount(int choices, int fewest) {
  // Redraws until the factor reaches fewest, which leaves the values from fewest to choices
  // equally likely. If fewest were above choices, the loop would never end. LevelAmount(10, 5) at
  // level 3 draws 5 to 10 and hands 45 to 90 to StoryAmount.
  int factor;
  do {
    factor = DrawOneTo(choices);
  } while (factor < fewest);
  // The 64-bit level makes the whole product 64-bit, so it cannot overflow before StoryAmount
  // brings it to int16_t.
  const int64_t level = PlayerValues.Level;
  return StoryAmount(level * factor * level);
}

// Leaves the gold as earned and sets no experience or charm. FinishDay ends in DoorShutdown, which
// leaves by an exception, so control never comes back to PlayReturn.
[[noreturn]] void HeadHome() {
  ShowTitleScreen();
  ShowLines({
      {5, 1, 2, "You feel you've done a good days work...", 18},
      {7, 1, 2,
       Woman() ? "The kestrovan can fend for herself..." : "The kestrovan can fend for himself...",
       18},
      {9, 1, 2, "as you have yourself many a time...", 18},
      {11, 1, 2, "But...", 18},
      {13, 1, 2, "a nagging thought keeps recurring...", 18},
      {15, 1, 2, "How do I collect my gold?", 18},
  });
  if (PlayerValues.Horse == 0) {
    ShowLines({{17, 1, kColorInForce, "And what happens to horse thieves in this realm?"}});
    ShowMorePrompt(20, 1);
  } else {
    // Any horse of the player's own, not only the value 1.
    ShowMorePrompt(18, 1);
  }
  FinishDay();
}

[[noreturn]] void PayHealer(int16_t healerCost, int16_t pouchGold) {
  const int16_t goldBefore = StoryState.GoldEarned;
  StoryState.GoldEarned = StoryAmount(int64_t{goldBefore} - healerCost + pouchGold);
  const int16_t difference = StoryAmount(int64_t{healerCost} - pouchGold);
  ShowTitleScreen();
  ShowLines({
      {5, 1, 2, "You reach into your pouch...", 18},
      {7, 1, 2, "Count out" + SignedDecimal(difference) + " gold pieces for the healer...", 18},
      {9, 1, 2, "You wish the kestrovan well...", 18},
      {11, 1, 2, RideBackLine(), 18},
      {15, 1, 15, SpouseLine()},
      {17, 5, 5, "\"Thank you! " + NodeInfo.PlayerName + "\"", 0, 0, true},
      {18, 5, 5, GoldLine(goldBefore)},
      {19, 5, 5, "\"You're a very experienced and charming warrior!\""},
  });
  StoryState.ExperienceEarned = LevelAmount(100, 50);
  StoryState.CharmEarned = static_cast<int16_t>(DrawOneTo(3));
  DoorColor(2, 0);
  ShowMorePrompt(22, 1);
  FinishDay();
}

[[noreturn]] void WalkAway() {
  ShowTitleScreen();
  ShowLines({
      {5, 1, 2, "You feel the matter is between the kestrovan and the healer...", 18},
      {7, 1, 2, "Mind you, you do wish the kestrovan well...", 18},
      {9, 1, 2, RideBackLine(), 18},
      {13, 1, 15, SpouseLine()},
      {17, 5, 5, "\"Thanks " + NodeInfo.PlayerName + "\"", 0, 0, true},
  });
  if (StoryState.GoldEarned > 0)
    ShowLines({{18, 5, kColorInForce, GoldLine(StoryState.GoldEarned)}});
  DoorColor(2, 0);
  ShowMorePrompt(22, 1);
  FinishDay();
}

}  // namespace

void PlayReturn() {
  ShowTitleScreen();
  ShowLines({{5, 1, 2, "Finished your task, you begin to wonder...", 18}});
  std::string wonder = "about the kestrovan...  about your pay...";
  if (PlayerValues.Horse == 0)
    wonder += Woman() ? "  about her horse...." : "  about his horse....";
  ShowLines({{7, 1, kColorInForce, wonder, 18}});
  if (AskChoice({{10, 'G', ")o back for the kestrovan"},
                 {11, 'H', ")ead for your hut"},
                 "Your wish ",
                 15,
                 1}) == 'H') {
    // Does not return, so everything below runs only when the player goes back for the kestrovan.
    HeadHome();
  }

  ShowTitleScreen();
  ShowLines({
      {5, 1, 2, "A quick jerk on the reins...", 18},
      {7, 1, 2, "You quickly return to the now unconscious kestrovan...", 18},
  });
  const char* carry;
  if (OwnHorse()) {
    carry = Woman() ? "Throw her over your horse and climb on yourself..."
                    : "Throw him over your horse and climb on yourself...";
  } else {
    carry = Woman() ? "Throw her over her horse and climb on yourself..."
                    : "Throw him over his horse and climb on yourself...";
  }
  ShowLines({
      {9, 1, kColorInForce, carry, 18},
      {11, 1, kColorInForce, "You arrive at the healers hut...", 18},
  });
  // Drawn before the pouch because the loop below compares each pouch draw with it.
  const int16_t healerCost = LevelAmount(10, 5);
  ShowLines(
      {{13, 1, kColorInForce,
        "Where the healer tells you healing will cost" + SignedDecimal(healerCost) + " gold pieces",
        18}});
  // The pouch never holds more than the healer asks.
  int16_t pouchGold;
  // Equal amounts are accepted: at level 4, a factor of 5 in both draws makes each 80, and the
  // difference to pay is 0.
  do {
    pouchGold = LevelAmount(5, 1);
  } while (pouchGold > healerCost);
  ShowLines({{15, 1, kColorInForce,
              "The kestrovans pouch has only" + SignedDecimal(pouchGold) + " in it..."}});
  if (AskChoice({{18, 'P', ")ay the difference"}, {19, 'W', ")alk away"}, "Your wish ", 22, 1}) ==
      'W') {
    WalkAway();
  }
  // Reached only when the answer was not 'W', since WalkAway does not return either; each path
  // through the return thus ends in FinishDay.
  PayHealer(healerCost, pouchGold);
}

}  // namespace kvarn
