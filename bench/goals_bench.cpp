// The module's costs against their goals (not a test), each beside the floor's figure where
// the floor has one, the floor measured in the same run at the same moments:
//  - private memory (RssAnon) of a node waiting at the opening's question, on every side;
//  - system calls from execve to the write that carries the title's text, with LANG=C.UTF-8
//    and without LANG (strace);
//  - start-up, fork on a pty to the title's text, p50;
//  - user-space instructions from a key at the opening's question to its answer, on every
//    side (callgrind: the counters are zeroed at the question and dumped once the module
//    sleeps in the answer's first pause);
//  - CPU per key (schedstat, p50), on every side;
//  - a visit's start with 3,000 and 100,000 more files in the host directory, against the
//    small board's.
// The timed figures are taken in rounds: each round starts the floor, then the module, sends
// a key to a visit of each side waiting at the question, and starts the module on the three
// boards, one after the other, so every ratio holds figures of the same minutes.
//
//   goals_bench KVARN FLOOR [rounds=100]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

using namespace bench;
namespace fs = std::filesystem;

constexpr Side kSides[] = {Side::Local, Side::StdioLine, Side::TtyLine};
constexpr int kSideCount = 3;
const char* const kShortSide[] = {"local", "stdio", "tty"};

std::string ProcText(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long long RssAnonKiB(pid_t pid) {
  const std::string status = ProcText(pid, "status");
  const size_t at = status.find("RssAnon:");
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 8);
}

// Until the process sleeps (its state S), up to a second: then its CPU time is still.
void UntilAsleep(Visit& v) {
  const double until = Now() + 1;
  while (Now() < until) {
    Pump({&v}, 1);
    const std::string stat = ProcText(v.Pid, "stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return;
  }
}

void UntilText(Visit& v, const std::string& text, double timeout = 20) {
  const double until = Now() + timeout;
  while (v.Got.find(text, v.Mark) == std::string::npos) {
    if (Now() > until) Die("no \"" + text + "\"");
    Pump({&v}, 50);
  }
}

// The CPU time a key costs: from before the key to the moment the program sleeps again
// after the answer's first byte has come.
double KeyCpuUs(Visit& v, const std::string& key, const std::string& answer) {
  UntilAsleep(v);
  const long long before = CpuNs(v.Pid);
  SendKey(v, key);
  UntilText(v, answer, 10);
  UntilAsleep(v);
  return static_cast<double>(CpuNs(v.Pid) - before) / 1e3;
}

void StopFloor(Visit& f) {
  ::kill(f.Pid, SIGTERM);
  waitpid(f.Pid, nullptr, 0);
  CloseVisit(f);
}

// fork to the title's text on the local terminal, ms.
double StartToTitle(const Host& host) {
  const double t0 = Now();
  Visit v = StartVisit(host, "1", 0, Side::Local);
  UntilText(v, "THE KESTROVAN");
  const double ms = (Now() - t0) * 1e3;
  End(v);
  return ms;
}

std::string Find(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    const std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// System calls from the module's execve to the write that carries the title's text.
long CallsToTitle(const std::string& kvarn, const std::string& strace, bool lang) {
  Host host = MakeHost(kvarn, 1);
  const std::string trace = host.Dir + "/.trace";
  std::vector<std::string> prefix = {strace, "-f", "-qq", "-s", "200", "-o", trace};
  if (!lang) prefix.insert(prefix.end(), {"-E", "LANG"});
  Visit v = StartVisit(host, "1", 0, Side::Local, prefix);
  if (!WaitAll({&v}, "Which way, ", "? ", 60)) Die("no question under strace");
  for (pid_t child : Children(v.Pid)) ::kill(child, SIGTERM);
  const double until = Now() + 10;
  while (waitpid(v.Pid, nullptr, WNOHANG) == 0 && Now() < until) Pump({&v}, 10);
  CloseVisit(v);
  std::ifstream in(trace);
  long calls = 0;
  bool started = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("execve(") != std::string::npos) started = true;
    if (!started || line.find("resumed>") != std::string::npos) continue;
    calls++;
    if (line.find("write") != std::string::npos && line.find("THE KESTROVAN") != std::string::npos)
      break;
  }
  RemoveHost(host);
  return calls;
}

// callgrind's count of a key: zeroed at the question, dumped once the answer has come and
// the program sleeps again. allocates: whether the dump holds a call of the allocator.
long long KeyInstructions(const std::string& control, const std::string& out, Visit& v,
                          const std::string& question, const std::string& answer,
                          bool& allocates) {
  UntilText(v, question, 120);
  UntilAsleep(v);
  const std::string pid = std::to_string(v.Pid);
  if (std::system((control + " -z " + pid + " >/dev/null 2>&1").c_str()) != 0) return -1;
  SendKey(v, "h");
  UntilText(v, answer, 60);
  UntilAsleep(v);
  if (std::system((control + " -d " + pid + " >/dev/null 2>&1").c_str()) != 0) return -1;
  std::ifstream in(out + "." + pid + ".1");
  long long total = -1;
  allocates = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("summary:", 0) == 0) total = std::atoll(line.c_str() + 8);
    if (line.rfind("cfn=", 0) == 0 && (line.find(" malloc") != std::string::npos ||
                                       line.find("operator new") != std::string::npos))
      allocates = true;
  }
  return total;
}

void Instructions(const std::string& kvarn, const std::string& floor, long long counts[],
                  bool allocations[], long long& floorCount) {
  const std::string valgrind = Find("valgrind"), control = Find("callgrind_control");
  if (valgrind.empty() || control.empty()) return;
  char pattern[] = "/tmp/kvarn-bench-cg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("mkdtemp");
  const std::string out = std::string(pattern) + "/cg";
  const std::vector<std::string> prefix = {valgrind, "-q", "--tool=callgrind",
                                           "--callgrind-out-file=" + out + ".%p"};
  for (int s = 0; s < kSideCount; s++) {
    Host host = MakeHost(kvarn, 1);
    Visit v = StartVisit(host, "1", 0, kSides[s], prefix);
    counts[s] = KeyInstructions(control, out, v, "Which way, ", "\x1b[2J", allocations[s]);
    End(v);
    RemoveHost(host);
  }
  std::vector<std::string> args = prefix;
  args.push_back(floor);
  Visit f = StartOnPty(args, "/");
  bool floorAllocates = false;
  floorCount = KeyInstructions(control, out, f, "floor ready", "h", floorAllocates);
  StopFloor(f);
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
}

void Row(const char* figure, const std::string& measured, const std::string& floor,
         const std::string& goal, bool met) {
  std::printf("  %-72s %-30s %-9s %-20s %s\n", figure, measured.c_str(), floor.c_str(),
              goal.c_str(), met ? "met" : "not met");
}

std::string Fmt(const char* format, double a, double b = 0, double c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Program = "goals_bench";
  if (argc < 3) {
    std::fprintf(stderr, "usage: goals_bench KVARN FLOOR [rounds]\n");
    return 2;
  }
  const std::string kvarn = fs::absolute(argv[1]).string();
  const std::string floor = fs::absolute(argv[2]).string();
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 100;
  RaiseFileLimit();
  const double load0 = LoadAverage();

  // The three boards: the small one, and 3,000 and 100,000 more files.
  const int kBoardFiles[3] = {0, 3000, 100000};
  std::vector<Host> boards;
  for (int files : kBoardFiles) {
    boards.push_back(MakeHost(kvarn, 1));
    AddFiles(boards.back(), files);
  }
  Host host = MakeHost(kvarn, 1);

  std::vector<double> floorStart, moduleStart, boardStart[3], floorCpu, keyCpu[kSideCount];
  std::vector<double> floorRss, rss[kSideCount];
  // A visit's question comes after the title's four pauses: the visits of a batch of rounds
  // are started together and brought to it, then each round takes one visit of each side.
  constexpr int kBatch = 25;
  for (int done = 0; done < rounds; done += kBatch) {
    const int n = std::min(kBatch, rounds - done);
    std::vector<Host> hosts;
    std::vector<Visit> visits;
    for (int i = 0; i < n * kSideCount; i++) {
      hosts.push_back(MakeHost(kvarn, 1));
      visits.push_back(StartVisit(hosts.back(), "1", 0, kSides[i % kSideCount]));
    }
    std::vector<Visit*> all;
    for (Visit& v : visits) all.push_back(&v);
    if (!WaitAll(all, "Which way, ", "? ", 60)) Die("no question");
    for (int r = 0; r < n; r++) {
      // The floor: its start, its memory waiting at its read, its CPU for a key.
      const double t0 = Now();
      Visit f = StartOnPty({floor}, "/");
      UntilText(f, "floor ready", 10);
      floorStart.push_back((Now() - t0) * 1e3);
      UntilAsleep(f);
      floorRss.push_back(static_cast<double>(RssAnonKiB(f.Pid)));
      floorCpu.push_back(KeyCpuUs(f, "h", "h"));
      StopFloor(f);

      moduleStart.push_back(StartToTitle(host));
      for (int s = 0; s < kSideCount; s++) {
        Visit& v = visits[static_cast<size_t>(r * kSideCount + s)];
        UntilAsleep(v);
        rss[s].push_back(static_cast<double>(RssAnonKiB(v.Pid)));
        keyCpu[s].push_back(KeyCpuUs(v, "h", "\x1b[2J"));
      }
      for (int b = 0; b < 3; b++) {
        boardStart[b].push_back(StartToTitle(boards[static_cast<size_t>(b)]));
      }
    }
    for (Visit& v : visits) End(v);
    for (const Host& h : hosts) RemoveHost(h);
  }
  for (const Host& h : boards) RemoveHost(h);
  RemoveHost(host);
  const double load1 = LoadAverage();

  long calls[2] = {-1, -1};
  const std::string strace = Find("strace");
  if (!strace.empty()) {
    calls[0] = CallsToTitle(kvarn, strace, true);
    calls[1] = CallsToTitle(kvarn, strace, false);
  }
  long long instructions[kSideCount] = {-1, -1, -1}, floorInstructions = -1;
  bool allocations[kSideCount] = {false, false, false};
  Instructions(kvarn, floor, instructions, allocations, floorInstructions);

  std::printf("the module's costs against their goals (%d rounds; load average %.1f -> %.1f)\n",
              rounds, load0, load1);
  std::printf("  %-72s %-30s %-9s %-20s\n", "figure", "measured", "floor", "goal");
  double most = 0;
  std::string each;
  for (int s = 0; s < kSideCount; s++) {
    const double p50 = Percentile(rss[s], 0.5);
    most = std::max(most, p50);
    each += (s ? " / " : "") + Fmt("%.0f", p50);
  }
  Row("private memory (RssAnon) waiting at a question, p50, local / stdio / tty",
      each + " kB", Fmt("%.0f kB", Percentile(floorRss, 0.5)), "<= 110 kB", most <= 110);
  if (calls[0] >= 0) {
    Row("system calls, execve to the title's write (LANG=C.UTF-8 / no LANG)",
        Fmt("%.0f / %.0f", static_cast<double>(calls[0]), static_cast<double>(calls[1])), "-",
        "<= 100", std::max(calls[0], calls[1]) <= 100);
  } else {
    std::printf("  system calls to the title: not measured (strace is not installed)\n");
  }
  const double start = Percentile(moduleStart, 0.5), floorP50 = Percentile(floorStart, 0.5);
  Row("start-up, fork on a pty to the title's text, p50", Fmt("%.2f ms (%.2fx)", start, start / floorP50),
      Fmt("%.2f ms", floorP50), "<= 1.5x the floor", start <= 1.5 * floorP50);
  if (instructions[0] >= 0 && floorInstructions >= 0) {
    long long worst = 0;
    std::string counts;
    for (int s = 0; s < kSideCount; s++) {
      worst = std::max(worst, instructions[s]);
      counts += (s ? " / " : "") + std::to_string(instructions[s]);
    }
    Row("user-space instructions, key to answer, local / stdio / tty", counts,
        std::to_string(floorInstructions), "<= 2,000 every side", worst <= 2000);
    std::string sides;
    bool any = false;
    for (int s = 0; s < kSideCount; s++) {
      if (allocations[s]) sides += std::string(sides.empty() ? "" : " / ") + kShortSide[s];
      any = any || allocations[s];
    }
    Row("heap allocation (malloc, operator new) from the key to its answer",
        any ? "on " + sides : "none on any side", "none", "none", !any);
  } else {
    std::printf("  instructions per key: not measured (valgrind's callgrind is not installed)\n");
  }
  const double floorKey = Percentile(floorCpu, 0.5);
  std::string cpu;
  double worstCpu = 0;
  for (int s = 0; s < kSideCount; s++) {
    const double p50 = Percentile(keyCpu[s], 0.5);
    worstCpu = std::max(worstCpu, p50);
    cpu += (s ? " / " : "") + Fmt("%.0f", p50);
  }
  Row("CPU per key (schedstat), p50, local / stdio / tty", cpu + Fmt(" us (%.2fx)", worstCpu / floorKey),
      Fmt("%.0f us", floorKey), "<= 1.15x the floor", worstCpu <= 1.15 * floorKey);
  const double small = Percentile(boardStart[0], 0.5);
  const double r3 = Percentile(boardStart[1], 0.5) / small;
  const double r100 = Percentile(boardStart[2], 0.5) / small;
  Row("a visit's start, 3,000 / 100,000 more files, p50, x the small board's",
      Fmt("%.2fx / %.2fx (%.2f ms small)", r3, r100, small), "-", "<= 1.1x / <= 2x",
      r3 <= 1.1 && r100 <= 2);
  return 0;
}
