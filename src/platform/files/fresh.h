// A fresh read: a file read as the server holds it now, not as this machine's cache last
// saw it. Every read a decision rests on goes through it (the lock's own line, a record
// read under its lock, a list rewritten under its lock, an append read back).
//
// On a local disk the kernel's cache is the file itself, and the read is the ordinary one.
// On a network share or a FUSE client another machine writes behind this one's cache: a
// GlusterFS client answers an ordinary read from its page cache with the bytes from
// before another machine rewrote them. There the file is opened with O_DIRECT and read in
// whole aligned blocks, which the client must fetch from the server; where O_DIRECT is
// refused (tmpfs, an older FUSE without direct I/O: EINVAL), the cached pages are dropped
// before an ordinary read instead. The size is asked of the server too.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kvarn::files {

class FreshRead {
 public:
  FreshRead() = default;
  ~FreshRead();
  FreshRead(const FreshRead&) = delete;
  FreshRead& operator=(const FreshRead&) = delete;

  // Opens the name as OpenByName does (flags: O_RDONLY or O_RDWR) and looks at the open
  // file; false (errno set, nothing left open) when either fails.
  bool Open(const std::string& real, int flags);
  // As files::OpenRegular does: the file must be regular, else it throws.
  bool OpenRegular(const std::string& real, int flags);

  int Descriptor() const { return fd_; }
  const struct stat& Opened() const { return opened_; }

  // Up to length bytes at offset: the count read (less only at the end of the file), or -1
  // (errno set).
  ssize_t ReadAt(int64_t offset, char* data, size_t length);
  // From offset 0 to the end of the file onto all, stopping once all holds more than
  // limit bytes; false (errno set) on a failure.
  bool ReadToEnd(std::string& all, size_t limit = SIZE_MAX);
  // The file's length as the server holds it; -1 (errno set) on a failure.
  int64_t Size();

 private:
  int fd_ = -1;
  bool direct_ = false;
  struct stat opened_ {};
  std::string dir_;
  void DropDirect();
  bool Opening(const std::string& real, int flags,
               int (*open)(const std::string&, int, struct stat*));
};

// Whether a directory's file system can hold bytes this machine's cache has not seen (a
// network share, a FUSE client): decided once a directory, from its file system's type.
bool CacheMayLag(const std::string& dir);

}  // namespace kvarn::files
