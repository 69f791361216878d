// The host's PLAYER.DAT: 236-byte records, little-endian. The module reads the player's own
// level, sex and horse once, and other players' names during the deliveries; it never
// writes the file.
#pragma once

#include <cstdint>
#include <string>

namespace kvarn {

constexpr int kPlayerRecordSize = 236;

struct PlayerRecord {
  uint8_t NameLength = 0;
  std::string Name;   // the 20 bytes of the name field
  int16_t Level = 0;
  uint8_t Sex = 0;
  int16_t Horse = 0;
};

// Decodes one record's bytes (236 of them).
PlayerRecord DecodePlayerRecord(const std::string& bytes);
// The name as text: the first NameLength characters of Name (at most 20).
std::string PlayerRecordName(const PlayerRecord& record);

// The visit's copies of the player's own values; the story uses only these.
struct PlayerValuesRecord {
  int16_t Level = 0;
  int16_t Sex = 0;
  int16_t Horse = 0;
};
extern PlayerValuesRecord PlayerValues;

// The one record buffer of the visit.
extern PlayerRecord PlayerBuffer;

// Reads record index + 1 of PLAYER.DAT into PlayerBuffer under the file's lock; a record
// beyond the end reads as zeros.
void ReadPlayerRecord(int index);
// Reads the player's own record (NodeInfo.PlayerIndex) and copies level, sex and horse.
void LoadPlayerRecord();
// Reads another player's record and yields the name.
std::string ReadPlayerName(int index);

}  // namespace kvarn
