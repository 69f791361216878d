// Letters folded to upper case the way DOS compares names and keys: ASCII a-z only, so
// neither the locale (set for the terminal's character set) nor a byte of code page 437
// above 127 changes what matches.
#pragma once

#include <string>

namespace kvarn {

inline char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline std::string AsciiUpper(std::string text) {
  for (char& c : text) c = AsciiUpper(c);
  return text;
}

}  // namespace kvarn
