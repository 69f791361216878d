// Files of the host directory, found without regard to ASCII case. Every name passed in
// is a full path; only its last component is matched case-blind. A file that does not
// exist yet is created with the spelling given. Every file is opened without blocking and
// must be a regular file: a FIFO, a device or a directory in a host file's place is
// refused at once. Failures throw RuntimeFailure naming the file, which ends the run
// through ErrorTrap.
//
// One file a service: files_lookup.cpp (the case-blind lookup), files_read.cpp,
// files_write.cpp (appends, records, the log line), files_replace.cpp, files_create.cpp
// (exclusive creation, temporary files), files_identity.cpp (which file a name stands for,
// taking one away), files_program.cpp (the started program's path).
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
// tear or interleave. The append is whole or absent: a short or failed write (a full disk)
// cuts the file back to its length before, then throws; the caller holds the file's lock,
// so nobody else appended meanwhile. A missing file is created holding the bytes in one
// atomic step, or not at all.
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
// the old one. A crash leaves either the old contents or the new, whole. A symbolic link
// stays a link: the file at the end of its chain gets the new contents. The new file keeps
// the old one's owner and group (as far as this user may set them) and permission bits. A
// file with more than one hard link is rewritten in place instead, so every name keeps
// seeing the same file; a failed write there puts the old contents back.
void ReplaceFile(const std::string& path, std::string_view bytes);

// Reads length bytes at offset; bytes beyond the end of the file read as zero.
std::string ReadRecord(const std::string& path, int64_t offset, size_t length);

// Writes the bytes at offset (a gap reads as zeros). A missing file is created holding
// them in one atomic step.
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
// any link in the name's place counts as the name taken, as for a lock file.
bool CreateFileExclusive(const std::string& path, std::string_view contents,
                         bool throughLinks = true);

// True for an empty file made in the last two seconds in a directory whose file system
// refuses hard links: there a new file is taken by an exclusive open and filled after, so
// its maker may be about to write it. It is not yet a leftover to delete.
bool MayBeBeingFilled(const std::string& path);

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

// A file as such, not its name: device, inode and time of last change of its contents. A
// lock that was deleted and made again is another file, even under a reused inode number.
struct FileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t ModifiedNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file the name (found case-blind) stands for now; false when there is
// none.
bool IdentifyFile(const std::string& path, FileIdentity& identity);

// Takes the file away from its name, but only while the name still stands for that file,
// and only one of several processes trying at once: the others, and any that try later,
// get false. True when this process took it; the name is then free.
bool TakeFileAway(const std::string& path, const FileIdentity& expected);

// Deletes the file only while the name still stands for that file; false when the name is
// gone or stands for another.
bool DeleteFileIfSame(const std::string& path, const FileIdentity& expected);

}  // namespace kvarn
