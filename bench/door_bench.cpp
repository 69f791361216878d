// Door-layer benchmark on the real Linux platform (not a test): the CPU time a run uses
// while it waits at a key question, and the time from a key typed to its echo, on the local
// terminal and on a caller's line (a pseudo-terminal named by COM1).
//
//   door_bench PROBE [wait-seconds] [samples]
//
// PROBE is the door_probe program. Figures are printed one per line.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

using bench::Now;

[[noreturn]] void Die(const std::string& what) { bench::Die("door_bench", what); }

struct Child {
  pid_t pid = -1;
  int terminal = -1;  // the master of its terminal
};

// Runs the probe on its own 25 by 80 terminal, in the directory that holds KVARN.INI. The master
// is made non-blocking because Drain reads until nothing is left.
Child Start(const std::string& probe, const std::vector<std::string>& args,
            const std::string& dir) {
  std::vector<std::string> text = {probe};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  struct winsize size {};
  size.ws_row = 25;
  size.ws_col = 80;
  Child child;
  child.pid = forkpty(&child.terminal, nullptr, nullptr, &size);
  if (child.pid < 0) Die("forkpty");
  if (child.pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("TERM", "xterm", 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  fcntl(child.terminal, F_SETFL, fcntl(child.terminal, F_GETFL) | O_NONBLOCK);
  return child;
}

// A caller's line: a pty pair, the slave kept open and raw.
struct Line {
  int master = -1, slave = -1;
  std::string path;
};

Line MakeLine() {
  Line line;
  // Non-blocking for Drain's read loop; O_NOCTTY keeps the line from becoming the bench's
  // controlling terminal.
  line.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (line.master < 0 || grantpt(line.master) != 0 || unlockpt(line.master) != 0)
    Die("posix_openpt");
  line.path = ptsname(line.master);
  line.slave = open(line.path.c_str(), O_RDWR | O_NOCTTY);
  termios mode{};
  tcgetattr(line.slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(line.slave, TCSANOW, &mode);
  return line;
}

// Reads what the descriptors hold (waiting up to ms), appending what comes from watch to got.
void Drain(int watch, std::string& got, int other, int ms) {
  struct pollfd fds[2] = {{watch, POLLIN, 0}, {other, POLLIN, 0}};
  // With other at -1 only the first entry is polled. Its revents stay 0 from the initializer, and
  // the loop skips a negative descriptor.
  if (::poll(fds, other >= 0 ? 2 : 1, ms) <= 0) return;
  char chunk[4096];
  for (int i = 0; i < 2; i++) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n;
    while ((n = ::read(fds[i].fd, chunk, sizeof chunk)) > 0) {
      if (i == 0) got.append(chunk, static_cast<size_t>(n));
    }
  }
}

bool WaitFor(int watch, int other, const std::string& text, double timeout) {
  // Starts empty on each call, so text from an earlier wait cannot match. Whatever was read beyond
  // the match is dropped with it.
  std::string got;
  const double until = Now() + timeout;
  while (got.find(text) == std::string::npos) {
    double left = until - Now();
    if (left <= 0) return false;
    // The added millisecond rounds up: with 0.4 ms left the cast gives 0, and poll would return at
    // once and spin until the deadline.
    Drain(watch, got, other, static_cast<int>(left * 1000) + 1);
  }
  return true;
}

// CPU nanoseconds the process has run (the scheduler's count).
long long CpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  in >> ns;
  return ns;
}

long long Switches(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long long total = 0;
  while (std::getline(in, line)) {
    // rfind at position 0 tests whether the line starts with the key, so the voluntary and
    // nonvoluntary counts are each added once.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::atoll(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

// Asks the probe to quit by typing q, then tries up to 200 times to reap it, waiting at most 10 ms
// between tries, or about 2 s. Draining its terminal meanwhile keeps it from blocking on output as
// it ends.
void End(Child& child, int keyFd) {
  ssize_t ignored = ::write(keyFd, "q", 1);
  (void)ignored;
  std::string sink;
  for (int i = 0; i < 200; i++) {
    int status;
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) break;
    Drain(child.terminal, sink, -1, 10);
  }
  close(child.terminal);
}

// A null line means the local terminal. Otherwise the probe also gets a speed and a port, and the
// quit key goes in through the line's master.
void IdleCpu(const std::string& probe, const std::string& dir, double seconds, const Line* line) {
  std::vector<std::string> args = {"ask:q"};
  if (line) args = {"ask:q", "speed=38400", "port=1"};
  Child child = Start(probe, args, dir);
  int other = line ? line->master : -1;
  if (!WaitFor(child.terminal, other, "ready", 5)) Die("no question asked");
  // Taken once "ready" has appeared, so the cost of starting the probe is left out of the
  // difference.
  long long cpu0 = CpuNs(child.pid), sw0 = Switches(child.pid);
  const double until = Now() + seconds;
  std::string sink;
  // Output is still read during the wait, so a full buffer cannot stall the probe and distort the
  // figures.
  while (Now() < until)
    Drain(child.terminal, sink, other, static_cast<int>((until - Now()) * 1000) + 1);
  long long cpu1 = CpuNs(child.pid), sw1 = Switches(child.pid);
  std::printf("idle %-6s %.0f s at a key question: CPU %.3f ms, %lld wake-ups\n",
              line ? "remote" : "local", seconds, (cpu1 - cpu0) / 1e6, sw1 - sw0);
  End(child, line ? line->master : child.terminal);
}

void Latency(const std::string& probe, const std::string& dir, int samples, const Line* line) {
  std::vector<std::string> args = {"echo"};
  if (line) args = {"echo", "speed=38400", "port=1"};
  Child child = Start(probe, args, dir);
  int keyFd = line ? line->master : child.terminal;
  // The echo is awaited on the descriptor the key went to, and the other one is just drained.
  // "ready" is awaited on the terminal in both cases.
  int other = line ? child.terminal : -1;
  if (!WaitFor(child.terminal, line ? line->master : -1, "ready", 5)) Die("no question asked");
  std::vector<double> us;
  for (int i = 0; i < samples; i++) {
    double t0 = Now();
    if (::write(keyFd, "a", 1) != 1) Die("write key");
    // The echo counts as complete at its newline. One key is in flight at a time, so each sample
    // is a full round trip from write to echo.
    if (!WaitFor(keyFd, other, "\n", 2)) Die("no echo");
    us.push_back((Now() - t0) * 1e6);
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    // With 2000 samples, 0.99 picks index 1980 of the sorted times; the min keeps the index inside
    // the list.
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  };
  std::printf("echo %-6s %d keys: p50 %.0f us, p99 %.0f us, max %.0f us\n",
              line ? "remote" : "local", samples, at(0.50), at(0.99), us.back());
  End(child, keyFd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: door_bench PROBE [wait-seconds] [samples]\n");
    return 2;
  }
  std::string probe = std::filesystem::absolute(argv[1]).string();
  double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  int samples = argc > 3 ? std::atoi(argv[3]) : 2000;

  char pattern[] = "/tmp/kvarn-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("mkdtemp");
  std::string dir = pattern;
  // The line is made before KVARN.INI because its slave's path goes into that file. Both remote
  // runs share it, so it stays open until the program ends.
  Line line = MakeLine();
  std::ofstream(dir + "/KVARN.INI") << "COM1 = " << line.path << "\n";

  IdleCpu(probe, dir, seconds, nullptr);
  IdleCpu(probe, dir, seconds, &line);
  Latency(probe, dir, samples, nullptr);
  Latency(probe, dir, samples, &line);

  std::filesystem::remove_all(dir);
  return 0;
}
