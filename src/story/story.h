// The adventure: the title screen and its status line, the story's screens, choices and
// random draws, and the day's end that pays the player through the mail file. Every way
// through the story ends the program in FinishDay.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kvarn {

// What the story owes the player at day's end, and where it is paid.
struct StoryStateRecord {
  std::string OwnMailFile;       // the player's own MAIL<n>.DAT; set when the story starts
  int16_t GoldEarned = 0;        // raised by the deliveries, lowered by paying the healer
  int16_t ExperienceEarned = 0;  // set only by paying the healer
  int16_t CharmEarned = 0;       // set only by paying the healer
};

extern StoryStateRecord StoryState;

// Back to the state at program start: nothing owed, no mail file.
void ResetStoryState();

// A line's colour that is not set: the line is written in the colour in force.
constexpr int16_t kColorInForce = -1;

// One line of a story screen: placed, coloured, written, then a pause in ticks.
struct Line {
  int16_t Row;
  int16_t Column;
  int16_t Color;       // foreground on black; the colour is set only where it changes
  std::string_view Text;  // sent as it stands (speech carries its own double quotes)
  int Pause = 0;       // ticks after the text
  int PauseFirst = 0;  // ticks after the cursor is placed, before the text
  bool HoldsHostText = false;  // a player's name in it: shown as host text
};

// Shows the lines in order. The first line's colour is always set, unless it is
// kColorInForce.
void ShowLines(std::initializer_list<Line> lines);

// One of the two menu lines of a choice: "(" key ")rest".
struct MenuLine {
  int16_t Row;
  char Key;  // upper case
  const char* Rest;
};

// A two-way question: the menu lines at column 5, then the question + PlayerName + "?".
struct Choice {
  MenuLine First;
  MenuLine Second;
  const char* Question;
  int16_t QuestionRow;
  int16_t QuestionColumn;
};

// Asks the choice and waits for one of its two keys in either case; returns it upper case.
char AskChoice(const Choice& choice);

// "<MORE>" at the position in the colour in force, then any key.
void ShowMorePrompt(int16_t row, int16_t column);

// The local status line on row 25 of the sysop's screen only; the local cursor and colour
// are kept.
void DrawLocalStatusLine();

// Clears both screens and draws the heading; leaves colour 2 on 0 at row 4, column 0.
void ShowTitleScreen();

// Shows a name with the host's back-quote colour codes in its colours. colorNumber is the
// last colour a code chose, kept from one name to the next (0 until a code sets it).
void PrintCodedName(const std::string& name, int16_t& colorNumber);

// A story amount: 16-bit, as the host reads it. A value out of range (a corrupt level)
// is a run-time failure.
int16_t StoryAmount(int64_t value);

// The story from the opening to the day's end. Never returns.
[[noreturn]] void PlayStory();

// The farewell, the reward mail items, today's daily-play record, then the end of the
// program. Never returns.
[[noreturn]] void FinishDay();

// The story's screens after the opening, in the order they are played. Each goes on to the
// next or ends the day.
int16_t PlayEncounter();                      // returns the pay per message
void DeliverMessages(int16_t payPerMessage);  // adds the pay to GoldEarned
[[noreturn]] void PlayReturn();

}  // namespace kvarn
