// The host directory's files as the stand-in host uses them: found without regard to case,
// read whole, replaced through a temporary file, taken apart into text lines, and what a
// failure to create or write one says to the sysop.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace duskhost {

// The file in dir whose name matches ignoring ASCII case (an exact match wins), or
// dir/name with the given spelling when there is none.
std::string HostFile(const std::string& dir, const std::string& name);

// Whole file, or "" when it cannot be read.
std::string ReadFileBytes(const std::string& path);
// Replaces the file through a temporary file and a rename. Throws on failure.
void ReplaceFileBytes(const std::string& path, const std::string& bytes);
// A host text file's lines without their CR LF; a Ctrl-Z ends the file.
std::vector<std::string> TextLines(std::string bytes);

// A failure to create, open or write path: what was tried, the system's reason (error, an
// errno value) and, when the reason is a permission, who owns the directory or the file,
// who we are, and the command that mends it.
std::runtime_error FileFailure(const std::string& what, const std::string& path, int error);

}  // namespace duskhost
