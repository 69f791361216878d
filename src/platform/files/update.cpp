// A record read from a file that is to be written later in the same visit: one open, for
// reading and writing, tells both that the file can be written and what the record holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/files/common.h"
#include "platform/files/fresh.h"

namespace kvarn {

using namespace files;

int64_t ReadRecordForUpdate(const std::string& path, int64_t offset, size_t length,
                            std::string& record) {
  record.assign(length, '\0');
  const std::string real = ResolvePath(path);
  FreshRead file;
  if (!file.OpenRegular(real, O_RDWR)) {
    if (errno == ENOENT) return -1;
    Fail("cannot open for reading and writing", real);
  }
  const ssize_t got = file.ReadAt(offset, record.data(), length);  // beyond the end: left zero
  if (got < 0) Fail("cannot read", real);
  // A whole record read shows the file reaches past it; only a shorter one asks the size.
  if (static_cast<size_t>(got) == length) return std::max(file.Opened().st_size, offset + got);
  const int64_t size = file.Size();
  if (size < 0) Fail("cannot examine", real);
  return size;
}

}  // namespace kvarn
