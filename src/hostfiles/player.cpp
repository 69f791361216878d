// Reading the host's PLAYER.DAT: one 236-byte record at a time, under the file's lock, into
// the visit's one record buffer. The module never writes the file.
#include "hostfiles/player.h"

#include <algorithm>

#include "hostfiles/locks.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/programdir.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace kvarn {

namespace {

constexpr size_t kNameOffset = 1;
constexpr size_t kNameWidth = 20;
constexpr size_t kLevelOffset = 127;
constexpr size_t kSexOffset = 162;
constexpr size_t kHorseOffset = 180;

uint8_t ByteAt(const std::string& bytes, size_t offset) {
  return offset < bytes.size() ? static_cast<uint8_t>(bytes[offset]) : 0;
}

int16_t Int16At(const std::string& bytes, size_t offset) {
  return static_cast<int16_t>(ByteAt(bytes, offset) | (ByteAt(bytes, offset + 1) << 8));
}

}  // namespace

PlayerRecord DecodePlayerRecord(const std::string& bytes) {
  PlayerRecord record;
  record.NameLength = ByteAt(bytes, 0);
  record.Name.resize(kNameWidth);
  for (size_t i = 0; i < kNameWidth; i++) record.Name[i] = static_cast<char>(ByteAt(bytes, kNameOffset + i));
  record.Level = Int16At(bytes, kLevelOffset);
  record.Sex = ByteAt(bytes, kSexOffset);
  record.Horse = Int16At(bytes, kHorseOffset);
  return record;
}

std::string PlayerRecordName(const PlayerRecord& record) {
  size_t length = record.NameLength < kNameWidth ? record.NameLength : kNameWidth;
  return record.Name.substr(0, std::min(length, record.Name.size()));
}

void ReadPlayerRecord(int index) {
  if (index < 0) throw RuntimeFailure("bad record number " + std::to_string(index) + " of PLAYER.DAT");
  const std::string file = ProgramDir + "PLAYER.DAT";
  SharedFileLock lock(file);
  // Bytes beyond the end of the file read as zero: a record there is an empty one.
  PlayerBuffer = DecodePlayerRecord(
      ReadRecord(file, static_cast<int64_t>(index) * kPlayerRecordSize, kPlayerRecordSize));
}

void LoadPlayerRecord() {
  ReadPlayerRecord(NodeInfo.PlayerIndex);
  PlayerValues.Level = PlayerBuffer.Level;
  PlayerValues.Sex = PlayerBuffer.Sex;
  PlayerValues.Horse = PlayerBuffer.Horse;
}

std::string ReadPlayerName(int index) {
  ReadPlayerRecord(index);
  return PlayerRecordName(PlayerBuffer);
}

}  // namespace kvarn
