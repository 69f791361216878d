#include "platform/linux/lines.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/fileinfo.h"
#include "platform/linux/keys.h"
#include "platform/linux/signals.h"
#include "platform/linux/telnet.h"

namespace kvarn::linuxsys {

namespace {

// The carrier look of a device with modem lines that keeps CLOCAL set (a DCD drop then
// hangs nothing up and wakes no poll): the only case that needs a timed look.
constexpr double kSlowCarrierLookSeconds = 5.0;
// How long a look that found the carrier present is taken as still true.
constexpr double kLookHoldsSeconds = 0.001;

double MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

speed_t SpeedConstant(int32_t speed) {
  switch (speed) {
    case 300:
      return B300;
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return B0;
  }
}

// A line over a read and a write descriptor (the same one for a tty device).
class FdLine : public PollableLine {
 public:
  FdLine(int readFd, int writeFd, int32_t speed)
      : readFd_(readFd), writeFd_(writeFd), sequenceWait_(SequenceWait(speed)) {}

  int ReadFd() const override { return readFd_; }
  int WriteFd() const override { return writeFd_; }
  bool Buffered() const override { return head_ < buffer_.size(); }
  double CarrierLookInterval() const override { return carrierLook_; }

  bool CarrierLost() override {
    if (hungUp_ || HangupSignalled()) return true;
    // A look holds for a millisecond: every output step of a screen asks, microseconds
    // apart, and only the first of them needs the system calls.
    const double now = MonotonicNow();
    if (now - lookedAt_ < kLookHoldsSeconds) return false;
    if (modemLines_) {
      int bits = 0;
      if (::ioctl(readFd_, TIOCMGET, &bits) == 0 && (bits & TIOCM_CAR) == 0) return true;
    }
    // A hang-up of the other side: the descriptor reports it without blocking.
    struct pollfd fds[2] = {{readFd_, POLLRDHUP, 0}, {writeFd_, 0, 0}};
    nfds_t count = writeFd_ != readFd_ ? 2 : 1;
    if (::poll(fds, count, 0) > 0) {
      for (nfds_t i = 0; i < count; i++) {
        if (fds[i].revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) hungUp_ = true;
      }
    }
    if (!hungUp_) lookedAt_ = now;
    return hungUp_;
  }

  bool ByteWaiting() override {
    if (Buffered()) return true;
    Fill();
    return Buffered();
  }

  int ReadByte() override {
    if (!ByteWaiting()) return -1;
    return static_cast<unsigned char>(buffer_[head_++]);
  }

  // The caller's terminal sends its cursor and function keys as escape sequences, which may
  // reach us in more than one read: the rest of a started one is waited for, a little.
  std::string ReadKey() override {
    if (!ByteWaiting()) return "";
    size_t taken = 0;
    std::string key = TakeKey(Pending(), false, KeySource::CallerLine, taken, keyDecoding_);
    const double until = MonotonicNow() + sequenceWait_;
    while (taken == 0) {
      const double left = until - MonotonicNow();
      bool more = false;
      if (left > 0 && !hungUp_) {
        struct pollfd in = {readFd_, POLLIN, 0};
        if (::poll(&in, 1, static_cast<int>(std::ceil(left * 1000))) > 0) {
          Fill();
          more = !hungUp_;
        }
      }
      key = TakeKey(Pending(), !more, KeySource::CallerLine, taken, keyDecoding_);
    }
    head_ += taken;
    return key;
  }

  size_t Send(std::string_view bytes, bool carrierAbort) override {
    if (bytes.empty()) return 0;
    // One deadline for the whole send: a caller who takes a few bytes at a time must not
    // start the patience again with every write that found room.
    const double until = sendPatience_ >= 0 ? MonotonicNow() + sendPatience_ : -1;
    if (!telnet_) return SendRaw(bytes, carrierAbort, until);
    // On a telnet line the answers still held go out first, then the wire form of the data;
    // the door layer counts the data bytes that went.
    while (!replies_.empty()) {
      size_t sent = SendRaw(replies_, carrierAbort, until);
      if (sent == 0) return 0;
      replies_.erase(0, sent);
    }
    std::string wire;
    telnet_->Encode(bytes, wire);
    size_t done = 0;
    while (done < wire.size()) {
      size_t sent = SendRaw(std::string_view(wire).substr(done), carrierAbort, until);
      if (sent == 0) break;
      done += sent;
    }
    if (done == wire.size()) return bytes.size();
    // Cut short: the other half of a doubled 255 goes out before anything else.
    bool half = false;
    const size_t data = TelnetFilter::DataSent(bytes, done, half);
    if (half) replies_.push_back('\xff');
    return data;
  }

  void SetSendPatience(double seconds) override { sendPatience_ = seconds; }

 protected:
  // The rest of a key sequence may take the time of a few bytes at the line's speed, and
  // never less than the local keyboard's wait.
  static double SequenceWait(int32_t speed) {
    const double local = kSequenceWaitMs / 1000.0;
    if (speed <= 0) return local;
    return std::max(local, 4 * 10.0 / speed);
  }

  std::string_view Pending() const {
    return std::string_view(buffer_).substr(head_);
  }

  // Writes from the front of bytes, waiting for room up to until (monotonic seconds; negative:
  // no bound); returns how many went, 0 when none found room in time.
  size_t SendRaw(std::string_view bytes, bool carrierAbort, double until) {
    for (;;) {
      ssize_t n = ::write(writeFd_, bytes.data(), bytes.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        hungUp_ = true;  // EIO, EPIPE: the other side is gone
        return 0;
      }
      // The line is full (flow control, busy transmitter): wait for room, but not past a
      // lost carrier or the sysop's end request (a held line must not keep the run alive).
      if ((carrierAbort && CarrierLost()) || TerminateSignalled()) return 0;
      // Room, a hang-up and a signal each wake the poll; a carrier that is looked at on the
      // slow look and the send patience bound it.
      double wait = carrierLook_ > 0 ? carrierLook_ : -1;
      if (until >= 0) {
        const double left = until - MonotonicNow();
        if (left <= 0) return 0;  // no room in time: the caller takes nothing
        wait = wait < 0 ? left : std::min(wait, left);
      }
      // A day at most at a time: a time limit of years must not overflow the poll's timeout.
      const int waitMs =
          wait < 0 ? -1 : static_cast<int>(std::ceil(std::min(wait, 86400.0) * 1000));
      struct pollfd fds[2] = {{writeFd_, POLLOUT, 0}, {SignalWakeFd(), POLLIN, 0}};
      if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, waitMs) > 0 && (fds[1].revents & POLLIN)) {
        DrainSignalWake();  // the flags stay set for the door layer
      }
      if ((carrierAbort && CarrierLost()) || TerminateSignalled()) return 0;
    }
  }

  // Reads what has arrived into the buffer, after what is still unread, noting a hang-up.
  void Fill() {
    buffer_.erase(0, head_);
    head_ = 0;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(readFd_, chunk, sizeof chunk);
      if (n > 0 && telnet_) {
        telnet_->Receive(std::string_view(chunk, static_cast<size_t>(n)), buffer_, replies_);
        SendReplies();
        return;
      }
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) hungUp_ = true;
      return;
    }
  }

  // Sends the answers to the client's option requests as far as the line takes them now;
  // the rest goes out before the next data.
  void SendReplies() {
    while (!replies_.empty()) {
      ssize_t n = ::write(writeFd_, replies_.data(), replies_.size());
      if (n > 0) {
        replies_.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) hungUp_ = true;
        return;
      }
    }
  }

  int readFd_;
  int writeFd_;
  std::unique_ptr<TelnetFilter> telnet_;  // set on a line that speaks telnet
  std::string replies_;                   // answers for the client not yet sent
  bool modemLines_ = false;
  double carrierLook_ = 0;  // 0: a lost carrier hangs the descriptor up and wakes the wait
  bool hungUp_ = false;
  double lookedAt_ = -1.0;  // when the carrier was last seen present
  double sequenceWait_;     // seconds the rest of a key sequence may take
  KeyDecoding keyDecoding_;
  double sendPatience_ = -1;  // seconds a send may wait for room; negative: no bound
  std::string buffer_;
  size_t head_ = 0;
};

// Raw 8-N-1 (or the parity) at the speed, flow control as its code says.
termios LineMode(const termios& previous, const LineSettings& settings) {
  termios mode = previous;
  cfmakeraw(&mode);
  mode.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
  mode.c_cflag |= (settings.DataBits == 7 ? CS7 : CS8) | CREAD | CLOCAL;
  if (settings.Parity == 1) mode.c_cflag |= PARENB | PARODD;
  if (settings.Parity == 2) mode.c_cflag |= PARENB;
  mode.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (settings.FlowControl == 1 || settings.FlowControl == 3) mode.c_iflag |= IXON | IXOFF;
  if (settings.FlowControl == 2 || settings.FlowControl == 3) mode.c_cflag |= CRTSCTS;
  // With O_NONBLOCK an empty line reads as EAGAIN; a read of 0 is then a true end.
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  speed_t speed = SpeedConstant(settings.Speed);
  if (speed != B0) {
    cfsetispeed(&mode, speed);
    cfsetospeed(&mode, speed);
  }
  return mode;
}

class TtyLine : public FdLine {
 public:
  TtyLine(int fd, const std::string& device, const termios& previous, int32_t speed)
      : FdLine(fd, fd, speed), device_(device), previous_(previous) {
    int bits = 0;
    // A serial port has modem lines; a pseudo-terminal has none, and a hang-up of its
    // other side is the carrier lost.
    modemLines_ = ::ioctl(fd, TIOCMGET, &bits) == 0;
    if (modemLines_) WatchCarrier();
  }
  ~TtyLine() override { Close(); }

  void Close() override {
    if (readFd_ < 0) return;
    if (::tcsetattr(readFd_, TCSANOW, &previous_) != 0 && errno == EIO) {
      // A DCD drop hung this descriptor up; the device itself is set back through a new one.
      int fresh = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fresh >= 0) {
        ::tcsetattr(fresh, TCSANOW, &previous_);
        ::close(fresh);
      }
    }
    ::close(readFd_);
    readFd_ = writeFd_ = -1;
  }

 private:
  // The port was opened and set up with CLOCAL so that neither waited for DCD; clearing it
  // now makes a DCD drop hang the line up, which wakes the wait at once. A driver that keeps
  // CLOCAL set gives no such event: its carrier is looked at on the slow look.
  void WatchCarrier() {
    termios mode{};
    if (::tcgetattr(readFd_, &mode) == 0) {
      mode.c_cflag &= ~CLOCAL;
      ::tcsetattr(readFd_, TCSANOW, &mode);
    }
    if (::tcgetattr(readFd_, &mode) != 0 || (mode.c_cflag & CLOCAL) != 0) {
      carrierLook_ = kSlowCarrierLookSeconds;
    }
  }

  std::string device_;
  termios previous_;
};

class StdioLine : public FdLine {
 public:
  StdioLine(bool telnet, int32_t speed) : FdLine(STDIN_FILENO, STDOUT_FILENO, speed) {
    if (telnet) telnet_ = std::make_unique<TelnetFilter>();
    for (int i = 0; i < 2; i++) {
      flags_[i] = ::fcntl(i, F_GETFL);
      if (flags_[i] >= 0) ::fcntl(i, F_SETFL, flags_[i] | O_NONBLOCK);
      isTty_[i] = ::tcgetattr(i, &previous_[i]) == 0;
      if (isTty_[i]) {
        termios mode = previous_[i];
        cfmakeraw(&mode);
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        ::tcsetattr(i, TCSANOW, &mode);
      }
    }
  }
  ~StdioLine() override { Close(); }

  // The descriptors are handed back to the BBS as they were found; they are not closed.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    for (int i = 1; i >= 0; i--) {
      if (isTty_[i]) ::tcsetattr(i, TCSANOW, &previous_[i]);
      if (flags_[i] >= 0) ::fcntl(i, F_SETFL, flags_[i]);
    }
  }

 private:
  int flags_[2] = {-1, -1};
  bool isTty_[2] = {false, false};
  termios previous_[2] = {};
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<PollableLine> OpenTtyLine(const std::string& device, const LineSettings& settings) {
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw RuntimeFailure("cannot open line device " + device + ": " + std::strerror(errno));
  termios previous{};
  if (::tcgetattr(fd, &previous) != 0) {
    int error = errno;
    ::close(fd);
    throw RuntimeFailure("line device " + device + " is not a terminal: " + std::strerror(error));
  }
  termios mode = LineMode(previous, settings);
  if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
    int error = errno;
    ::tcsetattr(fd, TCSANOW, &previous);
    ::close(fd);
    throw RuntimeFailure("cannot set up line device " + device + ": " + std::strerror(error));
  }
  return std::make_unique<TtyLine>(fd, device, previous, settings.Speed);
}

std::unique_ptr<PollableLine> OpenStdioLine(TelnetMode telnet, int32_t speed) {
  // /dev/null (or a descriptor closed at start) carries no caller: the visit would wait for
  // keys that never come, or end as a hang-up with no word of why.
  for (const auto& [fd, name] :
       {std::pair{STDIN_FILENO, "standard input"}, std::pair{STDOUT_FILENO, "standard output"}}) {
    if (const std::string empty = StandardStreamEmptiness(fd); !empty.empty()) {
      throw RuntimeFailure(std::string("the caller's line is standard input and output, but ") +
                           name + " is " + empty + ": nobody can play");
    }
  }
  struct stat in {};
  const bool socket = ::fstat(STDIN_FILENO, &in) == 0 && S_ISSOCK(in.st_mode);
  return std::make_unique<StdioLine>(
      telnet == TelnetMode::On || (telnet == TelnetMode::Auto && socket), speed);
}

}  // namespace kvarn::linuxsys
