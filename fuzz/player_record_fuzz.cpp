// Player records from arbitrary bytes: decoding reads only its own fields at their offsets
// (little-endian), bytes past the end count as zeros, and the name is the first NameLength
// characters of the 20-byte field. The same bytes read back from PLAYER.DAT, at any record
// number, give the same record, so a short file reads as zeros beyond its end. Shown with
// its colour codes, the name reaches the caller as its plain text between colour changes,
// its control bytes left out (the sysop's screen shows them as glyphs), and the colour kept
// for the next name is one of the 16.
#include <cstdlib>
#include <string>

#include "door/open.h"
#include "door/output.h"
#include "fuzz_setup.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/player.h"
#include "platform/files.h"
#include "story/story.h"
#include "temp_dir.h"

namespace {

// The text with its ANSI sequences (ESC [ ... final byte) removed.
std::string WithoutAnsi(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) i++;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

bool Same(const kvarn::PlayerRecord& a, const kvarn::PlayerRecord& b) {
  return a.NameLength == b.NameLength && a.Name == b.Name && a.Level == b.Level && a.Sex == b.Sex &&
         a.Horse == b.Horse;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvarn;
  if (size == 0) return 0;
  const int index = data[0] % 4;  // the record number to read back from the file
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string padded = bytes.substr(0, kPlayerRecordSize);
  padded.resize(kPlayerRecordSize, '\0');
  const auto at = [&](size_t offset) { return static_cast<uint8_t>(padded[offset]); };

  const PlayerRecord record = DecodePlayerRecord(bytes);
  if (!Same(record, DecodePlayerRecord(padded))) std::abort();
  if (record.NameLength != at(0) || record.Name != padded.substr(1, 20)) std::abort();
  if (record.Level != static_cast<int16_t>(at(127) | at(128) << 8)) std::abort();
  if (record.Sex != at(162)) std::abort();
  if (record.Horse != static_cast<int16_t>(at(180) | at(181) << 8)) std::abort();
  const std::string name = PlayerRecordName(record);
  if (name.size() != std::min<size_t>(at(0), 20) || name != padded.substr(1, name.size()))
    std::abort();

  // Shown in colour on both sides: the caller gets the plain text without its control
  // bytes, the sysop's screen the plain text with each control byte as its glyph (the fake
  // screen's '?'). No byte of the name is ever a control on either side.
  {
    auto& fake = fuzzing::FreshPlatform();
    DoorState.AnsiMode = 1;
    DoorState.PortSpeed = 38400;
    DoorState.ComPort = 1;
    DoorOpen();
    int16_t color = static_cast<int16_t>(data[0] >> 4);
    PrintCodedName(name, color);
    if (color < 0 || color > 15) std::abort();
    // Output is held until the module waits or ends: compare what both sides were given.
    FlushOutput();
    std::string plain;
    StripColorCodes(name, plain);
    std::string sent, shown;
    for (char c : plain) {
      const bool control = static_cast<unsigned char>(c) < 32 || c == 127;
      if (!control) sent += c;
      shown += control ? '?' : c;
    }
    if (WithoutAnsi(fake.line->sent) != sent || WithoutAnsi(fake.console) != shown) std::abort();
  }

  // The file holds index records of other bytes, then this one (cut short when the bytes
  // are), then whatever followed in the input.
  fuzzing::FreshPlatform();
  const std::string& dir = fuzzing::FuzzDir();
  std::string file(static_cast<size_t>(index) * kPlayerRecordSize, '\xff');
  file += bytes;
  OverwriteFile(dir + "PLAYER.DAT", file);
  ReadPlayerRecord(index);
  if (!Same(PlayerBuffer, record)) std::abort();
  if (FileSize(dir + "PLAYER.DAX") != -1) std::abort();         // the lock is gone again
  if (ReadWholeFile(dir + "PLAYER.DAT") != file) std::abort();  // never written
  return 0;
}
