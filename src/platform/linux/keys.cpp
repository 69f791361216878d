#include "platform/linux/keys.h"

namespace kvarn::linuxsys {

namespace {

constexpr char kEsc = 27;

std::string Extended(int scan) { return std::string{'\0', static_cast<char>(scan)}; }

// The PC scan code of Alt and a letter or digit (either case), or 0.
int AltScan(char key) {
  static const char kLetterScans[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                        49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  if (key >= 'a' && key <= 'z') return kLetterScans[key - 'a'];
  if (key >= 'A' && key <= 'Z') return kLetterScans[key - 'A'];
  if (key == '0') return 129;
  if (key >= '1' && key <= '9') return 120 + (key - '1');
  return 0;
}

// The scan code of a final letter (ESC [ x or ESC O x), or 0.
int LetterScan(char final) {
  switch (final) {
    case 'A': return 72;  // Up
    case 'B': return 80;  // Down
    case 'C': return 77;  // Right
    case 'D': return 75;  // Left
    case 'H': return 71;  // Home
    case 'F': return 79;  // End
    case 'P': return 59;  // F1
    case 'Q': return 60;  // F2
    case 'R': return 61;  // F3
    case 'S': return 62;  // F4
    default: return 0;
  }
}

// The scan code of ESC [ number ~, or 0.
int TildeScan(int number) {
  switch (number) {
    case 1: case 7: return 71;  // Home
    case 2: return 82;          // Ins
    case 3: return 83;          // Del
    case 4: case 8: return 79;  // End
    case 5: return 73;          // PgUp
    case 6: return 81;          // PgDn
    case 11: case 12: case 13: case 14: case 15: return 59 + (number - 11);  // F1-F5
    case 17: case 18: case 19: case 20: case 21: return 64 + (number - 17);  // F6-F10
    case 23: return 133;        // F11
    case 24: return 134;        // F12
    default: return 0;
  }
}

// A parameter or intermediate byte of a control sequence, and its final byte.
bool InsideSequence(char c) {
  return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x3F;
}
bool FinalByte(char c) {
  return static_cast<unsigned char>(c) >= 0x40 && static_cast<unsigned char>(c) <= 0x7E;
}

}  // namespace

std::string TakeKey(std::string_view pending, bool complete, KeySource source, size_t& taken,
                    KeyDecoding& decoding) {
  taken = 0;
  if (pending.empty()) return "";
  if (decoding.InLongSequence) {
    // The rest of a long control sequence: dropped up to its final byte, which ends it. A
    // byte no sequence holds ends it too, and is read as what it is.
    size_t end = 0;
    while (end < pending.size() && InsideSequence(pending[end])) end++;
    if (end == pending.size()) {
      taken = end;
      return "";
    }
    decoding.InLongSequence = false;
    if (FinalByte(pending[end])) {
      taken = end + 1;
      return "";
    }
    if (end > 0) {
      taken = end;
      return "";
    }
  }
  const bool local = source == KeySource::LocalKeyboard;
  const char first = pending[0];
  if (first != kEsc) {
    taken = 1;
    if (!local) return std::string(1, first);
    // Ctrl-@ is an extended key on the PC keyboard, not a lone byte 0; a Linux terminal's
    // Backspace sends DEL, the PC's sends 8.
    if (first == '\0') return Extended(3);
    return std::string(1, first == '\x7f' ? '\b' : first);
  }
  if (pending.size() >= kLongestSequence) complete = true;
  auto lone = [&]() -> std::string {
    taken = 1;
    return std::string(1, kEsc);
  };
  if (pending.size() == 1) return complete ? lone() : "";
  const char kind = pending[1];
  // ESC and at once a letter or digit: the local terminal's Alt and that key.
  auto alt = [&]() -> std::string {
    taken = 2;
    return Extended(AltScan(kind));
  };
  if (kind == 'O') {
    if (pending.size() == 2) {
      if (!complete) return "";
      return local ? alt() : lone();
    }
    int scan = LetterScan(pending[2]);
    if (scan != 0) {
      taken = 3;
      return Extended(scan);
    }
    if (local) return alt();
    const auto final = static_cast<unsigned char>(pending[2]);
    if (final < 0x40 || final > 0x7E) return lone();
    taken = 3;  // ESC O and a letter of no PC key: nothing
    return "";
  }
  if (local && AltScan(kind) != 0) return alt();
  if (kind != '[') return lone();  // ESC and another key: two keys
  // ESC [ : the Linux console's F1-F5 are ESC [ [ A-E.
  if (pending.size() >= 3 && pending[2] == '[') {
    if (pending.size() == 3) return complete ? lone() : "";
    char letter = pending[3];
    taken = 4;
    if (letter >= 'A' && letter <= 'E') return Extended(59 + (letter - 'A'));
    return "";
  }
  // A control sequence: parameters and intermediates, then one final byte.
  size_t end = 2;
  while (end < pending.size() && InsideSequence(pending[end])) end++;
  if (end == pending.size()) {
    if (end >= kLongestSequence) {
      // Longer than any key's (a terminal's report, a flood): what came is dropped, the
      // rest follows as it comes, and the final byte answers nothing.
      decoding.InLongSequence = true;
      taken = end;
      return "";
    }
    return complete ? lone() : "";
  }
  const char final = pending[end];
  if (!FinalByte(final)) {
    // Cut short by a byte no sequence holds: a long one is dropped as far as it came (that
    // byte is read as what it is), a short one was ESC and keys.
    if (end < kLongestSequence) return lone();
    taken = end;
    return "";
  }
  // The first parameter; a modifier (";5") is ignored: Ctrl-Up is Up.
  int number = 0;
  for (size_t i = 2; i < end && pending[i] >= '0' && pending[i] <= '9'; i++) {
    number = number * 10 + (pending[i] - '0');
    if (number > 1000) break;
  }
  taken = end + 1;
  int scan = final == '~' ? TildeScan(number) : LetterScan(final);
  // A sequence of no PC key (a focus report, a mouse click) is taken whole and gives nothing.
  return scan == 0 ? "" : Extended(scan);
}

}  // namespace kvarn::linuxsys
