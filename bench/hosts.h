// Host directories of the module's own for the benchmarks' visits: players, daily-play
// records, settings, node files.
#pragma once

#include <string>

namespace bench {

// The line kinds a visit can have.
enum class Side { Local, TtyLine, StdioLine, Front };
const char* SideName(Side side);

// A host directory of the module's own: players 0..players-1, their daily-play records as
// install leaves them, the settings file, a link named kvarn to the module.
struct Host {
  std::string Dir;
};
Host MakeHost(const std::string& kvarn, int players, const std::string& settings = "");
void WriteFile(const std::string& path, const std::string& bytes);
void ResetDailyPlay(const Host& host, int players);
// PLAYER.DAT records of the bench's players 0..players-1, and KVARN.DTE records of count
// players who have not played today.
std::string PlayerRecords(int players);
std::string NotPlayedToday(int count);
void RemoveHost(const Host& host);
// The other players' files of a large board: count files of one byte, names of one case.
void AddFiles(const Host& host, int count);
// The node file INFO.<designation> for a visit of player index on side.
void WriteNodeFile(const Host& host, const std::string& designation, int index, Side side);

}  // namespace bench
