/*
 * Converts between Player and the fixed-size record, and reads or writes records of the player
 * file under its lock. Encoding and decoding go through the small byte helpers, which work at
 * given offsets and do no bounds checks, so they need a full-size record. Each public file
 * function takes the lock for itself and drops it on return; a read followed by a write is
 * therefore two separate lock periods.
 */
#include "players.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "files.h"
#include "locks.h"

namespace duskhost {

namespace {

void Put16(std::string& bytes, int offset, int16_t value) {
  // Shifting the unsigned form gives the same bytes for negative values: -2 is stored as fe ff.
  auto v = static_cast<uint16_t>(value);
  bytes[offset] = static_cast<char>(v & 0xff);
  bytes[offset + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& bytes, int offset, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; i++) bytes[offset + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t Get(const std::string& bytes, int offset, int width) {
  uint32_t v = 0;
  // Runs from the highest byte down. The unsigned char cast stops a byte of 0x80 or more from
  // spreading its sign over the others: 2c 01 gives 300.
  for (int i = width - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

// Cuts the text to width bytes and leaves the rest of the field as it was, so the record must
// start out zeroed. The widths used, 20 and 30, fit the single length byte.
void PutText(std::string& bytes, int lengthOffset, int offset, int width, const std::string& text) {
  std::string field = text.substr(0, static_cast<size_t>(width));
  bytes[lengthOffset] = static_cast<char>(field.size());
  bytes.replace(static_cast<size_t>(offset), field.size(), field);
}

std::string GetText(const std::string& bytes, int lengthOffset, int offset, int width) {
  int length = static_cast<unsigned char>(bytes[lengthOffset]);
  // A damaged length byte, say 200 for a 20-byte name, must not pull in the fields behind it.
  if (length > width) length = width;
  return bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
}

std::string PlayerFile(const std::string& dir) { return HostFile(dir, "PLAYER.DAT"); }

}  // namespace

std::string EncodePlayer(const Player& player) {
  // Bytes outside the fields set below come out as zero.
  std::string bytes(kRecordSize, '\0');
  PutText(bytes, 0, kNameOffset, kNameWidth, player.Name);
  Put16(bytes, kLevelOffset, player.Level);
  bytes[kSexOffset] = static_cast<char>(player.Sex);
  Put16(bytes, kHorseOffset, player.Horse);
  Put32(bytes, kGoldOffset, player.Gold);
  Put32(bytes, kExperienceOffset, player.Experience);
  Put16(bytes, kCharmOffset, player.Charm);
  PutText(bytes, kRealNameLengthOffset, kRealNameOffset, kRealNameWidth, player.RealName);
  return bytes;
}

Player DecodePlayer(const std::string& source) {
  std::string bytes = source;
  // Padding makes every offset below valid even for an empty string.
  bytes.resize(kRecordSize, '\0');
  Player player;
  player.Name = GetText(bytes, 0, kNameOffset, kNameWidth);
  player.Level = static_cast<int16_t>(Get(bytes, kLevelOffset, 2));
  player.Sex = static_cast<uint8_t>(bytes[kSexOffset]);
  player.Horse = static_cast<int16_t>(Get(bytes, kHorseOffset, 2));
  player.Gold = static_cast<int32_t>(Get(bytes, kGoldOffset, 4));
  player.Experience = static_cast<int32_t>(Get(bytes, kExperienceOffset, 4));
  player.Charm = static_cast<int16_t>(Get(bytes, kCharmOffset, 2));
  player.RealName = GetText(bytes, kRealNameLengthOffset, kRealNameOffset, kRealNameWidth);
  return player;
}

std::vector<Player> ReadPlayers(const std::string& dir) {
  std::string path = PlayerFile(dir);
  std::string bytes;
  {
    SharedFileLock lock(path);
    bytes = ReadFileBytes(path);
  }
  std::vector<Player> players;
  // An incomplete record at the end of the file is not counted as a player.
  for (size_t at = 0; at + kRecordSize <= bytes.size(); at += kRecordSize) {
    players.push_back(DecodePlayer(bytes.substr(at, kRecordSize)));
  }
  return players;
}

Player ReadPlayer(const std::string& dir, int index) {
  std::string path = PlayerFile(dir);
  SharedFileLock lock(path);
  std::string bytes = ReadFileBytes(path);
  size_t at = static_cast<size_t>(index) * kRecordSize;
  // Beyond the end the result is a decoded zero record, so Level is 0 and not the struct's default
  // of 1.
  return DecodePlayer(at < bytes.size() ? bytes.substr(at, kRecordSize) : std::string());
}

void WritePlayer(const std::string& dir, int index, const Player& player) {
  std::string path = PlayerFile(dir);
  SharedFileLock lock(path);
  // There is no O_TRUNC, because the other players' records must survive.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw FileFailure("cannot open", path, errno);
  std::string bytes = EncodePlayer(player);
  ssize_t written =
      ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(index) * kRecordSize);
  // Taken before close can change errno. A short write sets no errno, so it is reported as a full
  // disk.
  const int error = written < 0 ? errno : ENOSPC;
  ::close(fd);
  if (written != kRecordSize) throw FileFailure("cannot write", path, error);
}

}  // namespace duskhost
