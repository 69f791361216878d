// Pieces every benchmark program uses: the clock, the way out on a failed system call,
// percentiles, what /proc says of a process, host directories for visits, a visit on its
// pseudo-terminals or behind the stand-in host's telnet front door, and the floor program.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Reports the failed step with the system's reason and ends the benchmark.
[[noreturn]] void Die(const std::string& what);
// The name Die prints before the step (set by main).
extern const char* Program;

// The q-th quantile (0 <= q <= 1) by rank: the value at index floor(q x count) of the sorted
// samples, so p99 of 1,000 samples is the 991st smallest, not the largest.
double Percentile(std::vector<double> values, double q);

// What /proc tells of one process.
long long CpuNs(pid_t pid);     // scheduler CPU time (schedstat), nanoseconds
long long Switches(pid_t pid);  // voluntary + involuntary context switches: its wake-ups
struct Memory {
  long long PrivateKiB = 0, SharedKiB = 0, RssKiB = 0, PeakRssKiB = 0;
};
Memory MemoryOf(pid_t pid);  // smaps_rollup now, VmHWM (peak resident) from status
std::vector<pid_t> Children(pid_t pid);
std::vector<std::string> CommandLine(pid_t pid);

// The bench's own CPU and wake-ups (getrusage of itself).
struct Own {
  double CpuNs = 0;
  long long Switches = 0;
};
Own OwnCost();

// The machine's load average over the last minute.
double LoadAverage();

// Raises the open-file limit to its hard limit (the bench and what it starts).
void RaiseFileLimit();

// The line kinds a visit can have.
enum class Side { Local, TtyLine, StdioLine, Front };
const char* SideName(Side side);

// A host directory of the module's own: players 0..players-1, their daily-play records as
// install leaves them, the settings file, a link named kvarn to the module.
struct Host {
  std::string Dir;
};
Host MakeHost(const std::string& kvarn, int players, const std::string& settings = "");
void WriteFile(const std::string& path, const std::string& bytes);
void ResetDailyPlay(const Host& host, int players);
void RemoveHost(const Host& host);
// The node file INFO.<designation> for a visit of player index on side.
void WriteNodeFile(const Host& host, const std::string& designation, int index, Side side);

// A visit (or the floor) the bench talks to: keys go to Keys, the answer comes on Answer.
struct Visit {
  Side Kind = Side::Local;
  pid_t Pid = -1;       // the module (found later behind the front door)
  int Terminal = -1;    // the master of the pty the program was started on
  int LineMaster = -1;  // a tty line: the caller's side of the pty named by COM1
  int LineSlave = -1;
  int Keys = -1, Answer = -1;
  int Node = 0;         // behind the front door: the node the host gave the caller
  bool Telnet = false;  // Answer speaks telnet: commands are dropped from Got
  int TelnetState = 0;
  bool Closed = false;
  std::string Got;  // what came on Answer
  size_t Mark = 0;  // Got's size when the last key was sent
  Memory Peak;      // the largest figures sampled
};

// Starts argv on a new 80x25 pty in dir; the pty is both keys and answer.
Visit StartOnPty(const std::vector<std::string>& argv, const std::string& dir);
// A visit of the module in host, node designation, on the given side (not Front); prefix
// goes before the module's command (a tracer).
Visit StartVisit(const Host& host, const std::string& designation, int index, Side side,
                 const std::vector<std::string>& prefix = {});
// Reads everything that is waiting on the visits' descriptors, waiting up to ms for the
// first byte. Console output of tty-line visits is read and dropped.
void Pump(std::vector<Visit*> visits, int ms);
// Until every visit's Got (from its Mark) holds first, then after it then (empty: none).
bool WaitAll(std::vector<Visit*> visits, const std::string& first, const std::string& then,
             double timeout);
void SendKey(Visit& visit, const std::string& key);
void SampleMemory(Visit& visit);
void CloseVisit(Visit& visit);

// The stand-in host's telnet front door on loopback.
struct Board {
  pid_t Pid = -1;
  int Port = 0;
  std::string Dir;
};
// A board in a new host directory made by `duskhost new`, with players extra players; the
// module list holds the module, and a second place when one is given (the floor).
Board StartBoard(const std::string& duskhost, const std::string& kvarn, int players, int nodes,
                 const std::string& secondPlace = "");
void StopBoard(Board& board);
extern const int kBoardDemoPlayers;  // `duskhost new` makes these players first
// A caller of the board; its visit is reached by Enter().
Visit Call(const Board& board);
// Picks the player and the place (counted from 1); true once the place has been chosen.
bool Enter(std::vector<Visit*> callers, const std::vector<int>& players, double timeout,
           int place = 1);
// The module of each caller, found among the board's children by its node designation.
void FindModules(const Board& board, std::vector<Visit*> callers);

}  // namespace bench
