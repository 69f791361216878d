// The real module's visits (not a test), on the local keyboard, a tty line (a pty named by
// COM1) and a stdio line (a pty as standard input and output):
//  - start-up: from fork to the arrival of the title's text ("THE KESTROVAN"), not the
//    local clear the visit writes before it reads the player file;
//  - nodes waiting at the opening's question: their CPU share and wake-ups (voluntary and
//    involuntary context switches) over the window, the bench's own cost beside them (it
//    sleeps through the window), and the memory of every node (private and shared);
//  - write calls from the title screen's clear to the question, per side (traced with
//    strace when it is installed; one call is one write or writev).
//
//   visit_bench KVARN [nodes=64] [window-seconds=10] [start-ups=1000] [FLOOR]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

using namespace bench;
constexpr Side kSides[] = {Side::Local, Side::TtyLine, Side::StdioLine};

// The floor's start, from fork to its first line: the least a program started on a pty
// takes on this machine at this moment.
double FloorStart(const std::string& floor) {
  const double t0 = Now();
  Visit f = StartOnPty({floor}, "/");
  const double until = t0 + 10;
  while (f.Got.find("floor ready") == std::string::npos) {
    if (Now() > until) Die("the floor did not start");
    Pump({&f}, 100);
  }
  const double ms = (Now() - t0) * 1e3;
  ::kill(f.Pid, SIGTERM);
  waitpid(f.Pid, nullptr, 0);
  CloseVisit(f);
  return ms;
}

void StartUp(const std::string& kvarn, const std::string& floor, Side side, int runs) {
  Host host = MakeHost(kvarn, 1);
  std::vector<double> ms, floorMs;
  const double load = LoadAverage();
  for (int i = 0; i < runs; i++) {
    if (!floor.empty()) floorMs.push_back(FloorStart(floor));
    const double t0 = Now();
    Visit v = StartVisit(host, "1", 0, side);
    const double until = t0 + 10;
    while (v.Got.find("THE KESTROVAN") == std::string::npos) {
      if (Now() > until) Die("no title");
      Pump({&v}, 100);
    }
    ms.push_back((Now() - t0) * 1e3);
    End(v);
  }
  RemoveHost(host);
  std::printf("start-up to the title's text, %-20s %d runs: p50 %.2f ms, p99 %.2f ms, max %.2f ms",
              SideName(side), runs, Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1));
  if (!floorMs.empty()) {
    std::printf("; the floor's start beside it p50 %.2f ms (%.2fx)", Percentile(floorMs, 0.5),
                Percentile(ms, 0.5) / Percentile(floorMs, 0.5));
  }
  std::printf("; load average %.1f -> %.1f\n", load, LoadAverage());
}

void Waiting(const std::string& kvarn, Side side, int nodes, double window) {
  std::vector<Host> hosts;
  std::vector<Visit> visits;
  for (int i = 0; i < nodes; i++) {
    hosts.push_back(MakeHost(kvarn, 1));
    visits.push_back(StartVisit(hosts.back(), "1", 0, side));
  }
  std::vector<Visit*> all;
  for (auto& v : visits) all.push_back(&v);
  if (!WaitAll(all, "Which way, ", "? ", 60)) Die("a node did not reach its question");
  const double settle = Now() + 1;
  while (Now() < settle) Pump(all, 50);

  std::vector<long long> cpu0, sw0;
  for (auto& v : visits) {
    cpu0.push_back(CpuNs(v.Pid));
    sw0.push_back(Switches(v.Pid));
  }
  const Own own0 = OwnCost();
  const double t0 = Now();
  // The bench sleeps through the window: the nodes write nothing while they wait.
  timespec rest{static_cast<time_t>(window),
                static_cast<long>((window - static_cast<long>(window)) * 1e9)};
  while (nanosleep(&rest, &rest) != 0) {
  }
  const double elapsed = Now() - t0;
  const Own own1 = OwnCost();
  double cpuSum = 0, cpuMost = 0;
  long long swSum = 0, swMost = 0;
  std::vector<double> priv, shared;
  for (size_t i = 0; i < visits.size(); i++) {
    const double ns = static_cast<double>(CpuNs(visits[i].Pid) - cpu0[i]);
    const long long sw = Switches(visits[i].Pid) - sw0[i];
    cpuSum += ns;
    cpuMost = std::max(cpuMost, ns);
    swSum += sw;
    swMost = std::max(swMost, sw);
    const Memory m = MemoryOf(visits[i].Pid);
    priv.push_back(static_cast<double>(m.PrivateKiB));
    shared.push_back(static_cast<double>(m.SharedKiB));
  }
  const double per10 = 10.0 / elapsed;
  std::printf("%d nodes waiting %.1f s at the opening's question, %s:\n", nodes, elapsed,
              SideName(side));
  std::printf(
      "  per node per 10 s: CPU %.3f ms mean, %.3f ms most; wake-ups %.2f mean, %.1f most\n",
      cpuSum / nodes / 1e6 * per10, cpuMost / 1e6 * per10,
      static_cast<double>(swSum) / nodes * per10, static_cast<double>(swMost) * per10);
  std::printf("  all %d together: %.4f %% of one CPU, %.2f wake-ups a second\n", nodes,
              cpuSum / (elapsed * 1e9) * 100, static_cast<double>(swSum) / elapsed);
  std::printf("  the bench itself meanwhile: %.3f ms CPU, %lld wake-ups\n",
              (own1.CpuNs - own0.CpuNs) / 1e6, own1.Switches - own0.Switches);
  std::printf(
      "  memory of every node at the question: private p50 %.0f / max %.0f KiB, shared p50 %.0f / "
      "max %.0f KiB\n",
      Percentile(priv, 0.5), Percentile(priv, 1), Percentile(shared, 0.5), Percentile(shared, 1));
  for (auto& v : visits) End(v);
  for (const Host& h : hosts) RemoveHost(h);
}

// One traced write call: the descriptor and the bytes.
struct Write {
  int Fd;
  std::string Bytes;
};

// strace -xx lines: PID write(FD, "\x..", N) = N, or writev(FD, [{iov_base="\x..", ...}], n).
std::vector<Write> ReadTrace(const std::string& path) {
  std::vector<Write> writes;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    size_t call = line.find(" write(");
    if (call == std::string::npos) call = line.find(" writev(");
    if (call == std::string::npos) continue;
    Write w;
    w.Fd = std::atoi(line.c_str() + line.find('(', call) + 1);
    for (size_t q = line.find('"'); q != std::string::npos;) {
      size_t end = line.find('"', q + 1);
      if (end == std::string::npos) break;
      for (size_t i = q + 1; i + 3 < end + 1; i += 4) {
        if (line[i] == '\\' && line[i + 1] == 'x')
          w.Bytes += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
      }
      q = line.find('"', end + 1);
    }
    writes.push_back(w);
  }
  return writes;
}

void Writes(const std::string& kvarn, const std::string& strace, Side side) {
  Host host = MakeHost(kvarn, 1);
  const std::string trace = host.Dir + "/.trace";
  Visit v = StartVisit(
      host, "1", 0, side,
      {strace, "-f", "-qq", "-e", "trace=write,writev", "-xx", "-s", "1000000", "-o", trace});
  if (!WaitAll({&v}, "Which way, ", "? ", 60)) Die("no question under strace");
  for (pid_t child : Children(v.Pid)) ::kill(child, SIGTERM);
  const double until = Now() + 10;
  while (waitpid(v.Pid, nullptr, WNOHANG) == 0 && Now() < until) Pump({&v}, 10);
  CloseVisit(v);
  std::map<int, std::vector<std::string>> byFd;
  // A lock file's "K" may go through the number the line takes later: it is no screen's.
  for (const Write& w : ReadTrace(trace)) {
    if (w.Bytes != "K\r\n") byFd[w.Fd].push_back(w.Bytes);
  }
  std::printf("write calls from the title screen's clear to the question, %s:", SideName(side));
  for (const auto& [fd, calls] : byFd) {
    std::string all;
    size_t title = std::string::npos, clear = 0, question = std::string::npos;
    bool local = false;
    for (size_t i = 0; i < calls.size() && question == std::string::npos; i++) {
      all += calls[i];
      local = local || all.find("KESTROVAN 1.0") != std::string::npos;
      if (title == std::string::npos && (calls[i].find("\x1b[2J") != std::string::npos ||
                                         calls[i].find('\f') != std::string::npos))
        clear = i;
      if (title == std::string::npos && all.find("THE KESTROVAN") != std::string::npos) title = i;
      const size_t at = all.find("Which way, ");
      if (at != std::string::npos && all.find("? ", at) != std::string::npos) question = i;
    }
    if (title == std::string::npos || question == std::string::npos) continue;
    size_t bytes = 0;
    for (size_t i = clear; i <= question; i++) bytes += calls[i].size();
    std::printf("  %s (fd %d) %zu calls, %zu bytes (%zu calls from the start);",
                local ? "local screen" : "line", fd, question - clear + 1, bytes, question + 1);
  }
  std::printf("\n");
  RemoveHost(host);
}

}  // namespace

int main(int argc, char** argv) {
  Program = "visit_bench";
  if (argc < 2) {
    std::fprintf(stderr, "usage: visit_bench KVARN [nodes] [window-seconds] [start-ups] [FLOOR]\n");
    return 2;
  }
  const std::string kvarn = std::filesystem::absolute(argv[1]).string();
  const int nodes = argc > 2 ? std::atoi(argv[2]) : 64;
  const double window = argc > 3 ? std::atof(argv[3]) : 10.0;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 1000;
  const std::string floor = argc > 5 ? std::filesystem::absolute(argv[5]).string() : "";
  RaiseFileLimit();

  for (Side side : kSides) StartUp(kvarn, floor, side, runs);
  std::fflush(stdout);
  for (Side side : kSides) {
    Waiting(kvarn, side, nodes, window);
    std::fflush(stdout);
  }
  std::string strace;
  for (const char* candidate : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"}) {
    if (::access(candidate, X_OK) == 0) strace = candidate;
  }
  if (strace.empty()) {
    std::printf("write calls per side: not measured (strace is not installed)\n");
  } else {
    for (Side side : kSides) Writes(kvarn, strace, side);
  }
  return 0;
}
