// The day's end of every visit: the farewell, the rewards as mail items the host applies
// when the player reads the mail, today's daily-play record, and the end of the program.
#include <optional>
#include <string>

#include "door/hosttext.h"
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
std::string RewardLines() {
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
  std::string lines;
  for (const Reward& reward : rewards)
    lines += MailItemLines(reward.Text, reward.Code, reward.Amount);
  return lines;
}

// Record PlayerIndex + 1 of KVARN.DTE: a day number, 32-bit little-endian.
std::string DayRecord(int32_t day) {
  const uint32_t value = static_cast<uint32_t>(day);
  const char bytes[4] = {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                         static_cast<char>((value >> 16) & 0xff),
                         static_cast<char>((value >> 24) & 0xff)};
  return std::string(bytes, 4);
}

// The rewards and today's daily-play record are one unit. Both locks are taken first (the
// mail file's, then KVARN.DTE's, always in this order), so every wait, and every ending a
// hang-up or the time can bring, comes before anything is written. Then the record and the
// rewards are written with nothing between them that could end the run: the record first,
// put back as it was if the rewards cannot be appended, so the player is never paid
// without the day recorded, and never loses the day without the pay.
// The record is read again under its lock: the same player started on two nodes at once
// passes the daily check on both before either gets here, and the visit that finds today
// already recorded by the other is paid nothing.
void RecordTheDay() {
  const std::string rewards = RewardLines();
  std::optional<SharedFileLock> mailLock;
  if (!rewards.empty()) mailLock.emplace(StoryState.OwnMailFile);
  const std::string name = ProgramDir + "KVARN.DTE";
  SharedFileLock recordLock(name);
  const int64_t offset = int64_t{NodeInfo.PlayerIndex} * 4;
  const std::string before = ReadRecord(name, offset, 4);
  const std::string today = DayRecord(TodayNumber());
  if (before == today) return;
  WriteRecord(name, offset, today);
  if (rewards.empty()) return;
  try {
    AppendToFile(StoryState.OwnMailFile, rewards);
  } catch (const RuntimeFailure&) {
    WriteRecord(name, offset, before);
    throw;
  }
}

}  // namespace

void FinishDay() {
  ShowTitleScreen();
  DoorLocate(5, 1);
  DoorPrint("Escorting you back to Other Places on ");
  DoorPrintHostText(Settings.BBSName);
  Delay(36);
  RecordTheDay();
  DoorClearScreen();
  DoorLocate(1, 1);
  LocalCursorVisible(true);
  DoorColor(7, 0);
  DoorShutdown();
}

}  // namespace kvarn
