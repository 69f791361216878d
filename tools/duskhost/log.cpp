/*
 * Prints a message behind a local timestamp, with the node named when it is positive.
 */
#include "log.h"

#include <cstdio>
#include <ctime>

namespace duskhost {

void LogLine(int node, const std::string& text) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  if (node > 0) {
    std::printf("%s node %d: %s\n", stamp, node, text.c_str());
  } else {
    std::printf("%s %s\n", stamp, text.c_str());
  }
  // Output into a pipe is block-buffered, so unflushed lines would arrive late.
  std::fflush(stdout);
}

}  // namespace duskhost
