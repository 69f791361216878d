// The local terminal's key sequences turned into PC keys: a plain byte stays one byte; the
// sequences of cursor, function and editing keys, and ESC with a letter or digit (Alt and
// the key), become the byte 0 and the PC scan code; DEL becomes the PC's Backspace (8).
#pragma once

#include <string>

namespace kvarn::linuxsys {

// Takes the first key off the front of pending and returns it. complete says that no more
// bytes of a started sequence can come (a lone ESC is then the key 27). Returns empty, and
// leaves pending as it is, when pending starts with a sequence that may still be completed.
std::string TakeKey(std::string& pending, bool complete);

}  // namespace kvarn::linuxsys
