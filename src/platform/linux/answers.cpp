/*
 * Splits standard input into lines: a call first serves a line already held in pending_, and only
 * then polls the input together with the signal wake descriptor and reads more. Bytes after a line
 * end stay in pending_ for the next call, so one object has to do all the reading. The end of
 * input is reported once no whole line is left.
 */
#include "platform/linux/answers.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/signals.h"

namespace kvarn::linuxsys {

namespace {

// An answer is a word; a longer line keeps its first bytes, the rest up to the line end
// is dropped unread into memory.
constexpr size_t kLongestLine = 4096;

}  // namespace

bool StandardInputGivesLines() {
  struct stat info;
  if (::fstat(STDIN_FILENO, &info) != 0) return false;
  // A terminal and /dev/null are character devices, so both give false.
  return S_ISFIFO(info.st_mode) || S_ISREG(info.st_mode) || S_ISSOCK(info.st_mode);
}

bool AnswerLines::Next(std::string& line, std::string& why) {
  line.clear();
  why.clear();
  bool dropping = false;  // the rest of a line past its first kLongestLine bytes
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      if (!dropping) line.assign(pending_, 0, std::min(end, kLongestLine));
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // Past 4096 bytes with no LF, the first 4096 become the answer and pending_ is emptied each
    // time it outgrows the bound.
    if (pending_.size() > kLongestLine) {
      if (!dropping) line.assign(pending_, 0, kLongestLine);
      dropping = true;
      pending_.clear();
    }
    if (ended_) {
      struct stat info;
      why = ::fstat(STDIN_FILENO, &info) == 0 && S_ISFIFO(info.st_mode)
                ? "standard input is a pipe at its end"
                : "standard input is at its end";
      if (!pending_.empty() || dropping) why += " (its last line has no line end)";
      return false;
    }
    // why stays empty here, which tells a signal from the end of input.
    if (TerminateSignalled() || HangupSignalled()) return false;
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {SignalWakeFd(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      continue;
    }
    if (count == 2 && fds[1].revents != 0) DrainSignalWake();
    if (fds[0].revents == 0) continue;
    char chunk[512];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) {
      pending_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      ended_ = true;
    }
  }
}

}  // namespace kvarn::linuxsys
