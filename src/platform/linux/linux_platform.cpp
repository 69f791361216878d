#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "platform/cp437.h"
#include "platform/fileinfo.h"
#include "platform/linux/answers.h"
#include "platform/linux/charset.h"
#include "platform/linux/keys.h"
#include "platform/linux/lines.h"
#include "platform/linux/signals.h"
#include "platform/settings.h"

namespace kvarn {

namespace {

using linuxsys::PollableLine;

// Local output held back before the local side is known is kept up to this size.
constexpr size_t kHeldBackLimit = 64 * 1024;
// The room a console write's shown form has from the start: a screen between two pauses
// with its high bytes as UTF-8.
constexpr size_t kShownRoom = 2048;

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int TimeoutMs(double seconds) {
  if (seconds <= 0) return 0;
  double ms = std::ceil(seconds * 1000.0);
  return ms > 86400000.0 ? 86400000 : static_cast<int>(ms);
}

// Writes all bytes, in one write(2) unless the descriptor takes less at a time.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd out = {fd, POLLOUT, 0};
      if (::poll(&out, 1, 1000) <= 0) return;  // a stuck console loses the text, not the run
    } else {
      return;  // the local screen is gone: the caller's side goes on
    }
  }
}

class LinuxPlatform : public Platform {
 public:
  LinuxPlatform() {
    linuxsys::InstallSignalHandlers();
    utf8_ = linuxsys::LocalTerminalIsUtf8();

    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    monotonicStart_ = MonotonicSeconds();
    time_t seconds = wall.tv_sec;
    tm local{};
    localtime_r(&seconds, &local);
    timeOfDayStart_ = (local.tm_hour * 60.0 + local.tm_min) * 60.0 + local.tm_sec +
                      static_cast<double>(wall.tv_nsec) / 1e9;
  }

  ~LinuxPlatform() override {
    RestoreTerminal();
    if (consoleOwned_ && consoleFd_ >= 0) ::close(consoleFd_);
  }

  double TimeOfDay() override { return timeOfDayStart_ + (MonotonicSeconds() - monotonicStart_); }

  CivilTime LocalNow() override {
    time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    CivilTime t;
    t.Year = local.tm_year + 1900;
    t.Month = local.tm_mon + 1;
    t.Day = local.tm_mday;
    t.Hour = local.tm_hour;
    t.Minute = local.tm_min;
    t.Second = local.tm_sec;
    return t;
  }

  void ConsoleWrite(std::string_view bytes) override {
    if (bytes.empty()) return;
    if (!attached_) {
      if (heldBack_.size() + bytes.size() <= kHeldBackLimit) heldBack_.append(bytes);
      return;
    }
    if (consoleFd_ < 0) return;
    // A change of the cursor's visibility goes out in front of the next text, in its write.
    // The shown form is made in room kept from one write to the next.
    if (shown_.capacity() < kShownRoom) shown_.reserve(kShownRoom);
    shown_.assign(pendingCursor_);
    pendingCursor_.clear();
    AppendShownForm(bytes, shown_);
    WriteAll(consoleFd_, shown_);
    shown_.clear();
  }

  void ConsoleWriteGlyphs(std::string_view controls) override {
    if (!utf8_ || !attached_) {
      ConsoleWrite(std::string(controls.size(), '?'));
      return;
    }
    if (consoleFd_ < 0 || controls.empty()) return;
    std::string shown;
    shown.swap(pendingCursor_);
    for (char c : controls) AppendUtf8(shown, ControlGlyph(static_cast<unsigned char>(c)));
    WriteAll(consoleFd_, shown);
  }

  // Until the local side is known, output is held back for it.
  bool LocalScreenShown() override { return !attached_ || consoleFd_ >= 0; }

  std::string ReadLocalKey() override {
    if (keyboardFd_ < 0 && pendingKeys_.empty()) return "";
    FillKeys(0);
    for (;;) {
      if (pendingKeys_.empty()) return "";
      size_t taken = 0;
      std::string key = linuxsys::TakeKey(pendingKeys_, false, linuxsys::KeySource::LocalKeyboard,
                                          taken, keyDecoding_);
      pendingKeys_.erase(0, taken);
      if (!key.empty()) return key;
      if (taken != 0) continue;  // a sequence of no PC key was dropped
      // A sequence has started: its other bytes follow at once, or it is a lone ESC.
      if (!FillKeys(linuxsys::kSequenceWaitMs)) {
        key = linuxsys::TakeKey(pendingKeys_, true, linuxsys::KeySource::LocalKeyboard, taken,
                                keyDecoding_);
        pendingKeys_.erase(0, taken);
        if (!key.empty()) return key;
      }
    }
  }

  void WaitForInput(double seconds) override {
    if (!pendingKeys_.empty()) return;
    if (watched_ != nullptr && watched_->Buffered()) return;
    struct pollfd fds[4];
    nfds_t count = 0;
    int keyboardSlot = -1;
    if (keyboardFd_ >= 0) {
      keyboardSlot = static_cast<int>(count);
      fds[count++] = {keyboardFd_, POLLIN, 0};
    }
    if (watched_ != nullptr && watched_->ReadFd() >= 0) {
      fds[count++] = {watched_->ReadFd(), POLLIN | POLLRDHUP, 0};
      // A hang-up of the send side alone (no events asked: only POLLHUP and POLLERR wake).
      if (watched_->WriteFd() >= 0 && watched_->WriteFd() != watched_->ReadFd()) {
        fds[count++] = {watched_->WriteFd(), 0, 0};
      }
    }
    int signalSlot = -1;
    if (linuxsys::SignalWakeFd() >= 0) {
      signalSlot = static_cast<int>(count);
      fds[count++] = {linuxsys::SignalWakeFd(), POLLIN, 0};
    }
    int ready = ::poll(fds, count, TimeoutMs(seconds));
    if (ready <= 0) return;
    if (keyboardSlot >= 0 && (fds[keyboardSlot].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      // The local terminal is gone: stop watching it, or every poll would wake at once.
      keyboardFd_ = -1;
    }
    // Woken by a key or the line, the signal pipe is empty: no read for it.
    if (signalSlot >= 0 && fds[signalSlot].revents != 0) linuxsys::DrainSignalWake();
  }

  void Sleep(double seconds) override {
    const double until = MonotonicSeconds() + seconds;
    for (;;) {
      if (linuxsys::TerminateSignalled()) return;
      double left = until - MonotonicSeconds();
      if (left <= 0) return;
      struct pollfd wake = {linuxsys::SignalWakeFd(), POLLIN, 0};
      if (::poll(&wake, wake.fd >= 0 ? 1 : 0, TimeoutMs(left)) > 0) linuxsys::DrainSignalWake();
    }
  }

  void WaitForHangup(double seconds) override {
    struct pollfd fds[3];
    nfds_t count = 0;
    if (watched_ != nullptr && watched_->ReadFd() >= 0) {
      // No POLLIN: only the other side's going (POLLHUP, POLLERR, a socket's POLLRDHUP) wakes.
      fds[count++] = {watched_->ReadFd(), POLLRDHUP, 0};
      if (watched_->WriteFd() >= 0 && watched_->WriteFd() != watched_->ReadFd()) {
        fds[count++] = {watched_->WriteFd(), 0, 0};
      }
    }
    if (linuxsys::SignalWakeFd() >= 0) fds[count++] = {linuxsys::SignalWakeFd(), POLLIN, 0};
    if (::poll(fds, count, TimeoutMs(seconds)) > 0) linuxsys::DrainSignalWake();
  }

  std::unique_ptr<LineDevice> OpenLine(const LineSettings& settings) override {
    if (settings.ComPort < 1 || settings.ComPort > 4) return nullptr;
    if (settings.UseFossil == 0)
      return linuxsys::OpenTtyLine(Settings.ComDevice[settings.ComPort - 1], settings);
    return linuxsys::OpenStdioLine(Settings.Telnet, settings.Speed);
  }

  void WatchLine(LineDevice* line) override { watched_ = dynamic_cast<PollableLine*>(line); }

  bool LineTakesBytesNow() override {
    if (watched_ == nullptr || watched_->WriteFd() < 0) return true;
    struct pollfd out = {watched_->WriteFd(), POLLOUT, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0;
  }

  std::string LocalKeysNeverCome() override {
    if (!attached_ || !pendingKeys_.empty()) return "";
    // A terminal that hangs up wakes the next wait, which then stops watching it.
    if (keyboardFd_ >= 0) return "";
    if (keyboardRaw_) return "the terminal on standard input hung up";
    if (const std::string empty = StandardStreamEmptiness(STDIN_FILENO); !empty.empty()) {
      return "standard input is " + empty;
    }
    struct stat info;
    if (::fstat(STDIN_FILENO, &info) != 0) return "standard input is closed";
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
      struct pollfd in = {STDIN_FILENO, POLLIN, 0};
      if (::poll(&in, 1, 0) > 0 && (in.revents & POLLHUP)) {
        return "standard input is a pipe at its end";
      }
    }
    return "standard input is not a terminal";
  }

  bool StandardOutputTakesPlainLines() override { return ::isatty(STDOUT_FILENO) != 1; }
  bool AnswersComeAsLines() override { return linuxsys::StandardInputGivesLines(); }
  bool ReadAnswerLine(std::string& line, std::string& why) override {
    return answers_.Next(line, why);
  }
  bool LocalSideHasTerminal() override { return keyboardFd_ >= 0 || consoleIsTerminal_; }

  bool TerminateRequested() override { return linuxsys::TerminateSignalled(); }
  bool HangupReceived() override { return linuxsys::HangupSignalled(); }

  void AttachLocalSide(bool lineOnStdio, const std::string& consoleSetting) override {
    RestoreTerminal();
    if (consoleOwned_ && consoleFd_ >= 0) ::close(consoleFd_);
    consoleFd_ = -1;
    consoleOwned_ = false;
    keyboardFd_ = -1;
    restored_ = false;

    if (!lineOnStdio && ::isatty(STDOUT_FILENO)) {
      consoleFd_ = STDOUT_FILENO;
    } else if (!consoleSetting.empty()) {
      // Opened without waiting: a FIFO without a reader, or a terminal line without its
      // carrier, must not hold the run in open(2). Writes stay non-blocking (WriteAll).
      consoleFd_ = ::open(consoleSetting.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
      if (consoleFd_ < 0 && errno == ENXIO) {
        throw RuntimeFailure("cannot open Console " + consoleSetting + ": " + std::strerror(errno));
      }
      consoleOwned_ = consoleFd_ >= 0;
    }
    consoleIsTerminal_ = consoleFd_ >= 0 && ::isatty(consoleFd_);

    if (!lineOnStdio && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &savedKeyboard_) == 0) {
      termios raw = savedKeyboard_;
      cfmakeraw(&raw);
      raw.c_cc[VMIN] = 0;   // a read returns at once with what is there: no O_NONBLOCK on a
      raw.c_cc[VTIME] = 0;  // descriptor the shell shares
      if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
        keyboardFd_ = STDIN_FILENO;
        keyboardRaw_ = true;
      }
    }

    attached_ = true;
    std::string held;
    held.swap(heldBack_);
    if (consoleIsTerminal_) ConsoleWrite(held);
  }

  void RestoreTerminal() override {
    if (restored_) return;
    restored_ = true;
    pendingCursor_.clear();  // the cursor is shown below
    if (consoleIsTerminal_) WriteAll(consoleFd_, "\x1b[0m\x1b[?25h");
    if (keyboardRaw_) {
      ::tcsetattr(STDIN_FILENO, TCSANOW, &savedKeyboard_);
      keyboardRaw_ = false;
    }
    keyboardFd_ = -1;
  }

  // Held for the next write to the local screen: the cursor is a mode of the terminal, and
  // the change costs no write of its own. The ending shows it again in any case.
  void SetLocalCursorVisible(bool visible) override {
    pendingCursor_ = visible ? "\x1b[?25h" : "\x1b[?25l";
  }

 private:
  // Appends the bytes as the local terminal shows them: the form feed as a clear of the
  // screen, bytes 128-255 as UTF-8 on a UTF-8 terminal.
  void AppendShownForm(std::string_view bytes, std::string& shown) const {
    shown.reserve(shown.size() + bytes.size() + 8);
    for (;;) {
      const size_t feed = bytes.find('\x0c');
      const std::string_view part = bytes.substr(0, feed);
      if (utf8_) {
        AppendCp437AsUtf8(part, shown);
      } else {
        shown.append(part);
      }
      if (feed == std::string_view::npos) return;
      shown += "\x1b[2J\x1b[H";
      bytes.remove_prefix(feed + 1);
    }
  }

  // Reads what the keyboard holds into pendingKeys_, waiting up to waitMs for it; false
  // when nothing came.
  bool FillKeys(int waitMs) {
    if (keyboardFd_ < 0) return false;
    if (waitMs > 0) {
      struct pollfd in = {keyboardFd_, POLLIN, 0};
      if (::poll(&in, 1, waitMs) <= 0 || !(in.revents & POLLIN)) return false;
    }
    char chunk[256];
    ssize_t n = ::read(keyboardFd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    pendingKeys_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool utf8_ = false;
  linuxsys::AnswerLines answers_;
  double monotonicStart_ = 0;
  double timeOfDayStart_ = 0;

  bool attached_ = false;
  std::string heldBack_;
  int consoleFd_ = -1;
  bool consoleOwned_ = false;
  bool consoleIsTerminal_ = false;
  std::string pendingCursor_;  // a visibility change for the next write
  std::string shown_;          // the bytes of one console write, as the terminal shows them

  int keyboardFd_ = -1;
  bool keyboardRaw_ = false;
  termios savedKeyboard_{};
  std::string pendingKeys_;
  linuxsys::KeyDecoding keyDecoding_;
  bool restored_ = true;

  PollableLine* watched_ = nullptr;
};

}  // namespace

std::unique_ptr<Platform> MakeLinuxPlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace kvarn
