// The PC character set: bytes 128-255 of the module's texts are CP437 and are shown on a
// UTF-8 local terminal as the matching characters. The caller always gets the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvarn {

// The bytes with 128-255 turned into their UTF-8 characters; ASCII is unchanged.
std::string Cp437ToUtf8(std::string_view bytes);
// The same, appended to out: runs of ASCII are copied whole.
void AppendCp437AsUtf8(std::string_view bytes, std::string& out);

// A byte that a terminal takes as a control: 0-31 and 127.
constexpr bool IsControlByte(unsigned char c) { return c < 32 || c == 127; }
// The Unicode code point of the PC's glyph for a control byte (0-31 and 127), as the PC's
// screen showed the byte when it was written to the screen memory; 0 for any other byte.
uint32_t ControlGlyph(unsigned char c);

// Appends the UTF-8 form of a Unicode code point.
void AppendUtf8(std::string& out, uint32_t code);

}  // namespace kvarn
