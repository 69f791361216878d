// Key-in to answer-out of the real module at its real questions (not a test), beside the
// floor program measured in the same run, on every side a caller or the sysop types on.
//
//   latency_bench KVARN DUSKHOST FLOOR [visits=1000] [batch=250]
//
// Each visit is measured at three questions: the opening's choice ("Which way, ", key h),
// the encounter's choice ("Your wish ", key n) and the refusal's "<MORE>" (a blank). A
// question is asked once per visit, so the visits run in batches: every visit of a batch
// is brought to the question, then the visits are sent their key one at a time, 2 ms
// apart, while the rest of the batch waits at the question or sits in its pauses. The time
// is from the key's write to the first byte of the answer readable on the same side.
// Every visit has a fresh daily-play record (each a player of its own host directory, or
// its own player of the board). The floor runs beside them, on a pty of its own or as the
// second place of the same board, and is sent a key before each of the module's: the same
// number of keys at the same moments, so each ratio holds two figures of the same minutes.
//
// The peak memory of every visit is printed as well: private and shared (smaps_rollup at
// each question), the peak resident size (VmHWM), and ru_maxrss at the visit's end.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

using namespace bench;

constexpr double kGap = 0.002;   // between two keys
constexpr double kSettle = 0.1;  // quiet time before a batch's keys
constexpr double kQuestionTimeout = 60;

struct Question {
  const char* Name;
  const char* First;
  const char* Then;
  const char* Key;
};
const Question kQuestions[] = {
    {"opening's choice (\"Which way, \", key h)", "Which way, ", "? ", "h"},
    {"encounter's choice (\"Your wish \", key n)", "Your wish ", "? ", "n"},
    {"\"<MORE>\" (a blank)", "<MORE>", " ", " "},
};
constexpr int kQuestionCount = 3;

void Settle(std::vector<Visit*> all, double seconds) {
  const double until = Now() + seconds;
  while (Now() < until) Pump(all, std::max(1, static_cast<int>((until - Now()) * 1000)));
}

// The batch's keys, each after a key to the floor (which runs beside the batch), so the
// floor is measured at the same moments as the module.
void MeasureBatch(std::vector<Visit*> batch, const std::string& key, std::vector<double>& us,
                  Visit& floor, std::vector<double>& floorUs) {
  std::vector<Visit*> all = batch;
  all.push_back(&floor);
  Settle(all, kSettle);
  for (Visit* v : batch) {
    floorUs.push_back(TimeToAnswer(floor, "h"));
    Settle(all, kGap);
    us.push_back(TimeToAnswer(*v, key));
    Settle(all, kGap);
  }
}

struct Figures {
  std::vector<double> Us[kQuestionCount];
  std::vector<double> Floor;  // the floor's keys, between the module's
  std::vector<Memory> Memories;
  std::vector<long> MaxRss;  // ru_maxrss, KiB (visits the bench started itself)
};

void Report(const char* what, const std::vector<double>& us, const std::vector<double>& floor) {
  const double p50 = Percentile(us, 0.5), p99 = Percentile(us, 0.99);
  const double f50 = Percentile(floor, 0.5), f99 = Percentile(floor, 0.99);
  std::printf(
      "  %-46s %5zu keys: p50 %6.0f us (%.2fx floor)  p99 %6.0f us (%.2fx floor)  max %.0f us\n",
      what, us.size(), p50, p50 / f50, p99, p99 / f99, Percentile(us, 1.0));
}

void ReportMemory(const Figures& f) {
  std::vector<double> priv, shared, hwm, maxrss;
  for (const Memory& m : f.Memories) {
    priv.push_back(static_cast<double>(m.PrivateKiB));
    shared.push_back(static_cast<double>(m.SharedKiB));
    hwm.push_back(static_cast<double>(m.PeakRssKiB));
  }
  for (long k : f.MaxRss) maxrss.push_back(static_cast<double>(k));
  std::printf(
      "  memory of all %zu visits: private p50 %.0f / max %.0f KiB, shared p50 %.0f / max %.0f "
      "KiB, "
      "peak resident (VmHWM) p50 %.0f / max %.0f KiB",
      f.Memories.size(), Percentile(priv, 0.5), Percentile(priv, 1), Percentile(shared, 0.5),
      Percentile(shared, 1), Percentile(hwm, 0.5), Percentile(hwm, 1));
  if (!maxrss.empty()) std::printf(", ru_maxrss max %.0f KiB", Percentile(maxrss, 1));
  std::printf("\n");
}

// Visits the bench starts itself (local keyboard, tty line, stdio line).
Figures Direct(const std::string& kvarn, Side side, int visits, int batchSize, Visit& floor) {
  std::vector<Host> hosts;
  for (int i = 0; i < std::min(visits, batchSize); i++) hosts.push_back(MakeHost(kvarn, 1));
  Figures f;
  for (int done = 0; done < visits;) {
    const int n = std::min(batchSize, visits - done);
    std::vector<Visit> batch;
    for (int i = 0; i < n; i++) {
      ResetDailyPlay(hosts[static_cast<size_t>(i)], 1);
      batch.push_back(StartVisit(hosts[static_cast<size_t>(i)], "1", 0, side));
    }
    std::vector<Visit*> all;
    for (auto& v : batch) all.push_back(&v);
    for (int q = 0; q < kQuestionCount; q++) {
      if (!WaitAll(all, kQuestions[q].First, kQuestions[q].Then, kQuestionTimeout))
        Die("a visit did not reach its question");
      for (Visit* v : all) SampleMemory(*v);
      MeasureBatch(all, kQuestions[q].Key, f.Us[q], floor, f.Floor);
    }
    // Every visit says farewell and ends; wait4 gives its peak resident size.
    const double until = Now() + 60;
    for (auto& v : batch) {
      rusage use{};
      int status = 0;
      while (wait4(v.Pid, &status, WNOHANG, &use) != v.Pid) {
        if (Now() > until) Die("a visit did not end");
        Pump(all, 10);
      }
      f.MaxRss.push_back(use.ru_maxrss);
      f.Memories.push_back(v.Peak);
      CloseVisit(v);
    }
    done += n;
  }
  for (const Host& h : hosts) RemoveHost(h);
  return f;
}

// Callers of `duskhost serve`, each with a player of its own.
// The floor is the board's second place, called by one more caller of the same board, so
// its keys pass through the same loop of the front door as the visits'.
Figures Front(const std::string& kvarn, const std::string& duskhost, const std::string& floorPath,
              int visits, int batchSize) {
  Board board = StartBoard(duskhost, kvarn, visits + 1, batchSize + 1, floorPath);
  Visit floor = Call(board);
  if (!Enter({&floor}, {visits}, 10, 2) || !WaitAll({&floor}, "floor ready", "", 10))
    Die("the floor did not start behind the front door");
  Figures f;
  for (int done = 0; done < visits;) {
    const int n = std::min(batchSize, visits - done);
    std::vector<Visit> batch;
    std::vector<int> players;
    for (int i = 0; i < n; i++) {
      batch.push_back(Call(board));
      players.push_back(done + i);
    }
    std::vector<Visit*> all;
    for (auto& v : batch) all.push_back(&v);
    if (!Enter(all, players, kQuestionTimeout)) Die("a caller did not reach the module");
    for (int q = 0; q < kQuestionCount; q++) {
      if (!WaitAll(all, kQuestions[q].First, kQuestions[q].Then, kQuestionTimeout))
        Die("a visit did not reach its question");
      if (q == 0) FindModules(board, all);
      for (Visit* v : all) SampleMemory(*v);
      MeasureBatch(all, kQuestions[q].Key, f.Us[q], floor, f.Floor);
    }
    if (!WaitAll(all, "Where to?", "", kQuestionTimeout)) Die("a visit did not end");
    for (auto& v : batch) {
      f.Memories.push_back(v.Peak);
      CloseVisit(v);
    }
    done += n;
    Settle({&floor}, 0.5);  // the board frees the nodes of callers gone
  }
  CloseVisit(floor);
  StopBoard(board);
  return f;
}

Visit FloorOnPty(const std::string& floor) {
  Visit v = StartOnPty({floor}, "/");
  if (!WaitAll({&v}, "floor ready", "", 10)) Die("the floor did not start");
  return v;
}

void PrintFloor(const char* what, const std::vector<double>& us) {
  std::printf(
      "  %-46s %5zu keys: p50 %6.0f us                p99 %6.0f us                max %.0f us\n",
      what, us.size(), Percentile(us, 0.5), Percentile(us, 0.99), Percentile(us, 1));
}

}  // namespace

int main(int argc, char** argv) {
  Program = "latency_bench";
  if (argc < 4) {
    std::fprintf(stderr, "usage: latency_bench KVARN DUSKHOST FLOOR [visits] [batch]\n");
    return 2;
  }
  const std::string kvarn = std::filesystem::absolute(argv[1]).string();
  const std::string duskhost = std::filesystem::absolute(argv[2]).string();
  const std::string floor = std::filesystem::absolute(argv[3]).string();
  const int visits = argc > 4 ? std::atoi(argv[4]) : 1000;
  const int batch = argc > 5 ? std::atoi(argv[5]) : 250;
  RaiseFileLimit();

  Visit floorPty = FloorOnPty(floor);
  std::printf("latency, key in to the answer's first byte (%d visits, batches of %d)\n", visits,
              batch);
  std::fflush(stdout);

  for (Side side : {Side::Local, Side::TtyLine, Side::StdioLine, Side::Front}) {
    const double load = LoadAverage();
    const Figures f = side == Side::Front ? Front(kvarn, duskhost, floor, visits, batch)
                                          : Direct(kvarn, side, visits, batch, floorPty);
    std::printf(
        "%s (ratios to the floor %s, measured between its keys; load average %.1f -> %.1f)\n",
        SideName(side), side == Side::Front ? "behind the same duskhost serve" : "on a pty", load,
        LoadAverage());
    PrintFloor("the floor", f.Floor);
    std::vector<double> every;
    for (int q = 0; q < kQuestionCount; q++) {
      Report(kQuestions[q].Name, f.Us[q], f.Floor);
      every.insert(every.end(), f.Us[q].begin(), f.Us[q].end());
    }
    Report("all three questions", every, f.Floor);
    ReportMemory(f);
    std::printf("  the floor's private memory meanwhile: %lld KiB\n",
                MemoryOf(floorPty.Pid).PrivateKiB);
    std::fflush(stdout);
  }
  CloseVisit(floorPty);
  waitpid(floorPty.Pid, nullptr, 0);
  return 0;
}
