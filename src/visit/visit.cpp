// One player's visit after the node file is read: the status line, the player's record,
// the port, the once-a-day rule on KVARN.DTE, then the story or the too-weary screen.
#include "visit/visit.h"

#include <algorithm>
#include <string>

#include "door/hosttext.h"
#include "door/input.h"
#include "door/localscreen.h"
#include "door/open.h"
#include "door/output.h"
#include "door/state.h"
#include "hostfiles/daynumber.h"
#include "hostfiles/filesystems.h"
#include "hostfiles/locks.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/player.h"
#include "hostfiles/programdir.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "story/story.h"

namespace kvarn {

namespace {

// Whether the player's record in KVARN.DTE holds today. A record past the file's end reads
// as 0, which is never today. The file must open for reading and writing, or the visit ends
// here, before the story: a visit that could not record the day would be paid every time.
// The record is made to exist now (zeros, as it read), so the day's end only overwrites it
// and never needs new space on the disk.
bool PlayedToday() {
  const std::string name = ProgramDir + "KVARN.DTE";
  const int64_t offset = int64_t{NodeInfo.PlayerIndex} * 4;
  SharedFileLock lock(name);
  // One open: the record as it is, and the proof that the file can be written.
  std::string bytes;
  const int64_t size = std::max<int64_t>(ReadRecordForUpdate(name, offset, 4, bytes), 0);
  if (size < offset + 4) {
    // Only the missing bytes are added; a partial record keeps the bytes it has (the
    // record read holds them, and zeros where the file ended).
    WriteRecord(name, size, std::string(static_cast<size_t>(offset + 4 - size), '\0'));
  }
  const uint32_t record = static_cast<unsigned char>(bytes[0]) |
                          static_cast<uint32_t>(static_cast<unsigned char>(bytes[1])) << 8 |
                          static_cast<uint32_t>(static_cast<unsigned char>(bytes[2])) << 16 |
                          static_cast<uint32_t>(static_cast<unsigned char>(bytes[3])) << 24;
  return static_cast<int32_t>(record) == TodayNumber();
}

}  // namespace

void RunVisit() {
  const LocalScreenKept screenKept;
  // Where no lock can hold, the visit still fails safe (a player may go unpaid, never paid
  // twice); the sysop learns why from one line.
  if (const std::string why = WhyLocksCannotHold(ProgramDir); !why.empty()) AppendErrorLog(why);
  DrawLocalStatusLine();
  LoadPlayerRecord();
  DoorOpen();
  LocalCursorVisible(false);
  if (PlayedToday()) ShowTooWeary();
  PlayStory();
}

void ShowTooWeary() {
  ShowTitleScreen();
  // Placed first, then coloured green; the further lines keep the colour.
  DoorLocate(5, 0);
  DoorColor(2, 0);
  DoorPrint("Perhaps you're a little too weary...");
  DoorLocate(6, 1);
  DoorPrint("But then, maybe you've done enough for today...");
  DoorLocate(8, 1);
  DoorPrint("Perhaps after a good nights rest and a healthy breakfast...");
  DoorLocate(10, 1);
  DoorPrint("Press a key, ");
  DoorColor(10, 0);
  DoorPrintHostText(NodeInfo.PlayerName);
  std::string ignored;
  DoorInputLine(" ", "", ignored, -1, "");
  FinishDay();
}

}  // namespace kvarn
