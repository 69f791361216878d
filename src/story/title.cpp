// The sysop's status line, the heading every story screen starts from, and the opening
// scene with the first choice.
#include <string>

#include "door/hosttext.h"
#include "door/localscreen.h"
#include "door/output.h"
#include "door/state.h"
#include "hostfiles/hostlines.h"
#include "hostfiles/nodefile.h"
#include "platform/cp437.h"
#include "story/story.h"

namespace kvarn {

namespace {

// The status line as it was last made, and what it was made of: the line is the same on
// every screen of a visit, so its bytes are made once and written again. The names are
// host data: the text between Head and Tail is written as host text. A text without a
// control byte is written as it stands, so the whole line is then kept as one.
struct StatusLine {
  std::string FirstName, LastName, PlayerName, PortText;
  int32_t ConnectSpeed = 0;
  std::string Head, Text, Tail;
  std::string Whole;  // Head, Text and Tail, when Text holds no control byte
  bool MadeFor(const NodeInfoRecord& node) const {
    return !Head.empty() && node.FirstName == FirstName && node.LastName == LastName &&
           node.PlayerName == PlayerName && node.PortText == PortText &&
           node.ConnectSpeed == ConnectSpeed;
  }
};

void MakeStatusLine(StatusLine& line) {
  std::string text = NodeInfo.FirstName + " " + NodeInfo.LastName + " (" + NodeInfo.PlayerName +
                     ") on port " + NodeInfo.PortText + " at" +
                     SignedDecimal(NodeInfo.ConnectSpeed);
  // Columns 2 to 80 at most: a character past the last column of the last row would scroll
  // the sysop's whole screen.
  if (text.size() > 79) text.resize(79);
  line.Head = "\x1b"
              "7" +
              LocalColorSequence(11, 13) + LocalLocateSequence(25, 1) + std::string(80, ' ') +
              LocalLocateSequence(25, 2);
  line.Text = text;
  line.Tail = LocalColorSequence(10, 13) + LocalLocateSequence(25, 65) + "KESTROVAN 1.0" +
              "\x1b"
              "8";
  bool controls = false;
  for (char c : line.Text) controls = controls || IsControlByte(static_cast<unsigned char>(c));
  if (!controls) line.Whole = line.Head + line.Text + line.Tail;
}

}  // namespace

void DrawLocalStatusLine() {
  static StatusLine line;
  if (!line.MadeFor(NodeInfo)) {
    line = {NodeInfo.FirstName, NodeInfo.LastName,     NodeInfo.PlayerName,
            NodeInfo.PortText,  NodeInfo.ConnectSpeed, "", "", "", ""};
    MakeStatusLine(line);
  }
  if (!line.Whole.empty()) {
    LocalWrite(line.Whole);
    return;
  }
  LocalWrite(line.Head);
  LocalWriteHostText(line.Text);
  LocalWrite(line.Tail);
}

void ShowTitleScreen() {
  DoorClearScreen();
  DrawLocalStatusLine();
  DoorLocate(1, 32);
  DoorColor(15, 0);
  DoorPrint("THE KESTROVAN");
  // The rule is 77 characters: "-" and "=" alternating, a hyphen at both ends.
  static const std::string rule = [] {
    std::string made;
    for (int i = 0; i < 77; i++) made += (i % 2 == 0) ? '-' : '=';
    return made;
  }();
  DoorLocate(2, 0);
  DoorColor(10, 0);
  DoorPrint(rule);
  DoorLocate(4, 0);
  DoorColor(2, 0);
}

void PlayStory() {
  StoryState.OwnMailFile = MailFileName(NodeInfo.PlayerIndex);
  ShowTitleScreen();
  ShowLines({
      {5, 1, 2, "A pleasant day in the forest..."},
      {7, 1, 2, "all is well in the realm.... ", 18, 18},
      {9, 1, 2, "until Hark!", 18},
      {11, 1, 2, "You hear whimpering, curses, sounds of pain...", 18},
      {13, 1, 2, "A trickle of blood oozes down the path..."},
  });
  const char key = AskChoice({{16, 'H', ")ead off to help"},
                              {17, 'T', ")uck your tail between your legs and slither away"},
                              "Which way, ",
                              20,
                              0});
  if (key == 'T') FinishDay();
  const int16_t payPerMessage = PlayEncounter();
  DeliverMessages(payPerMessage);
  PlayReturn();
}

}  // namespace kvarn
