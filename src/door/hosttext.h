// Host data on the screens: player names from the node file and PLAYER.DAT, the board's
// name, what KVARN.INI holds. Players fill those files, so none of their bytes may act on
// either terminal: a control byte (0-31, 127) shows on the local screen as the PC's glyph
// for it, as the PC's screen showed it, and is left out on the caller's line. Every other
// byte goes out as DoorPrint and LocalWrite send it. Door colour codes are not read in host
// data (byte 3 is a control byte there like any other).
#pragma once

#include <string_view>

namespace kvarn {

// The host text on both sides (the local side only in a local visit).
void DoorPrintHostText(std::string_view text);
// The host text on the local screen only.
void LocalWriteHostText(std::string_view text);

}  // namespace kvarn
