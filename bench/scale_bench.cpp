// Many visits waiting at once (not a test): callers of `duskhost serve` on loopback, each
// with a player of its own, all brought to the opening's question; then, over the window,
// the CPU share and wake-ups of all the modules together, of the board, and of the bench
// (which sleeps through the window), and the private and shared memory of each module.
// Last, every visit in turn is sent its key (h), 2 ms after the answer to the one before,
// while the rest wait or sit in their pauses: key in to the answer's first byte, through
// the board's loop with every other caller still connected.
//
//   scale_bench KVARN DUSKHOST [visits=1000] [window-seconds=10]
//
// Each visit holds a pty of the board's; the machine's limit (/proc/sys/kernel/pty/max) is
// printed beside the number in use. The open-file limit is raised to its hard limit.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

using namespace bench;

long long PtyCount(const char* which) {
  std::ifstream in(std::string("/proc/sys/kernel/pty/") + which);
  long long n = -1;
  in >> n;
  return n;
}

void Settle(std::vector<Visit*> all, double seconds) {
  const double until = Now() + seconds;
  while (Now() < until) Pump(all, std::max(1, static_cast<int>((until - Now()) * 1000)));
}

}  // namespace

int main(int argc, char** argv) {
  Program = "scale_bench";
  if (argc < 3) {
    std::fprintf(stderr, "usage: scale_bench KVARN DUSKHOST [visits] [window-seconds]\n");
    return 2;
  }
  const std::string kvarn = std::filesystem::absolute(argv[1]).string();
  const std::string duskhost = std::filesystem::absolute(argv[2]).string();
  const int count = argc > 3 ? std::atoi(argv[3]) : 1000;
  const double window = argc > 4 ? std::atof(argv[4]) : 10.0;
  RaiseFileLimit();
  std::printf("ptys: %lld in use of at most %lld before the run\n", PtyCount("nr"),
              PtyCount("max"));

  Board board = StartBoard(duskhost, kvarn, count, count);
  std::vector<Visit> callers;
  callers.reserve(static_cast<size_t>(count));
  std::vector<Visit*> all;
  std::vector<int> players;
  const double started = Now();
  for (int i = 0; i < count; i++) {
    callers.push_back(Call(board));
    all.push_back(&callers.back());
    players.push_back(i);
    if (i % 50 == 49) Pump(all, 0);  // the greetings are read as they come
  }
  if (!Enter(all, players, 120)) Die("a caller did not reach the module");
  if (!WaitAll(all, "Which way, ", "? ", 180)) Die("a visit did not reach its question");
  const double reached = Now() - started;
  FindModules(board, all);
  std::vector<pid_t> modules;
  for (Visit* v : all) {
    if (v->Pid > 0) modules.push_back(v->Pid);
  }
  if (modules.size() != all.size()) {
    errno = 0;
    Die("found " + std::to_string(modules.size()) + " modules for " + std::to_string(all.size()) +
        " callers");
  }
  std::printf("%d visits at the opening's question %.1f s after the first call; ptys in use %lld\n",
              count, reached, PtyCount("nr"));
  const double settle = Now() + 2;
  while (Now() < settle) Pump(all, 50);

  std::vector<long long> cpu0, sw0;
  for (pid_t pid : modules) {
    cpu0.push_back(CpuNs(pid));
    sw0.push_back(Switches(pid));
  }
  const long long boardCpu0 = CpuNs(board.Pid), boardSw0 = Switches(board.Pid);
  const Own own0 = OwnCost();
  const double t0 = Now();
  timespec rest{static_cast<time_t>(window),
                static_cast<long>((window - static_cast<long>(window)) * 1e9)};
  while (nanosleep(&rest, &rest) != 0) {
  }
  const double elapsed = Now() - t0;
  const Own own1 = OwnCost();
  const long long boardCpu = CpuNs(board.Pid) - boardCpu0, boardSw = Switches(board.Pid) - boardSw0;
  double cpu = 0;
  long long sw = 0;
  std::vector<double> priv, shared;
  for (size_t i = 0; i < modules.size(); i++) {
    cpu += static_cast<double>(CpuNs(modules[i]) - cpu0[i]);
    sw += Switches(modules[i]) - sw0[i];
    const Memory m = MemoryOf(modules[i]);
    priv.push_back(static_cast<double>(m.PrivateKiB));
    shared.push_back(static_cast<double>(m.SharedKiB));
  }
  const Memory boardMemory = MemoryOf(board.Pid);
  std::printf("%d visits waiting %.1f s:\n", count, elapsed);
  std::printf(
      "  all modules together: %.4f %% of one CPU, %.1f wake-ups a second (%.3f per visit per 10 "
      "s)\n",
      cpu / (elapsed * 1e9) * 100, static_cast<double>(sw) / elapsed,
      static_cast<double>(sw) / count * 10 / elapsed);
  std::printf(
      "  memory of each module: private p50 %.0f / max %.0f KiB, shared p50 %.0f / max %.0f KiB\n",
      Percentile(priv, 0.5), Percentile(priv, 1), Percentile(shared, 0.5), Percentile(shared, 1));
  std::printf(
      "  the board (duskhost serve): %.4f %% of one CPU (%.3f ms of CPU a second), %lld "
      "wake-ups, private %lld KiB\n",
      static_cast<double>(boardCpu) / (elapsed * 1e9) * 100,
      static_cast<double>(boardCpu) / 1e6 / elapsed, boardSw, boardMemory.PrivateKiB);
  std::printf("  the bench itself: %.3f ms CPU, %lld wake-ups\n", (own1.CpuNs - own0.CpuNs) / 1e6,
              own1.Switches - own0.Switches);
  std::fflush(stdout);

  const double load0 = LoadAverage();
  const long long keysCpu0 = CpuNs(board.Pid);
  const double keys0 = Now();
  std::vector<double> us;
  for (Visit* v : all) {
    us.push_back(TimeToAnswer(*v, "h"));
    Settle(all, 0.002);
  }
  const double keysElapsed = Now() - keys0;
  std::printf(
      "  key in to answer out, one key to each visit in turn (load average %.1f -> %.1f): p50 "
      "%.0f us, p99 %.0f us, max %.0f us; the board used %.2f ms of CPU a key\n",
      load0, LoadAverage(), Percentile(us, 0.5), Percentile(us, 0.99), Percentile(us, 1),
      static_cast<double>(CpuNs(board.Pid) - keysCpu0) / 1e6 / static_cast<double>(us.size()));
  std::printf("  (%zu keys in %.1f s)\n", us.size(), keysElapsed);
  std::fflush(stdout);

  for (auto& v : callers) CloseVisit(v);
  StopBoard(board);
  return 0;
}
