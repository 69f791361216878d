// The host's player file, PLAYER.DAT, with the host's own fields in the record's reserved
// spans.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace duskhost {

// PLAYER.DAT: 236-byte little-endian records, record n + 1 for player index n. The module
// reads NameLength (0), Name (1-20), Level (127), Sex (162) and Horse (180). The host keeps
// its own fields only in the reserved spans, never at those offsets:
//   21  int32  Gold
//   25  int32  Experience
//   29  int16  Charm
//   31  uint8  length of the caller's real name
//   32  30 bytes the caller's real name ("First Last"), used for the node file
constexpr int kRecordSize = 236;
constexpr int kNameOffset = 1, kNameWidth = 20;
constexpr int kLevelOffset = 127, kSexOffset = 162, kHorseOffset = 180;
constexpr int kGoldOffset = 21, kExperienceOffset = 25, kCharmOffset = 29;
constexpr int kRealNameLengthOffset = 31, kRealNameOffset = 32, kRealNameWidth = 30;
constexpr int kFemale = 5;  // the Sex value the module reads as a woman

struct Player {
  std::string Name;  // game name with back-quote colour codes, at most 20 bytes
  int16_t Level = 1;
  uint8_t Sex = 0;
  int16_t Horse = 0;
  int32_t Gold = 0;
  int32_t Experience = 0;
  int16_t Charm = 0;
  std::string RealName;  // at most 30 bytes
};

std::string EncodePlayer(const Player& player);
// Decodes a record; missing bytes (a short string) read as zero.
Player DecodePlayer(const std::string& bytes);

std::vector<Player> ReadPlayers(const std::string& dir);
// Reads one record under the player file's lock; index beyond the end reads as zeros.
Player ReadPlayer(const std::string& dir, int index);
// Writes one record in place under the player file's lock.
void WritePlayer(const std::string& dir, int index, const Player& player);

}  // namespace duskhost
