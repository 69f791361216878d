// Steps shared by the file services of this folder (not for code above it): the failure
// text, the one way a host file is opened, whole writes, links followed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kvarn::files {

// Every host file is opened so: a FIFO without a writer or a terminal without carrier
// cannot hold the open, and a terminal never becomes the controlling one.
constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Throws RuntimeFailure "<what> <path>: <the system's reason>" (from errno).
[[noreturn]] void Fail(const std::string& what, const std::string& path);
[[noreturn]] void FailNotRegular(const std::string& path);

// Writes all of bytes, retrying short writes; false (errno set) on a failure.
bool WriteAll(int fd, std::string_view bytes);
// Writes all of bytes at offset, retrying short writes; false (errno set) on a failure.
bool WriteAllAt(int fd, int64_t offset, std::string_view bytes);
// Reads up to length bytes at offset into data, retrying short reads: the count read (less
// only at the end of the file), or -1 (errno set) on a failure.
ssize_t ReadAllAt(int fd, int64_t offset, char* data, size_t length);
// Reads from where the descriptor stands to the end of the file onto all, stopping once
// all holds more than limit bytes; false (errno set) on a failure.
bool ReadToEnd(int fd, std::string& all, size_t limit = SIZE_MAX);
// Closes the descriptor keeping errno as it was.
void CloseKeepingErrno(int fd);
std::string DirectoryOf(const std::string& path);

// Opens the name without blocking (open(2) flags and mode); -1 (errno set) when it does
// not open. A handle the server has forgotten (ESTALE: the file was replaced on a network
// share since this machine looked) is looked up by name again, a few times.
int OpenByName(const std::string& real, int flags, mode_t mode = 0666);

// Opens the file as OpenByName does and makes sure it is a regular file; -1 (errno set) when
// it does not open. What the check read of the open file is handed back in opened.
int OpenRegular(const std::string& real, int flags, struct stat* opened = nullptr);

// Whether the directory lies on a local disk or in memory (ext4, xfs, btrfs, tmpfs, FAT,
// the kernel's exFAT, zfs, an overlay over them, ...): every change to its files is made through this machine's kernel,
// which sees it (inotify) and caches the file itself. False for a network or FUSE file
// system, which another machine may change unseen, and for one not known here.
bool OnLocalDisk(const std::string& dir);

// Errors of link(2) that mean the file system makes no hard links at all (exFAT, FAT, many
// SMB shares), as against the name being taken or the disk failing.
bool LinksRefusedBy(int error);

// A client caches a file's attributes, its size among them, for about a second (a FUSE
// mount's default; smbnetfs and GlusterFS keep it). A size looked at later than that since
// this mount last looked comes from the server.
constexpr double kAttributeCacheSeconds = 1.1;
// A name another machine has given to a new file can lead to the old one for the kernel's
// entry time and then the client's own record of names and attributes (GlusterFS keeps
// one), a second each.
constexpr double kNameCacheSeconds = 2 * kAttributeCacheSeconds;

// Waits the given seconds on the real clock (short waits of the file services only),
// looking at the file wait watch (SetFileWaitWatch) at least every quarter second.
void PauseSeconds(double seconds);

// The file a chain of symbolic links ends at (the path itself when it is no link). The
// end need not exist: a dangling link gives the name it points to.
std::string FollowLinks(const std::string& path);

// Makes a rename or a new name in the path's directory durable.
void SyncDirectoryOf(const std::string& path);

// The one exclusive creation of a name: fails with EEXIST when anything is there already.
int OpenExclusive(const std::string& path, mode_t mode);

// Creates a file of this process's own beside path, for writing before a rename or link.
// A name taken already (a leftover of a killed run) is passed over for another.
int CreateTemporaryBeside(const std::string& path, mode_t mode, std::string& name);

}  // namespace kvarn::files
