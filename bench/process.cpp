/*
 * Turns /proc files and a few system calls into the figures the benchmarks print. ProcFile reads a
 * whole file and Field picks one number out of it; Switches and MemoryOf combine the two. CPU
 * times and switch counts are running totals, so a caller reads them before and after a window and
 * subtracts. A /proc file that cannot be opened gives empty text, which becomes 0 through Field
 * and -1 from CpuNs.
 */
#include "process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench {

const char* Program = "bench";

void Die(const std::string& what) {
  // The reason comes from errno, so Die must be called before anything else changes it.
  std::fprintf(stderr, "%s: %s: %s\n", Program, what.c_str(), std::strerror(errno));
  std::exit(1);
}

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With q = 1 and 1,000 values the index would be 1,000; the bound brings it back to 999, the
  // largest value.
  return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
}

static std::string ProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The number after "key:" in a /proc text of lines "key: value".
static long long Field(const std::string& text, const std::string& key) {
  // The leading newline keeps voluntary_ctxt_switches from matching inside
  // nonvoluntary_ctxt_switches. The text's first line has no newline before it, so it is tested
  // separately.
  size_t at = text.find("\n" + key + ":");
  if (at == std::string::npos && text.rfind(key + ":", 0) == 0)
    at = 0;
  else if (at != std::string::npos)
    at++;
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + at + key.size() + 1);
}

long long CpuNs(pid_t pid) {
  std::istringstream in(ProcFile(pid, "schedstat"));
  long long ns = -1;
  in >> ns;
  return ns;
}

long long Switches(pid_t pid) {
  const std::string status = ProcFile(pid, "status");
  return Field(status, "voluntary_ctxt_switches") + Field(status, "nonvoluntary_ctxt_switches");
}

Memory MemoryOf(pid_t pid) {
  const std::string rollup = ProcFile(pid, "smaps_rollup");
  Memory m;
  m.PrivateKiB = Field(rollup, "Private_Clean") + Field(rollup, "Private_Dirty");
  m.SharedKiB = Field(rollup, "Shared_Clean") + Field(rollup, "Shared_Dirty");
  m.RssKiB = Field(rollup, "Rss");
  m.PeakRssKiB = Field(ProcFile(pid, "status"), "VmHWM");
  return m;
}

std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> found;
  std::istringstream in(ProcFile(pid, ("task/" + std::to_string(pid) + "/children").c_str()));
  for (pid_t child; in >> child;) found.push_back(child);
  return found;
}

std::vector<std::string> CommandLine(pid_t pid) {
  const std::string raw = ProcFile(pid, "cmdline");
  std::vector<std::string> args;
  // A zero byte ends each argument, so an empty argument is kept and the last terminator adds no
  // extra one.
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Own OwnCost() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  Own own;
  own.CpuNs = (static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e9 +
               static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e3);
  own.Switches = use.ru_nvcsw + use.ru_nivcsw;
  return own;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) Die("getrlimit");
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) Die("setrlimit");
}

}  // namespace bench
