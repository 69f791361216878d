// The sysop's keyboard for INSTALL and UNINSTALL: single keys and a typed line from the
// local keyboard, echoed on the local screen only. Waits block in the platform; a
// termination request or a hang-up of the terminal ends the program. A question that no key
// can ever answer (standard input is no terminal) is answered N, with a line saying why.
#pragma once

#include <cstddef>
#include <string>

namespace kvarn {

// Waits for Y or N in either case and returns it upper-cased; every other key, extended
// keys included, is ignored. Nothing is echoed.
char WaitForYesOrNo();

// Reads a line at the local cursor up to Enter: printable keys are echoed, Backspace takes
// back the last one, keys beyond maxLength are ignored. Enter moves to the next line.
std::string ReadLocalLine(size_t maxLength);

// The last answer was N because no key could come: its reason is on the screen, which the
// caller must not clear away.
bool AnsweredForWantOfKeys();

}  // namespace kvarn
