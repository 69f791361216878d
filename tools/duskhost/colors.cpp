#include "colors.h"

#include <cstring>

namespace duskhost {

std::string AnsiColor(int pcColor) {
  static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // PC colour order to ANSI order
  return std::string("\x1b[0;") + (pcColor >= 8 ? "1;" : "") + "3" +
         std::to_string(kAnsi[pcColor & 7]) + "m";
}

namespace {

// Host data is filled by players: a control byte of it (0-31, 127) never reaches a terminal.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }

}  // namespace

std::string RenderColorCodes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '`') {
      if (!IsControl(text[i])) out += text[i];
      continue;
    }
    if (++i >= text.size()) break;
    char code = text[i];
    int colour = -1;
    if (code >= '1' && code <= '9') colour = code - '0';
    const char* named = std::strchr("0!@#$%", code);
    if (code != '\0' && named != nullptr) colour = 10 + static_cast<int>(named - "0!@#$%");
    if (colour >= 0) out += AnsiColor(colour);
  }
  return out;
}

std::string StripColorCodes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '`') {
      i++;
    } else if (!IsControl(text[i])) {
      out += text[i];
    }
  }
  return out;
}

}  // namespace duskhost
