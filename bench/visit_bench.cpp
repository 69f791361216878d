// Benchmark of the real module's visits (not a test). In one host directory:
//  - start-up: from fork to the first byte of the title screen on the terminal, over runs;
//  - many nodes at once, each a local visit on its own pseudo-terminal, all waiting at the
//    story's first key question: the CPU each uses over the window, how many of them are
//    runnable on average (their share of the load average) and the machine's load average;
//  - write system calls and bytes for the title screen with the opening, and for the
//    encounter screen (the kernel's count in /proc/PID/io);
//  - peak resident memory of each visit (wait4), which slinks away at the question.
//
//   visit_bench KVARN [nodes=64] [window-seconds=60] [start-up runs=50]
//
// Figures are printed one per line.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

namespace fs = std::filesystem;

using bench::Now;

[[noreturn]] void Die(const std::string& what) { bench::Die("visit_bench", what); }

struct Visit {
  pid_t pid = -1;
  int terminal = -1;
  std::string got;
};

Visit Start(const std::string& program, const std::string& designation, const std::string& dir) {
  struct winsize size {};
  size.ws_row = 25;
  size.ws_col = 80;
  Visit visit;
  visit.pid = forkpty(&visit.terminal, nullptr, nullptr, &size);
  if (visit.pid < 0) Die("forkpty");
  if (visit.pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("TERM", "xterm", 1);
    execl(program.c_str(), program.c_str(), designation.c_str(), nullptr);
    _exit(127);
  }
  fcntl(visit.terminal, F_SETFL, fcntl(visit.terminal, F_GETFL) | O_NONBLOCK);
  return visit;
}

// Reads what every visit's terminal holds, waiting up to ms for the first of them.
void Drain(std::vector<Visit*> visits, int ms) {
  std::vector<pollfd> fds;
  for (Visit* v : visits) fds.push_back({v->terminal, POLLIN, 0});
  if (::poll(fds.data(), fds.size(), ms) <= 0) return;
  char chunk[8192];
  for (size_t i = 0; i < fds.size(); i++) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n;
    while ((n = ::read(fds[i].fd, chunk, sizeof chunk)) > 0)
      visits[i]->got.append(chunk, static_cast<size_t>(n));
  }
}

bool WaitFor(Visit& visit, const std::string& text, double timeout, size_t from = 0) {
  const double until = Now() + timeout;
  while (visit.got.find(text, from) == std::string::npos) {
    if (Now() > until) return false;
    Drain({&visit}, 20);
  }
  return true;
}

long long CpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  in >> ns;
  return ns;
}

// A field of /proc/PID/io ("syscw", "wchar").
long long IoField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == name + ":") return value;
  }
  return -1;
}

// The state letter of /proc/PID/stat (R running or runnable, D in the disk, S asleep).
char State(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() ? all[close + 2] : '?';
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The host directory: players, the daily-play file as install leaves it, a letter, and a
// node file per node (local visits, an hour left).
void MakeHost(const std::string& dir, int nodes) {
  std::string players, daily;
  for (int i = 0; i < nodes; i++) {
    std::string record(236, '\0');
    const std::string name = "`2Rider`0" + std::to_string(i);
    record[0] = static_cast<char>(name.size());
    record.replace(1, name.size(), name);
    record[127] = static_cast<char>(1 + i % 12);
    record[162] = static_cast<char>(i % 2 ? 5 : 0);
    players += record;
    std::ostringstream node;
    node << i << "\r\n3\r\nx\r\ny\r\n60\r\n"
         << name << "\r\nFirst\r\nLast\r\n0\r\n0\r\n0\r\nLOCAL\r\nz\r\nw\r\n";
    WriteFile(dir + "/INFO." + std::to_string(i + 1), node.str());
  }
  for (int i = 0; i < 500; i++) daily += std::string("\x8c\x87\0\0", 4);
  WriteFile(dir + "/PLAYER.DAT", players);
  WriteFile(dir + "/KVARN.DTE", daily);
  WriteFile(dir + "/MAIL0.DAT", "`0A letter\r\n");
  WriteFile(dir + "/LOGNOW.TXT", "");
}

double Percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
}

void StartUp(const std::string& program, const std::string& dir, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    const double t0 = Now();
    Visit visit = Start(program, "1", dir);
    pollfd in{visit.terminal, POLLIN, 0};
    if (::poll(&in, 1, 5000) != 1) Die("no first byte");
    ms.push_back((Now() - t0) * 1e3);
    // An orderly end (SIGTERM) releases the player file's lock if it is held.
    WaitFor(visit, "KESTROVAN", 5.0);
    ::kill(visit.pid, SIGTERM);
    int status;
    for (int t = 0; t < 500 && waitpid(visit.pid, &status, WNOHANG) == 0; t++) Drain({&visit}, 10);
    close(visit.terminal);
  }
  std::printf(
      "start-up to the first byte of the title screen, %d runs: p50 %.2f ms, p99 %.2f ms, max %.2f "
      "ms\n",
      runs, Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: visit_bench KVARN [nodes] [window-seconds] [start-up runs]\n");
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  const int nodes = argc > 2 ? std::atoi(argv[2]) : 64;
  const double window = argc > 3 ? std::atof(argv[3]) : 60.0;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 50;

  char pattern[] = "/tmp/kvarn-visit-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("mkdtemp");
  const std::string dir = pattern;
  MakeHost(dir, nodes);
  fs::create_symlink(program, dir + "/kvarn");
  const std::string started = dir + "/kvarn";

  StartUp(started, dir, runs);

  // All nodes to the first question.
  std::vector<Visit> visits;
  for (int i = 0; i < nodes; i++) visits.push_back(Start(started, std::to_string(i + 1), dir));
  std::vector<Visit*> all;
  for (auto& v : visits) all.push_back(&v);
  const double until = Now() + 60.0;
  for (auto& v : visits) {
    while (v.got.find("Which way, ") == std::string::npos) {
      if (Now() > until) Die("a node did not reach its first question");
      Drain(all, 20);
    }
  }
  const long long titleWrites = IoField(visits[0].pid, "syscw"),
                  titleBytes = IoField(visits[0].pid, "wchar");
  Drain(all, 200);

  std::vector<long long> cpu0;
  for (auto& v : visits) cpu0.push_back(CpuNs(v.pid));
  const double load0 = LoadAverage(), t0 = Now();
  long long samples = 0, runnable = 0;
  while (Now() - t0 < window) {
    for (auto& v : visits) runnable += State(v.pid) == 'R' || State(v.pid) == 'D';
    samples++;
    Drain(all, 10);
  }
  const double elapsed = Now() - t0, load1 = LoadAverage();
  double cpuTotal = 0, cpuMax = 0;
  for (size_t i = 0; i < visits.size(); i++) {
    const double ns = static_cast<double>(CpuNs(visits[i].pid) - cpu0[i]);
    cpuTotal += ns;
    cpuMax = std::max(cpuMax, ns);
  }
  std::printf(
      "%d nodes waiting at a key question for %.0f s: CPU per node %.4f %% (mean), %.4f %% "
      "(most)\n",
      nodes, elapsed, cpuTotal / nodes / (elapsed * 1e9) * 100, cpuMax / (elapsed * 1e9) * 100);
  std::printf(
      "%d nodes waiting: runnable on average %.4f of them (their share of the load); machine load "
      "average %.2f -> %.2f\n",
      nodes, static_cast<double>(runnable) / static_cast<double>(samples), load0, load1);
  std::printf("title screen with the opening: %lld write calls, %lld bytes\n", titleWrites,
              titleBytes);

  // The encounter screen of the first node: "Head off to help" up to its question.
  const size_t from = visits[0].got.size();
  if (::write(visits[0].terminal, "h", 1) != 1) Die("key");
  if (!WaitFor(visits[0], "Your wish ", 30.0, from)) Die("no encounter question");
  WaitFor(visits[0], "?", 1.0, visits[0].got.find("Your wish ", from));
  Drain({&visits[0]}, 200);
  std::printf("encounter screen: %lld write calls, %lld bytes\n",
              IoField(visits[0].pid, "syscw") - titleWrites,
              IoField(visits[0].pid, "wchar") - titleBytes);

  // Every node slinks away; the peak memory of each visit comes with its end.
  long maxRss = 0;
  for (size_t i = 0; i < visits.size(); i++) {
    if (::write(visits[i].terminal, i == 0 ? "n" : "t", 1) != 1) Die("key");
  }
  for (auto& v : visits) {
    int status = 0;
    rusage usage{};
    for (int t = 0; t < 1500; t++) {
      if (wait4(v.pid, &status, WNOHANG, &usage) == v.pid) break;
      Drain(all, 10);
    }
    maxRss = std::max(maxRss, usage.ru_maxrss);
    close(v.terminal);
  }
  std::printf("peak resident memory of a visit, most of %d: %ld KiB\n", nodes, maxRss);
  fs::remove_all(dir);
  return 0;
}
