// The host's back-quote colour codes.
#pragma once

#include <string>

namespace duskhost {

// The host's back-quote colour codes as ANSI colours: `1-`9 colours 1-9, `0 10, `! 11,
// `@ 12, `# 13, `$ 14, `% 15; any other code is dropped and changes nothing. Control bytes
// (0-31, 127) are left out: host data never acts on a terminal.
std::string RenderColorCodes(const std::string& text);
// The same text without its codes (and without control bytes).
std::string StripColorCodes(const std::string& text);
// The ANSI sequence for a PC text colour 0-15 on black.
std::string AnsiColor(int pcColor);

}  // namespace duskhost
