// Reading host files: their size, the whole file, a record at an offset, and whether a
// file opens for reading and writing. Every read is a fresh one (fresh.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/files/common.h"
#include "platform/files/fresh.h"

namespace kvarn {

using namespace files;

int64_t FileSize(const std::string& path) {
  struct stat info;
  if (::stat(ResolvePath(path).c_str(), &info) != 0) return -1;
  return info.st_size;
}

std::string ReadWholeFile(const std::string& path) {
  std::string real = ResolvePath(path);
  FreshRead file;
  if (!file.OpenRegular(real, O_RDONLY)) Fail("cannot open", real);
  std::string all;
  if (!file.ReadToEnd(all)) Fail("cannot read", real);
  return all;
}

std::string ReadRecord(const std::string& path, int64_t offset, size_t length) {
  std::string real = ResolvePath(path);
  FreshRead file;
  if (!file.OpenRegular(real, O_RDONLY)) Fail("cannot open", real);
  std::string record(length, '\0');  // beyond the end of the file the rest stays zero
  if (file.ReadAt(offset, record.data(), length) < 0) Fail("cannot read", real);
  return record;
}

int64_t ReadWriteFileSize(const std::string& path) {
  std::string real = ResolvePath(path);
  FreshRead file;
  if (!file.OpenRegular(real, O_RDWR)) {
    if (errno == ENOENT) return -1;
    Fail("cannot open for reading and writing", real);
  }
  int64_t size = file.Size();
  // Seen empty where the client keeps attributes of its own (a second): looked at once more
  // after they ran out, as another machine may have written the file since.
  if (size == 0 && CacheMayLag(DirectoryOf(real))) {
    PauseSeconds(kAttributeCacheSeconds);
    size = file.Size();
  }
  if (size < 0) Fail("cannot examine", real);
  return size;
}

}  // namespace kvarn
