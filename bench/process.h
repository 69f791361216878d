// What a benchmark knows of processes: the clock, the way out on a failed system call,
// percentiles, what /proc says of a process, the bench's own cost and the machine's load.
#pragma once

#include <sys/types.h>
#include <time.h>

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

}  // namespace bench
