// Output to both screens: door colour codes (byte 3 + selector), ANSI colour, cursor and
// clear sequences. The local console gets every byte; a remote caller gets the same bytes
// unless the visit is local.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvarn {

// Shows the text with its door colour codes on both sides.
void DoorPrint(std::string_view text);
// The bytes 13 and 10, as two prints.
void DoorNewLine();
// ESC [ row ; column H on both sides, whatever AnsiMode is; column 0 is passed on.
void DoorLocate(int16_t row, int16_t column);
// The ANSI colour of the pair on both sides; 0 on 0 does nothing at all.
void DoorColor(int16_t foreground, int16_t background);
// ESC [2J with ANSI, the form feed (12) without.
void DoorClearScreen();
// The ANSI sequence of a colour pair, or empty (no ANSI, or a pair out of range).
std::string AnsiColorSequence(int16_t foreground, int16_t background);
// The colour change of one door colour code number.
void ApplyColorCode(int16_t n);
// The number of a door colour code's selector character.
int16_t ColorCodeNumber(unsigned char selector);
// The foreground and background a door colour code number selects.
void ColorCodePair(int16_t n, int16_t& foreground, int16_t& background);
// Writes the text to the local console, no line end. Held until FlushOutput, as SendText.
void ConsoleWrite(std::string_view text);
// Sends every byte of the text to the remote. The bytes are held with everything else shown
// since the module last waited and go out at FlushOutput.
void SendText(std::string_view text);
// Writes what both sides hold, each side in one write where the driver takes it whole: the
// local console first, then the caller's line with a carrier test before each driver write
// and up to 100 tries for a refused byte (fatal after that). Every wait calls it first.
void FlushOutput();
// Writes what the local console holds (before a direct change of the local terminal).
void FlushLocalOutput();
// Drops what both sides hold (a new run in the same process).
void DiscardHeldOutput();
// Sends what is held, then one byte to the remote; fatal after 100 refusals.
void SendChar(const std::string& character);
// The text with leading blanks that centre its visible part on an 80-column line.
std::string CenterText(const std::string& text);
// The text without its door colour codes.
std::string StripDoorCodes(const std::string& text);

}  // namespace kvarn
