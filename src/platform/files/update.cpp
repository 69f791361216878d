// A record read from a file that is to be written later in the same visit: one open, for
// reading and writing, tells both that the file can be written and what the record holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/files/common.h"

namespace kvarn {

using namespace files;

int64_t ReadRecordForUpdate(const std::string& path, int64_t offset, size_t length,
                            std::string& record) {
  record.assign(length, '\0');
  const std::string real = ResolvePath(path);
  struct stat info;
  const int fd = OpenRegular(real, O_RDWR, &info);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    Fail("cannot open for reading and writing", real);
  }
  if (ReadAllAt(fd, offset, record.data(), length) < 0) {  // beyond the end: left zero
    CloseKeepingErrno(fd);
    Fail("cannot read", real);
  }
  ::close(fd);
  return info.st_size;
}

}  // namespace kvarn
