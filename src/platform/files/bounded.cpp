// A whole-file read with a bound: the size is looked at on the open file before anything is
// read, and no more than the bound is ever read (a file that grows meanwhile is refused too).
#include "platform/files/bounded.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/files/common.h"
#include "platform/files/fresh.h"
#include "platform/platform.h"

namespace kvarn {

using namespace files;

namespace {

// size: "2147483648", or "more than 65536" for a file that grew while it was read.
[[noreturn]] void FailTooLarge(const std::string& real, const std::string& size, int64_t limit) {
  throw RuntimeFailure(real + " is " + size + " bytes, far more than such a file holds (at most " +
                       std::to_string(limit) + "): not read");
}

}  // namespace

std::string ReadWholeFileBounded(const std::string& path, int64_t limit) {
  const std::string real = ResolvePath(path);
  FreshRead file;
  if (!file.OpenRegular(real, O_RDONLY)) Fail("cannot open", real);
  if (file.Opened().st_size > limit) FailTooLarge(real, std::to_string(file.Opened().st_size), limit);
  std::string all;
  if (!file.ReadToEnd(all, static_cast<size_t>(limit))) Fail("cannot read", real);
  // Grown past the bound since the look at its size.
  if (static_cast<int64_t>(all.size()) > limit) {
    FailTooLarge(real, "more than " + std::to_string(limit), limit);
  }
  return all;
}

}  // namespace kvarn
