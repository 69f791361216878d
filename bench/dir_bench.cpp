// A large board's host directory (not a test): what a lookup, a lock and a visit's start
// cost against the number of files beside the module's (10, 1,000, 100,000).
//  - in this process, through the module's own file services: the case-blind lookup of a
//    free lock's name, and a lock taken and released (LockSharedFile, UnlockSharedFile), with
//    the number of times the directory was read whole meanwhile;
//  - the real module: from fork to the title's text ("THE KESTROVAN") on the local terminal
//    (five locks and lookups come before it), beside the floor's start in the same run.
//
//   dir_bench KVARN FLOOR [visits=50] [sizes=10,1000,100000]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "hostfiles/locks.h"
#include "platform/files.h"
#include "platform/files/lookup.h"

namespace {

using namespace bench;

double UntilText(Visit& v, const std::string& text, double t0) {
  const double until = t0 + 20;
  while (v.Got.find(text) == std::string::npos) {
    if (Now() > until) Die("no \"" + text + "\"");
    Pump({&v}, 100);
  }
  return (Now() - t0) * 1e3;
}

void Size(const std::string& kvarn, const std::string& floor, int files, int visits) {
  Host host = MakeHost(kvarn, 1);
  AddFiles(host, files);
  const double load = LoadAverage();

  // A free lock's lookup, and a lock taken and released, through the module's services.
  kvarn::lookup::ForgetListings();
  const uint64_t reads0 = kvarn::lookup::DirectoryReads();
  const int lookups = 2000, locks = 500;
  double t0 = Now();
  for (int i = 0; i < lookups; i++) kvarn::ResolvePath(host.Dir + "/KVARN.DTX");
  const double lookupUs = (Now() - t0) * 1e6 / lookups;
  t0 = Now();
  for (int i = 0; i < locks; i++) {
    kvarn::LockSharedFile(host.Dir + "/KVARN.DTE");
    kvarn::UnlockSharedFile(host.Dir + "/KVARN.DTE");
  }
  const double lockUs = (Now() - t0) * 1e6 / locks;
  const uint64_t reads = kvarn::lookup::DirectoryReads() - reads0;

  // The real module's start to the title, each run beside the floor's start.
  std::vector<double> module, base;
  for (int i = 0; i < visits; i++) {
    double s = Now();
    Visit f = StartOnPty({floor}, "/");
    base.push_back(UntilText(f, "floor ready", s));
    ::kill(f.Pid, SIGTERM);
    waitpid(f.Pid, nullptr, 0);
    CloseVisit(f);
    s = Now();
    Visit v = StartVisit(host, "1", 0, Side::Local);
    module.push_back(UntilText(v, "THE KESTROVAN", s));
    End(v);
  }
  std::printf(
      "%7d files: free lock's lookup %8.2f us, lock taken and released %8.2f us (directory "
      "read %llu times in %d lookups and %d locks); start to the title p50 %.2f ms (floor "
      "%.2f ms, %.2fx); load average %.1f -> %.1f\n",
      files, lookupUs, lockUs, static_cast<unsigned long long>(reads), lookups, locks,
      Percentile(module, 0.5), Percentile(base, 0.5),
      Percentile(module, 0.5) / Percentile(base, 0.5), load, LoadAverage());
  std::fflush(stdout);
  RemoveHost(host);
}

}  // namespace

int main(int argc, char** argv) {
  Program = "dir_bench";
  if (argc < 3) {
    std::fprintf(stderr, "usage: dir_bench KVARN FLOOR [visits] [sizes]\n");
    return 2;
  }
  const std::string kvarn = std::filesystem::absolute(argv[1]).string();
  const std::string floor = std::filesystem::absolute(argv[2]).string();
  const int visits = argc > 3 ? std::atoi(argv[3]) : 50;
  std::vector<int> sizes = {10, 1000, 100000};
  if (argc > 4) {
    sizes.clear();
    for (const char* at = argv[4]; *at != '\0';) {
      sizes.push_back(std::atoi(at));
      while (*at != '\0' && *at != ',') at++;
      if (*at == ',') at++;
    }
  }
  RaiseFileLimit();
  std::printf("a large board's directory (%d visits a size, %s)\n", visits, argv[1]);
  for (int files : sizes) Size(kvarn, floor, files, visits);
  return 0;
}
