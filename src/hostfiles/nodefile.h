// The host's node file INFO.<node>: who the player is, the port, the speed, the minutes
// left. Read once per visit; it fills NodeInfo, the port settings of DoorState and starts
// the caller's time limit.
#pragma once

#include <cstdint>
#include <string>

namespace kvarn {

struct NodeInfoRecord {
  int16_t PlayerIndex = 0;      // 0-based record of PLAYER.DAT, KVARN.DTE, MAIL<n>.DAT
  int16_t GraphicsLevel = 0;
  std::string MinutesLeft;
  std::string PlayerNameCoded;  // with the host's back-quote colour codes
  std::string PlayerName;       // the same without them
  std::string FirstName;
  std::string LastName;
  std::string PortText;
  int32_t ConnectSpeed = 0;
  std::string CommType;
};

extern NodeInfoRecord NodeInfo;

// The most a node file can sensibly hold: fourteen short lines, a long name among them, fit
// in 64 KiB. A larger one (a damaged file, one padded with zeros) is not read.
constexpr int64_t kNodeFileLimit = int64_t{64} << 10;

void ResetNodeInfo();

// Reads the node file into NodeInfo and DoorState and starts the time limit; a missing,
// short, malformed or over-long (past kNodeFileLimit) file throws RuntimeFailure naming it.
void ReadNodeFile(const std::string& path);

// The reading alone: the file's items as a record, nothing else changed. Throws as above.
NodeInfoRecord ReadNodeInfo(const std::string& path);
// The time limit in seconds and the port number the record gives; a value out of range
// throws RuntimeFailure.
int32_t SecondsAllowed(const NodeInfoRecord& info);
int16_t ComPortOf(const NodeInfoRecord& info);

// Appends to target the characters of source without its back-quote colour codes.
void StripColorCodes(const std::string& source, std::string& target);

// The number a text starts with after leading blanks; 0 when it starts with none.
double NumericValue(const std::string& text);

}  // namespace kvarn
