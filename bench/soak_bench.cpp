// The full soak (not a test): 64 nodes of `duskhost serve`, 10 visits each by scripted
// telnet callers on loopback, a fifth of them hanging up at a random moment; then every
// host file is checked. Prints the counts and every fault; exits 1 on a fault.
//
//   soak_bench KVARN DUSKHOST [nodes=64] [visits=10] [seed=1]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/soak_driver.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: soak_bench KVARN DUSKHOST [nodes] [visits] [seed]\n");
    return 2;
  }
  kvarn::soak::SoakOptions options;
  options.Kvarn = argv[1];
  options.Duskhost = argv[2];
  options.Nodes = argc > 3 ? std::atoi(argv[3]) : 64;
  options.VisitsPerNode = argc > 4 ? std::atoi(argv[4]) : 10;
  options.Seed = argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : 1;
  options.HangUpShare = 0.2;
  const auto result = kvarn::soak::RunSoak(options);
  std::printf(
      "soak: %d nodes, %d visits in %.1f s: %d finished, %d hung up (%d during the farewell)\n",
      options.Nodes, result.Visits, result.Seconds, result.Finished, result.HungUp,
      result.HungUpLate);
  std::printf("soak: %d whole news entries, %d whole mail items left unread, %zu faults\n",
              result.NewsEntries, result.MailItems, result.Faults.size());
  for (const auto& fault : result.Faults) std::printf("fault: %s\n", fault.c_str());
  return result.Faults.empty() ? 0 : 1;
}
