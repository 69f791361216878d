// Reading host files: their size, the whole file, a record at an offset, and whether a
// file opens for reading and writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/files/common.h"

namespace kvarn {

using namespace files;

int64_t FileSize(const std::string& path) {
  struct stat info;
  if (::stat(ResolvePath(path).c_str(), &info) != 0) return -1;
  return info.st_size;
}

std::string ReadWholeFile(const std::string& path) {
  std::string real = ResolvePath(path);
  int fd = OpenRegular(real, O_RDONLY);
  if (fd < 0) Fail("cannot open", real);
  std::string all;
  if (!ReadToEnd(fd, all)) {
    CloseKeepingErrno(fd);
    Fail("cannot read", real);
  }
  ::close(fd);
  return all;
}

std::string ReadRecord(const std::string& path, int64_t offset, size_t length) {
  std::string real = ResolvePath(path);
  int fd = OpenRegular(real, O_RDONLY);
  if (fd < 0) Fail("cannot open", real);
  std::string record(length, '\0');  // beyond the end of the file the rest stays zero
  if (ReadAllAt(fd, offset, record.data(), length) < 0) {
    CloseKeepingErrno(fd);
    Fail("cannot read", real);
  }
  ::close(fd);
  return record;
}

int64_t ReadWriteFileSize(const std::string& path) {
  std::string real = ResolvePath(path);
  struct stat info;
  int fd = OpenRegular(real, O_RDWR, &info);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    Fail("cannot open for reading and writing", real);
  }
  ::close(fd);
  return info.st_size;
}

}  // namespace kvarn
