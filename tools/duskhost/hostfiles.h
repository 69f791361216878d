// The host game's own files as the stand-in host keeps them: the player file with the
// host's fields in the record's reserved spans, the node file it writes before starting a
// module, the module list, and the lock-file convention it shares with the modules.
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

// The file in dir whose name matches ignoring ASCII case (an exact match wins), or
// dir/name with the given spelling when there is none.
std::string HostFile(const std::string& dir, const std::string& name);

// Whole file, or "" when it cannot be read.
std::string ReadFileBytes(const std::string& path);
// Replaces the file through a temporary file and a rename. Throws on failure.
void ReplaceFileBytes(const std::string& path, const std::string& bytes);
// A host text file's lines without their CR LF; a Ctrl-Z ends the file.
std::vector<std::string> TextLines(std::string bytes);

// The lock convention of the modules: the shared file's name with its last character
// replaced by X holds "K\r\n" while the file is in use. A lock that does not free itself
// within waitMs is taken regardless, as the modules do after their own wait.
class SharedFileLock {
 public:
  explicit SharedFileLock(const std::string& sharedPath, int waitMs = 2000);
  ~SharedFileLock();
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;

 private:
  std::string lockPath_;
};

std::vector<Player> ReadPlayers(const std::string& dir);
// Reads one record under the player file's lock; index beyond the end reads as zeros.
Player ReadPlayer(const std::string& dir, int index);
// Writes one record in place under the player file's lock.
void WritePlayer(const std::string& dir, int index, const Player& player);

// The node file a host writes before it starts a module: 14 items, one per line.
struct NodeFile {
  int PlayerIndex = 0;
  int GraphicsLevel = 3;
  int MinutesLeft = 60;
  std::string NameCoded;
  std::string FirstName, LastName;
  std::string PortText = "0";
  int32_t ConnectSpeed = 0;
  std::string CommType = "LOCAL";
  int Node = 0;
};
std::string EncodeNodeFile(const NodeFile& node);
void WriteNodeFile(const std::string& dir, const std::string& designation, const NodeFile& node);

// An entry of 3RDPARTY.DAT: its command line and the menu line under which it is listed.
struct ModuleEntry {
  std::string CommandLine;
  std::string MenuLine;
};
// The two-line entries of the list; comment lines (";") and empty lines are skipped.
std::vector<ModuleEntry> ReadModuleList(const std::string& dir);

// The program and arguments of an entry's command line: the trailing " *" is dropped, the
// node designation appended. No shell sees the line: when the whole rest names a file it is
// the program (paths may hold blanks), otherwise the line is split at blanks.
std::vector<std::string> ModuleArguments(const std::string& commandLine,
                                         const std::string& designation);

// The host's back-quote colour codes as ANSI colours: `1-`9 colours 1-9, `0 10, `! 11,
// `@ 12, `# 13, `$ 14, `% 15; any other code is dropped and changes nothing.
std::string RenderColorCodes(const std::string& text);
// The same text without its codes.
std::string StripColorCodes(const std::string& text);
// The ANSI sequence for a PC text colour 0-15 on black.
std::string AnsiColor(int pcColor);

}  // namespace duskhost
