// Files of the host directory, found without regard to ASCII case. Every name passed in
// is a full path; only its last component is matched case-blind. A file that does not
// exist yet is created with the spelling given. Failures throw RuntimeFailure naming the
// file, which ends the run through ErrorTrap.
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
// tear or interleave. A missing file is created holding the bytes in one atomic step.
void AppendToFile(const std::string& path, std::string_view bytes);

// Replaces the file's contents: a temporary file in the same directory, flushed to disk,
// renamed over the old one. A crash leaves either the old contents or the new, whole.
void ReplaceFile(const std::string& path, std::string_view bytes);

// Reads length bytes at offset; bytes beyond the end of the file read as zero.
std::string ReadRecord(const std::string& path, int64_t offset, size_t length);

// Writes the bytes at offset (a gap reads as zeros). A missing file is created holding
// them in one atomic step.
void WriteRecord(const std::string& path, int64_t offset, std::string_view bytes);

// Deletes the file; throws when it cannot be deleted. Returns false when it was not there.
bool DeleteFile(const std::string& path);

// Creates the file with the given contents in one atomic step, failing (false) when it
// already exists: the contents are written to a private temporary file first and then
// linked to the name, so the file is never seen empty.
bool CreateFileExclusive(const std::string& path, std::string_view contents);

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
};
StartedProgram FindStartedProgram(const std::string& argv0);
std::string StartedProgramPath(const std::string& argv0);

}  // namespace kvarn
