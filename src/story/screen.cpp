// The story's building blocks: the story state, lines shown from tables, the two-way
// choice, the "<MORE>" prompt and the 16-bit amounts.
#include <string>

#include "door/hosttext.h"
#include "door/input.h"
#include "door/output.h"
#include "hostfiles/nodefile.h"
#include "platform/ascii.h"
#include "platform/platform.h"
#include "story/story.h"

namespace kvarn {

// Callers pass screens and questions as data, and these functions turn them into door calls: place
// the cursor, set the colour where needed, write the text. Answers are read with DoorInputLine.
// StoryState is the one thing shared between calls: PlayStory sets its mail file before the first
// screen.
StoryStateRecord StoryState;

void ResetStoryState() { StoryState = {}; }

void ShowLines(std::initializer_list<Line> lines) {
  int16_t color = -1;
  for (const Line& line : lines) {
    if (line.Color != kColorInForce && line.Color != color) {
      DoorColor(line.Color, 0);
      color = line.Color;
    }
    DoorLocate(line.Row, line.Column);
    Delay(line.PauseFirst);
    if (line.HoldsHostText) {
      DoorPrintHostText(line.Text);
    } else {
      DoorPrint(line.Text);
    }
    Delay(line.Pause);
  }
}

namespace {

void ShowMenuLine(const MenuLine& line) {
  DoorLocate(line.Row, 5);
  DoorColor(2, 0);
  DoorPrint("(");
  DoorColor(10, 0);
  DoorPrint(std::string(1, line.Key));
  DoorColor(2, 0);
  DoorPrint(line.Rest);
}

char Lower(char key) { return (key >= 'A' && key <= 'Z') ? static_cast<char>(key + 32) : key; }

}  // namespace

char AskChoice(const Choice& choice) {
  ShowMenuLine(choice.First);
  ShowMenuLine(choice.Second);
  DoorLocate(choice.QuestionRow, choice.QuestionColumn);
  DoorPrint(choice.Question);
  DoorPrintHostText(NodeInfo.PlayerName);
  DoorPrint("?");
  const std::string keys = {choice.First.Key, Lower(choice.First.Key), choice.Second.Key,
                            Lower(choice.Second.Key)};
  std::string key;
  DoorInputLine(" ", "", key, -1, keys);
  return key.empty() ? '\0' : AsciiUpper(key[0]);
}

void ShowMorePrompt(int16_t row, int16_t column) {
  DoorLocate(row, column);
  DoorPrint("<MORE>");
  std::string ignored;
  DoorInputLine(" ", "", ignored, -1, "");
}

int16_t StoryAmount(int64_t value) {
  // Tested before narrowing: a bare cast would turn 40000 into -25536.
  if (value < INT16_MIN || value > INT16_MAX) {
    throw RuntimeFailure("story amount out of 16-bit range: " + std::to_string(value));
  }
  return static_cast<int16_t>(value);
}

}  // namespace kvarn
