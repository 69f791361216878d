// The day's end of every visit: the farewell, the rewards as mail items the host applies
// when the player reads the mail, today's daily-play record, and the end of the program.
#include <string>

#include "door/input.h"
#include "door/localscreen.h"
#include "door/output.h"
#include "door/state.h"
#include "hostfiles/daynumber.h"
#include "hostfiles/hostlines.h"
#include "hostfiles/locks.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/programdir.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/settings.h"
#include "story/story.h"

namespace kvarn {

namespace {

// The host applies back-quote G, E and } lines as gold, experience and charm; an amount
// that is not above 0 is not written.
void WriteRewards() {
  struct Reward {
    int16_t Amount;
    const char* Text;
    char Code;
  };
  const Reward rewards[] = {
      {StoryState.GoldEarned, "You seem to have a nice days pay....", 'G'},
      {StoryState.ExperienceEarned, "You seem to have a little more experience....", 'E'},
      {StoryState.CharmEarned, "You seem to have a little more charm....", '}'},
  };
  for (const Reward& reward : rewards) {
    if (reward.Amount > 0)
      AppendMailItem(StoryState.OwnMailFile, reward.Text, reward.Code, reward.Amount);
  }
}

// Record PlayerIndex + 1 of KVARN.DTE: today's day number, 32-bit little-endian.
void WriteDailyPlayRecord() {
  const std::string name = ProgramDir + "KVARN.DTE";
  SharedFileLock lock(name);
  const uint32_t today = static_cast<uint32_t>(TodayNumber());
  const char bytes[4] = {static_cast<char>(today & 0xff), static_cast<char>((today >> 8) & 0xff),
                         static_cast<char>((today >> 16) & 0xff),
                         static_cast<char>((today >> 24) & 0xff)};
  WriteRecord(name, int64_t{NodeInfo.PlayerIndex} * 4, std::string_view(bytes, 4));
}

}  // namespace

void FinishDay() {
  ShowTitleScreen();
  DoorLocate(5, 1);
  DoorPrint("Escorting you back to Other Places on " + Settings.BBSName);
  Delay(36);
  WriteRewards();
  WriteDailyPlayRecord();
  DoorClearScreen();
  DoorLocate(1, 1);
  LocalCursorVisible(true);
  DoorColor(7, 0);
  DoorShutdown();
}

}  // namespace kvarn
