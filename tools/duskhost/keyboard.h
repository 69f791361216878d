// The keys of `duskhost play`, read from standard input a byte at a time (nothing meant for
// the module is taken into a buffer of ours): a terminal is put in raw mode for the host's
// menus and given back as it was found before the module runs and at the end; answers are
// echoed here, so that a control byte is never echoed or taken as part of one.
#pragma once

#include <termios.h>

#include <string>

namespace duskhost {

class Keyboard {
 public:
  Keyboard();
  ~Keyboard() { Release(); }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // The terminal back as it was found (for the module, and at the end); the next key
  // read puts it in raw mode again.
  void Release();
  // One key; false at the end of input. Enter is '\r' (CR, LF, CR LF and CR NUL alike); a
  // terminal key's escape sequence, and on a socket a telnet command, is skipped whole.
  bool Key(char& c);
  // A line answer after the prompt: printable ASCII is echoed and kept (up to 40), Backspace
  // (8 or 127) takes one back, every other control byte is dropped; Enter ends it. False at
  // the end of input with nothing typed.
  bool Line(const std::string& prompt, std::string& line);

 private:
  void Raw();
  bool Byte(char& c);
  bool Follows();

  bool tty_ = false, telnet_ = false, raw_ = false, afterCR_ = false;
  termios found_{};
};

// Writes the text to standard output at once.
void Show(const std::string& text);

}  // namespace duskhost
