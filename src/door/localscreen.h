// Direct writes to the local screen only (the sysop's side): the status line, the carrier
// message, the usage text, the install screens. ANSI on the local terminal; never sent to
// the caller.
#pragma once

#include <cstdint>
#include <string>

namespace kvarn {

// Sets the local colour (PC colours: foreground 0-15, background 0-7; 8-15 backgrounds are
// shown bright); a background of -1 leaves the background as it is.
void LocalColor(int foreground, int background);
// Moves the local cursor (row and column from 1).
void LocalLocate(int row, int column);
// The sequences LocalColor and LocalLocate write, for a line that is kept and written again.
std::string LocalColorSequence(int foreground, int background);
std::string LocalLocateSequence(int row, int column);
// Writes text at the local cursor.
void LocalWrite(const std::string& text);
// Writes text and a line end (CR LF).
void LocalWriteLine(const std::string& text);
// Clears the local screen, cursor home.
void LocalClearScreen();
// Shows or hides the local cursor, with the next write to the local screen (no write of its own).
void LocalCursorVisible(bool visible);
// Saves and restores the local cursor position and colour around a direct write elsewhere.
void LocalSaveCursor();
void LocalRestoreCursor();

// Gives the terminal back at the end of a visit, at once (after what is held): attributes
// reset, the whole screen the scrolling area again, the status row cleared and the cursor
// at its start, below all the visit showed, so the shell's next line starts clean there.
void LocalLeaveScreen();
// Holds the local screen for a visit: whichever way the run ends, the local screen is left
// as LocalLeaveScreen leaves it.
class LocalScreenKept {
 public:
  LocalScreenKept() = default;
  ~LocalScreenKept() { LocalLeaveScreen(); }
  LocalScreenKept(const LocalScreenKept&) = delete;
  LocalScreenKept& operator=(const LocalScreenKept&) = delete;
};

}  // namespace kvarn
