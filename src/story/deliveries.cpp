// Sorting and delivering the messages: every existing mail file of slots 0 to 99 is one
// message, shown with the recipient's name in its colours, at most nine of them; then the
// summary, the pay and, one visit in three, the day's news entry.
#include <string>
#include <vector>

#include "door/hosttext.h"
#include "door/output.h"
#include "hostfiles/hostlines.h"
#include "hostfiles/locks.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/player.h"
#include "platform/random.h"
#include "story/story.h"

namespace kvarn {

namespace {

constexpr int16_t kFirstDeliveryRow = 8;
constexpr int16_t kLastDeliveryRow = 16;  // nine lines at most

const char* const kPhrases[10] = {
    "Messages for ",  "Here's one for ", "Got some for ",     "Found one to ", "A message for ",
    "This one's to ", "This one's for ", "Take this one to ", "Gotta stop ",   "I'll have to find ",
};

// The colour a host colour code's character chooses, or -1 when it chooses none.
int16_t CodeColor(char c) {
  if (c >= '1' && c <= '9') return static_cast<int16_t>(c - '0');
  switch (c) {
    case '0':
      return 10;
    case '!':
      return 11;
    case '@':
      return 12;
    case '#':
      return 13;
    case '$':
      return 14;
    case '%':
      return 15;
    default:
      return -1;
  }
}

struct Summary {
  int Fewest, Most;
  std::vector<const char*> Lines;
};

// Eight messages get the words for six or seven, "lots of messages".
const Summary kSummaries[] = {
    {0, 0, {"Despite thorough searching of the pouch,", "you find no messages to deliver..."}},
    {1,
     1,
     {"After thoroughly searching the pouch,", "you found just one message to deliver...",
      "An easy job indeed!"}},
    {2,
     5,
     {"After thoroughly searching the pouch,", "you found a few messages to deliver...",
      "but deliver them you did..."}},
    {6,
     8,
     {"After thoroughly searching the pouch,", "you found lots of messages to deliver...",
      "But you got the job done!"}},
    {9,
     9,
     {"After rooting through the pouch,",
      "you found more messages than any warrior could deliver...",
      "But you did the best that you could..."}},
};

}  // namespace

void PrintCodedName(const std::string& name, int16_t& colorNumber) {
  if (name.find('`') == std::string::npos) {
    DoorPrintHostText(name);
    return;
  }
  const size_t length = name.size();
  for (size_t i = 0; i < length; i++) {
    if (name[i] != '`') {
      DoorPrintHostText(std::string_view(&name[i], 1));
      continue;
    }
    // A back-quote at the very end chooses nothing and is dropped.
    if (++i == length) break;
    const int16_t chosen = CodeColor(name[i]);
    if (chosen >= 0) colorNumber = chosen;
    DoorColor(colorNumber, 0);  // 0 (no code chose a colour yet) sends nothing
  }
}

void DeliverMessages(int16_t payPerMessage) {
  ShowTitleScreen();
  DoorLocate(6, 1);
  DoorPrint("As you ride, you sort through the messages...");
  int16_t screenRow = kFirstDeliveryRow;
  int16_t messageCount = 0;
  int16_t colorNumber = 0;
  for (int slot = 0; slot <= 99; slot++) {
    // An empty mail file is no message; the test deletes it.
    if (FileExists(MailFileName(slot)) == 0) continue;
    messageCount++;
    if (slot == NodeInfo.PlayerIndex) {
      DoorLocate(screenRow, 5);
      DoorPrint("Huh...  This one's for me!");
    } else {
      const std::string name = ReadPlayerName(slot);
      DoorLocate(screenRow, 5);
      DoorPrint(kPhrases[DrawOneTo(10) - 1]);
      PrintCodedName(name, colorNumber);
      DoorColor(2, 0);
    }
    if (++screenRow > kLastDeliveryRow) break;
  }
  StoryState.GoldEarned =
      StoryAmount(int64_t{StoryState.GoldEarned} + int64_t{payPerMessage} * messageCount);

  screenRow += 2;
  DoorColor(2, 0);
  for (const Summary& summary : kSummaries) {
    if (messageCount < summary.Fewest || messageCount > summary.Most) continue;
    for (size_t i = 0; i < summary.Lines.size(); i++) {
      if (i > 0) screenRow++;
      DoorLocate(screenRow, 1);
      DoorPrint(summary.Lines[i]);
    }
  }
  if (DrawOneTo(3) == 1) {
    AppendNewsLines({DeliveryNewsLine(NodeInfo.PlayerNameCoded, messageCount), NewsSeparatorLine});
  }
  screenRow += 2;
  ShowMorePrompt(screenRow, 1);
}

}  // namespace kvarn
