// Player records from arbitrary bytes: decoding reads only its own fields at their offsets
// (little-endian), bytes past the end count as zeros, and the name is the first NameLength
// characters of the 20-byte field. The same bytes read back from PLAYER.DAT, at any record
// number, give the same record, so a short file reads as zeros beyond its end.
#include <cstdlib>
#include <string>

#include "fuzz_setup.h"
#include "hostfiles/player.h"
#include "platform/files.h"
#include "temp_dir.h"

namespace {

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
