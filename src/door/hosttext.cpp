#include "door/hosttext.h"

#include "door/output.h"
#include "door/state.h"
#include "platform/cp437.h"
#include "platform/platform.h"

namespace kvarn {

namespace {

// The glyphs go to the local console after what it holds, so that they land in their place.
void ShowGlyphs(std::string_view controls) {
  if (!Sys().LocalScreenShown()) return;
  FlushLocalOutput();
  Sys().ConsoleWriteGlyphs(controls);
}

// Hands each run of the text without control bytes to showText, each run of control bytes
// to ShowGlyphs.
template <typename ShowText>
void ShowHostText(std::string_view text, ShowText showText) {
  size_t start = 0;
  while (start < text.size()) {
    const bool controls = IsControlByte(static_cast<unsigned char>(text[start]));
    size_t end = start;
    while (end < text.size() && IsControlByte(static_cast<unsigned char>(text[end])) == controls) {
      end++;
    }
    const std::string_view run = text.substr(start, end - start);
    if (controls) {
      ShowGlyphs(run);
    } else {
      showText(run);
    }
    start = end;
  }
}

}  // namespace

void DoorPrintHostText(std::string_view text) {
  CheckCarrier();
  ShowHostText(text, [](std::string_view run) {
    ConsoleWrite(run);
    if (DoorState.LocalMode == 0) SendText(run);
  });
}

void LocalWriteHostText(std::string_view text) {
  ShowHostText(text, [](std::string_view run) { ConsoleWrite(run); });
}

}  // namespace kvarn
