// A terminal's key sequences turned into PC keys, for the local keyboard and the caller's
// line alike: the sequences of cursor, function and editing keys become the byte 0 and the
// PC scan code (or nothing, for a sequence of no PC key); a lone ESC stays ESC. The local
// keyboard also reads ESC with a letter or digit as Alt and that key, DEL as the PC's
// Backspace (8) and a byte 0 as Ctrl-@; the caller's line gives every other byte as it came.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvarn::linuxsys {

enum class KeySource { LocalKeyboard, CallerLine };

// The longest a key sequence is kept whole: a control sequence (ESC [, its parameters, one
// final byte) that runs past it is still one key, of no PC key, up to its final byte, however
// long; its bytes past the bound are dropped as they come, so no flood is held. Any other run
// still unfinished by then is no sequence (a lone ESC and the bytes after it).
constexpr size_t kLongestSequence = 32;
// How long the rest of a key sequence may take to arrive after its ESC on the local
// keyboard; the caller's line waits at least as long.
constexpr int kSequenceWaitMs = 30;

// What one side's decoder keeps from one call to the next: a control sequence past the bound,
// its bytes so far dropped, runs on to its final byte.
struct KeyDecoding {
  bool InLongSequence = false;
};

// Takes the first key off the front of pending: returns it and sets taken to the bytes it
// used. complete says that no more bytes of a started sequence can come (a lone ESC is then
// the key 27). A sequence of no PC key is taken whole and gives the empty key, and so do the
// bytes of a long control sequence, taken as they come. taken is 0, and the key empty, when
// pending is empty or starts with a sequence that may still be completed. decoding is the
// side's own, the same for every call.
std::string TakeKey(std::string_view pending, bool complete, KeySource source, size_t& taken,
                    KeyDecoding& decoding);

}  // namespace kvarn::linuxsys
