// Files of the host directory, found without regard to ASCII case. Every name passed in
// is a full path; only its last component is matched case-blind. A file that does not
// exist yet is created with the spelling given. Every file is opened without blocking and
// must be a regular file: a FIFO, a device or a directory in a host file's place is
// refused at once. Failures throw RuntimeFailure naming the file, which ends the run
// through ErrorTrap.
//
// One file a service, in platform/files/: lookup.cpp (the case-blind lookup), read.cpp
// and bounded.cpp (whole and bounded reads), write.cpp (appends, records, the log line),
// replace.cpp, create.cpp (exclusive creation, temporary files), identity.cpp (which file a
// name stands for, taking one away), program.cpp (the started program's path), update.cpp
// (a record read for a later write); common.cpp holds the steps they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvarn {

// The existing entry whose name matches the last component ignoring case (an exact match
// wins), or the path unchanged when there is none.
std::string ResolvePath(const std::string& path);

// Size in bytes of the file, or -1 when it does not exist.
int64_t FileSize(const std::string& path);

// The whole file. Throws when it cannot be opened.
std::string ReadWholeFile(const std::string& path);

// Appends the bytes in one write in append mode, so appends of several processes never
// tear or interleave, and a network share appends at the server's end. Where append mode is
// refused (smbnetfs), the bytes are written at the end a fresh open reports once the
// mount's cached size has run out (about a second), flushed and read back. The append is
// whole or absent: a short or failed write (a full disk) cuts the file back to its length
// before, then throws; the caller holds the file's lock, so nobody else appended meanwhile.
// A missing file is written aside and given its name whole (never seen empty), or not at
// all.
void AppendToFile(const std::string& path, std::string_view bytes);

// Appends one log line without a lock, creating the file directly (no temporary file, so
// it works on a disk with hardly any room left). False when the line could not be written;
// a line cut short by a full disk is taken back again.
bool AppendLogLine(const std::string& path, std::string_view line);

// The line on standard error, the last place a failure can be told. Nothing is written
// when standard error is a socket, or the caller's line itself (lineOnStdio: the line is
// carried on standard input and output, and standard error is the same file).
void WriteStandardError(std::string_view line, bool lineOnStdio);

// Replaces the file's contents: a temporary file beside it, flushed to disk, renamed over
// the old one, under the spelling the directory holds (a case-blind disk would otherwise
// take the caller's spelling). A crash leaves either the old contents or the new, whole. A
// symbolic link stays a link: the file at the end of its chain gets the new contents. The
// new file keeps the old one's owner and group (as far as this user may set them) and
// permission bits. A file with more than one hard link is rewritten in place instead, so
// every name keeps seeing the same file; a failed write there puts the old contents back.
void ReplaceFile(const std::string& path, std::string_view bytes);

// Reads length bytes at offset; bytes beyond the end of the file read as zero.
std::string ReadRecord(const std::string& path, int64_t offset, size_t length);

// The same record of a file that must open for reading and writing (nothing is created),
// in one open: the file's size, or -1 when there is no such file (the record is then all
// zeros). An existing file that does not open so throws.
int64_t ReadRecordForUpdate(const std::string& path, int64_t offset, size_t length,
                            std::string& record);

// Writes the bytes at offset (a gap reads as zeros). A missing file is created holding
// them, written aside and given its name whole.
void WriteRecord(const std::string& path, int64_t offset, std::string_view bytes);

// Deletes the file; throws when it cannot be deleted. Returns false when it was not there.
bool DeleteFile(const std::string& path);

// Creates the file with the given contents, failing (false) when it already exists. Where
// the filesystem allows hard links, the contents are written to a private temporary file
// first and linked to the name, so the file is never seen empty. Where links are refused
// (exFAT, FAT, many SMB shares), the name is taken by an exclusive open, then written and
// flushed: a crash in between can leave it empty, which readers count as missing. A write
// that fails leaves nothing behind. A dangling symbolic link in the name's place is
// written through (the file it points to is created), unless throughLinks is false: then
// any link in the name's place counts as the name taken, as for a lock file. A refusal
// (EPERM) while the name stands there counts as the name taken: sshfs reports a link or
// exclusive create that lost so. Whether a directory refuses links at all is decided only
// by a link between two names of this run's own.
bool CreateFileExclusive(const std::string& path, std::string_view contents,
                         bool throughLinks = true);

// What a file service looks at while it waits for a share (an outage to pass, a client's
// cached attributes to run out), at least four times a second: the door layer's endings (a
// termination request, a hang-up), which end the run by throwing. Nothing until it is set.
void SetFileWaitWatch(void (*watch)());

// 64 random bits as 16 hexadecimal digits (the clock where the kernel gives none).
std::string RandomHex();

// Writes the file from scratch (truncating it).
void OverwriteFile(const std::string& path, std::string_view bytes);

// The size of an existing file that opens for reading and writing, or -1 when there is no
// such file (nothing is created). An existing file that does not open so throws.
int64_t ReadWriteFileSize(const std::string& path);

// The absolute path the program was started by, and how it was found (a line for the sysop):
// argv[0] when it holds a slash, made absolute from the logical current directory (a
// symbolic link stays a link); for a bare name found through PATH, the current directory's
// file of that name (any case) when it is this same program, else the resolved
// /proc/self/exe.
struct StartedProgram {
  std::string Path;
  std::string Reason;
  // Found through PATH while the current directory holds no copy of it: Path's directory
  // is the program's own (/usr/bin, say), which need not be a host directory at all.
  bool OwnDirectoryThroughPath = false;
};
StartedProgram FindStartedProgram(const std::string& argv0);
std::string StartedProgramPath(const std::string& argv0);

// ---- Which file a name stands for, and taking one away (the lock files' ownership) ----
// Between machines a file is known by what it holds: inode numbers differ between two
// mounts of one share, SFTP gives whole-second times, and only GlusterFS's client passes
// flock on.

// What one look at a name (found case-blind) saw: lstat, never an open, so a file deleted
// meanwhile cannot be half seen. A handle the server has forgotten (ESTALE) is looked at
// again by name; one that stays forgotten counts as something there.
struct FileLook {
  enum Kind { Gone, Regular, Other } What = Gone;
  int64_t Size = 0;
  double AgeSeconds = 0;  // since its contents last changed, on this machine's clock
};
FileLook LookAtName(const std::string& path);

// What a file holds, as far as telling one file from another goes: its first bytes (at
// most the bound they were read with) and its length, so a file of any length is known by
// a short read.
struct FileHead {
  std::string Bytes;
  int64_t Size = 0;
  bool operator==(const FileHead&) const = default;
};
// A file that holds exactly these bytes.
FileHead HeadOf(std::string_view bytes);

// The file's head (at most limit bytes, and its length) through a fresh open and read by
// name; false when the name is gone (at the open or at the read). A forgotten handle
// (ESTALE) or a passing refusal (EBUSY, EIO) is tried again by name for a few seconds;
// other failures throw.
bool ReadFileHead(const std::string& path, size_t limit, FileHead& head);

// This machine's name and this process's id, as a lock's token shows them.
std::string MachineName();
long ProcessId();

// What became of a move of a file away from its name.
enum class TakeAway { Taken, Gone, Changed };

// Moves the file away from its name (a rename to a name of this run's own: the file is
// not held open, as SMB refuses to rename an open file) and deletes it, but only if what
// was moved has the expected head (read with the same bound: as long as expected's bytes)
// and length: Taken. Gone when nothing stood at the name;
// Changed when another file stood there, which is put back. Only one process may try at a
// time (the caller's claim). Where this machine's client may lag the server, the name is
// first read again once the client's caches of names have run out (about two seconds,
// watched as every wait of the file services), and another file found then is never moved.
// A passing refusal is retried for a few seconds; any other failure throws.
TakeAway TakeFileAway(const std::string& path, const FileHead& expected);

// Deletes the file only while it has the expected head and length (as TakeFileAway
// compares them); false when the name is gone or holds other bytes. A passing refusal (EBUSY, EIO, ESTALE) is retried for a few
// seconds; any other failure, or one that does not pass, throws.
bool DeleteFileHolding(const std::string& path, const FileHead& expected);

}  // namespace kvarn
