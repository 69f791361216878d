// The encounter: the trail of blood, the wounded kestrovan's request, and either the
// refusal (the day ends) or the saddlebag with the pay per message.
#include "door/input.h"
#include "door/output.h"
#include "door/state.h"
#include "hostfiles/player.h"
#include "platform/random.h"
#include "story/story.h"

namespace kvarn {

namespace {

bool Woman() { return PlayerValues.Sex == 5; }

[[noreturn]] void Refuse() {
  ShowTitleScreen();
  ShowLines({
      {5, 1, 2, "You turn your back on the wounded kestrovan..."},
      {7, 1, 2, "back to your wandering and daydreaming... ", 18, 18},
      {9, 1, 2,
       Woman() ? "visions of dragons to slay, beautiful warriors to woo..."
               : "visions of dragons to slay, handsome warriors to woo...",
       18},
      {11, 1, 2, "some lesser warrior can take care of the messages...", 18},
  });
  ShowMorePrompt(15, 1);
  FinishDay();
}

// The pay factor: 5 to 10 without a horse, 10 to 20 with one, each equally likely.
int DrawPayFactor() {
  const bool horse = PlayerValues.Horse != 0;
  int t;
  do {
    t = DrawOneTo(horse ? 20 : 10);
  } while (t < (horse ? 10 : 5));
  return t;
}

}  // namespace

int16_t PlayEncounter() {
  ShowTitleScreen();
  ShowLines({
      {5, 1, 2, "You follow the path...", 18},
      {7, 1, 2, "The sounds of pain increase...", 18},
      {9, 1, 2, "Whickering sounds assault your ears...", 18},
      {11, 1, 2, "The trail of blood becomes a veritable river...", 18},
      {13, 1, 2, "You come upon the wounded realm kestrovan!"},
      {15, 10, 5, "\"I carried an unpleasant message\"", 18},
      {16, 10, 5, "\"The idiot warrior blamed me for delivering it\"", 18},
      {17, 10, 5, "\"Can you finish my rounds for me?\""},
  });
  DoorColor(2, 0);
  const char key = AskChoice(
      {{20, 'S', ")ure enough"}, {21, 'N', ")o, I have slaying to do"}, "Your wish ", 23, 1});
  if (key == 'N') Refuse();

  ShowTitleScreen();
  ShowLines({{6, 1, 2, "The kestrovan clumsily gives you his saddlebag...", 18}});
  DoorLocate(8, 1);
  const int16_t level = PlayerValues.Level;
  const int16_t pay = StoryAmount(int64_t{level} * DrawPayFactor() * level);
  // The amount stands out in yellow inside the speech.
  DoorColor(5, 0);
  DoorLocate(10, 5);
  DoorPrint("\"You get");
  DoorColor(14, 0);
  DoorPrint(SignedDecimal(pay));
  DoorColor(5, 0);
  DoorPrint(" gold pieces for each message\"");
  Delay(18);
  ShowLines({
      {12, 5, kColorInForce,
       PlayerValues.Horse == 0 ? "\"Seeing you have no horse, you can use mine\""
                               : "\"You can also have a little extra for your horse\"",
       18},
      {14, 1, 2, "You take the saddlebag, and start to ride away...", 18},
      {16, 1, 2, Woman() ? "As you go, you hear her holler..." : "As you go, you hear him shout...",
       18},
  });
  // This line is placed before its colour is set.
  DoorLocate(18, 5);
  DoorColor(5, 0);
  DoorPrint("\"be extra careful with the romantic mail!\"");
  DoorColor(2, 0);
  ShowMorePrompt(21, 1);
  return pay;
}

}  // namespace kvarn
