/*
 * Runs the measured program on pseudo-terminals, types keys at it and gathers what it sends back.
 * A started visit carries its descriptors; Pump moves waiting bytes from them into Got, and
 * WaitAll calls Pump until the wanted text shows up. SendKey sets Mark, so a later wait sees only
 * what was gathered after that key. Descriptors stay open until CloseVisit, which End calls once
 * the process is gone, except that Pump closes a console-only terminal when it hangs up.
 */
#include "visits.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bench {

Visit StartOnPty(const std::vector<std::string>& args, const std::string& dir) {
  // execv wants writable char pointers, so argv points into this copy, which must stay unchanged
  // until the exec. Both are built before the fork.
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  Visit visit;
  visit.Pid = forkpty(&visit.Terminal, nullptr, nullptr, &size);
  if (visit.Pid < 0) Die("forkpty");
  if (visit.Pid == 0) {
    // The child leaves through _exit on failure, so the parent's exit handlers and unflushed stdio
    // buffers are not run twice.
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("TERM", "xterm", 1);
    setenv("LANG", "C.UTF-8", 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Pump reads until EAGAIN; on a blocking descriptor its last read would hang.
  fcntl(visit.Terminal, F_SETFL, fcntl(visit.Terminal, F_GETFL) | O_NONBLOCK);
  // Programs started later must not inherit this master, or closing it here would not hang up the
  // terminal.
  fcntl(visit.Terminal, F_SETFD, FD_CLOEXEC);
  visit.Keys = visit.Answer = visit.Terminal;
  return visit;
}

Visit StartVisit(const Host& host, const std::string& designation, int index, Side side,
                 const std::vector<std::string>& prefix) {
  WriteNodeFile(host, designation, index, side);
  int master = -1, slave = -1;
  if (side == Side::TtyLine) {
    // The caller's line: a pty pair whose slave the settings file names as COM1, kept
    // open (and raw) here so the line stays up while the module opens and closes it.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) Die("posix_openpt");
    const std::string path = ptsname(master);
    slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) Die("open " + path);
    termios mode{};
    tcgetattr(slave, &mode);
    // Raw mode turns off echo and line-end translation; otherwise keys written to the master would
    // come straight back as an answer.
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    WriteFile(host.Dir + "/KVARN.INI", "COM1 = " + path + "\n");
  }
  std::vector<std::string> args = prefix;
  args.push_back(host.Dir + "/kvarn");
  args.push_back(designation);
  Visit visit = StartOnPty(args, host.Dir);
  visit.Kind = side;
  if (side == Side::TtyLine) {
    visit.LineMaster = master;
    visit.LineSlave = slave;
    // Terminal now differs from Answer, which is how Pump knows to drain it without keeping the
    // bytes.
    visit.Keys = visit.Answer = master;
  }
  return visit;
}

// The telnet state lives in the visit because a command may be split between two reads. For
// example 255 251 1 65 goes through states 1, 2 and 0, and only the 65 reaches Got.
static void Take(Visit& visit, const char* data, size_t size) {
  if (!visit.Telnet) {
    visit.Got.append(data, size);
    return;
  }
  for (size_t i = 0; i < size; i++) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    switch (visit.TelnetState) {
      case 0:
        if (c == 255)
          visit.TelnetState = 1;
        else
          visit.Got += static_cast<char>(c);
        break;
      case 1:  // after IAC
        if (c == 255) {
          visit.Got += static_cast<char>(c);
          visit.TelnetState = 0;
        } else {
          visit.TelnetState = c >= 251 && c <= 254 ? 2 : c == 250 ? 3 : 0;
        }
        break;
      case 2:  // the option of WILL, WONT, DO, DONT
        visit.TelnetState = 0;
        break;
      case 3:  // subnegotiation until IAC SE
        if (c == 255) visit.TelnetState = 4;
        break;
      default:
        // A doubled 255 inside a subnegotiation returns to state 3, so only 255 240 ends it.
        visit.TelnetState = c == 240 ? 0 : 3;
        break;
    }
  }
}

void Pump(std::vector<Visit*> visits, int ms) {
  std::vector<pollfd> fds;
  std::vector<std::pair<Visit*, bool>> owners;  // the visit, and whether this is its answer
  for (Visit* v : visits) {
    if (v->Answer >= 0 && !v->Closed) {
      fds.push_back({v->Answer, POLLIN, 0});
      owners.push_back({v, true});
    }
    if (v->Terminal >= 0 && v->Terminal != v->Answer) {
      fds.push_back({v->Terminal, POLLIN, 0});
      owners.push_back({v, false});
    }
  }
  if (fds.empty()) return;
  if (::poll(fds.data(), fds.size(), ms) <= 0) return;
  char chunk[16384];
  for (size_t i = 0; i < fds.size(); i++) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    Visit& v = *owners[i].first;
    for (;;) {
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        if (owners[i].second) Take(v, chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      // EOF or EIO: that side has closed.
      if (owners[i].second) {
        // The descriptor is only marked here, as Keys may share it; CloseVisit closes it.
        v.Closed = true;
      } else {
        ::close(v.Terminal);
        v.Terminal = -1;
      }
      break;
    }
  }
}

static bool Holds(const Visit& v, const std::string& first, const std::string& then) {
  // The search for the second text starts past the end of the first, so the two cannot overlap.
  const size_t at = v.Got.find(first, v.Mark);
  return at != std::string::npos &&
         (then.empty() || v.Got.find(then, at + first.size()) != std::string::npos);
}

bool WaitAll(std::vector<Visit*> visits, const std::string& first, const std::string& then,
             double timeout) {
  const double until = Now() + timeout;
  for (;;) {
    bool all = true;
    for (Visit* v : visits) all = all && Holds(*v, first, then);
    if (all) return true;
    // The texts are checked before the clock, so even a zero timeout gets one look at what is
    // already gathered.
    if (Now() > until) {
      for (Visit* v : visits) {
        if (!Holds(*v, first, then)) {
          const std::string& g = v->Got;
          std::fprintf(stderr, "%s: no \"%s\" from pid %d; last bytes: %s\n", Program,
                       first.c_str(), v->Pid,
                       g.substr(g.size() > 300 ? g.size() - 300 : 0).c_str());
          break;
        }
      }
      return false;
    }
    Pump(visits, 20);
  }
}

void SendKey(Visit& visit, const std::string& key) {
  // Set before the write so the whole answer lies after it. Older output not yet pumped would also
  // land after it, so drain first.
  visit.Mark = visit.Got.size();
  if (::write(visit.Keys, key.data(), key.size()) != static_cast<ssize_t>(key.size()))
    Die("write a key");
}

void SampleMemory(Visit& visit) {
  if (visit.Pid <= 0) return;
  const Memory m = MemoryOf(visit.Pid);
  // Each figure keeps its own maximum, so the four may come from different samples.
  visit.Peak.PrivateKiB = std::max(visit.Peak.PrivateKiB, m.PrivateKiB);
  visit.Peak.SharedKiB = std::max(visit.Peak.SharedKiB, m.SharedKiB);
  visit.Peak.RssKiB = std::max(visit.Peak.RssKiB, m.RssKiB);
  visit.Peak.PeakRssKiB = std::max(visit.Peak.PeakRssKiB, m.PeakRssKiB);
}

void CloseVisit(Visit& visit) {
  for (int* fd : {&visit.Terminal, &visit.LineMaster, &visit.LineSlave}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  // Other kinds have Answer equal to Terminal or LineMaster, already closed above; closing it
  // again could hit a reused descriptor number.
  if (visit.Kind == Side::Front && visit.Answer >= 0) ::close(visit.Answer);
  visit.Keys = visit.Answer = -1;
}

void End(Visit& visit) {
  ::kill(visit.Pid, SIGTERM);
  const double until = Now() + 10;
  // Zero means still running; a reaped child or an error such as not being our child ends the
  // loop.
  while (waitpid(visit.Pid, nullptr, WNOHANG) == 0) {
    if (Now() > until) {
      ::kill(visit.Pid, SIGKILL);
      waitpid(visit.Pid, nullptr, 0);
      break;
    }
    // Keeps draining output, since a program blocked on a full terminal could not finish.
    Pump({&visit}, 10);
  }
  CloseVisit(visit);
}

double TimeToAnswer(Visit& visit, const std::string& key) {
  pollfd answer{visit.Answer, POLLIN, 0};
  const double t0 = Now();
  SendKey(visit, key);
  // The answer is only polled, not read, so it stays for the next Pump. Bytes already waiting
  // would end the poll at once and make the time meaningless.
  if (::poll(&answer, 1, 5000) != 1) Die("no answer to a key");
  return (Now() - t0) * 1e6;
}

}  // namespace bench
