#include "keyboard.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace duskhost {

namespace {

constexpr size_t kMaxLine = 40;

// A signal that ends the host while the terminal is raw gives it back first.
termios* restoreOnSignal = nullptr;
void OnEndSignal(int number) {
  if (restoreOnSignal != nullptr) ::tcsetattr(STDIN_FILENO, TCSANOW, restoreOnSignal);
  ::signal(number, SIG_DFL);
  ::raise(number);
}

}  // namespace

void Show(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Keyboard::Keyboard() {
  tty_ = ::tcgetattr(STDIN_FILENO, &found_) == 0;
  struct stat in {};
  telnet_ = ::fstat(STDIN_FILENO, &in) == 0 && S_ISSOCK(in.st_mode);
}

void Keyboard::Raw() {
  if (!tty_ || raw_) return;
  termios mode = found_;
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | IEXTEN));
  mode.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON));
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  restoreOnSignal = &found_;
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(number, OnEndSignal);
  raw_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
}

void Keyboard::Release() {
  if (!raw_) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &found_);
  raw_ = false;
  restoreOnSignal = nullptr;
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(number, SIG_DFL);
}

bool Keyboard::Byte(char& c) {
  Raw();
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Whether a byte follows within a moment: what follows an ESC at once is its sequence.
bool Keyboard::Follows() {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  return ::poll(&in, 1, 50) > 0;
}

bool Keyboard::Key(char& c) {
  for (;;) {
    if (!Byte(c)) return false;
    const auto byte = static_cast<unsigned char>(c);
    if (telnet_ && byte == 255) {
      // A telnet command is no key: IAC and one byte, an option's two, or a
      // subnegotiation up to its IAC SE.
      if (!Byte(c)) return false;
      const auto command = static_cast<unsigned char>(c);
      if (command >= 251 && command <= 254 && !Byte(c)) return false;
      for (bool iac = false; command == 250;) {
        if (!Byte(c)) return false;
        if (iac && static_cast<unsigned char>(c) == 240) break;
        iac = !iac && static_cast<unsigned char>(c) == 255;
      }
      continue;
    }
    if (c == '\x1b' && Follows()) {
      // A cursor or function key's sequence is no key either: ESC [ ... final byte, ESC O x.
      if (!Byte(c)) return false;
      if (c == 'O') {
        if (!Byte(c)) return false;
      } else if (c == '[') {
        do {
          if (!Byte(c)) return false;
        } while (c < 0x40 || c > 0x7e);
      }
      continue;
    }
    // The second byte of a CR LF or CR NUL Enter is no key of its own.
    const bool second = afterCR_ && (c == '\n' || c == '\0');
    afterCR_ = c == '\r';
    if (second) continue;
    if (c == '\n') c = '\r';
    return true;
  }
}

bool Keyboard::Line(const std::string& prompt, std::string& line) {
  Show(prompt);
  line.clear();
  char c = 0;
  for (;;) {
    if (!Key(c)) return !line.empty();
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      Show("\r\n");
      return true;
    }
    if (c == 8 || c == 127) {
      if (!line.empty()) {
        line.pop_back();
        Show("\b \b");
      }
    } else if (byte >= 32 && byte < 127 && line.size() < kMaxLine) {
      line += c;
      Show(std::string(1, c));
    }
  }
}

}  // namespace duskhost
