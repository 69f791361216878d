// Reading a whole host file that has a sensible size: the module list and the settings file
// are read whole, and one far larger than such a file can be is refused, not loaded.
#pragma once

#include <cstdint>
#include <string>

namespace kvarn {

// The whole file (found without regard to case) when it holds at most limit bytes. A larger
// one is not read: throws RuntimeFailure naming the file, its size and the limit. Throws as
// ReadWholeFile does when it cannot be opened or read.
std::string ReadWholeFileBounded(const std::string& path, int64_t limit);

}  // namespace kvarn
