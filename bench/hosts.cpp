/*
 * Builds throwaway host directories under /tmp for benchmark visits and removes them again.
 * MakeHost fills a new directory with player, daily-play, mail and log files and a link to the
 * module; WriteNodeFile then adds the file describing one visit. Both take a player's name from
 * PlayerName, so the node file matches the record of the same index. Setup failures end in Die,
 * while removal ignores errors.
 */
#include "hosts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.h"

namespace bench {

namespace fs = std::filesystem;

const char* SideName(Side side) {
  switch (side) {
    case Side::Local:
      return "local keyboard";
    case Side::TtyLine:
      return "tty line (COM1 pty)";
    case Side::StdioLine:
      return "stdio line (pty)";
    case Side::Front:
      return "duskhost serve";
  }
  return "?";
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) Die("write " + path);
}

static std::string PlayerName(int index) { return "`2Rider`0" + std::to_string(index); }

std::string NotPlayedToday(int count) {
  std::string daily;
  // The explicit length 4 keeps the two trailing zero bytes, which a plain C string would drop.
  for (int i = 0; i < count; i++) daily += std::string("\x8c\x87\0\0", 4);
  return daily;
}

void ResetDailyPlay(const Host& host, int players) {
  // Writes at least 500 records whatever the player count: one player still gives 500 x 4 = 2000
  // bytes.
  WriteFile(host.Dir + "/KVARN.DTE", NotPlayedToday(std::max(players, 500)));
}

// The bench's players, 236-byte PLAYER.DAT records: levels 1 to 12, every other one female.
std::string PlayerRecords(int players) {
  std::string records;
  for (int i = 0; i < players; i++) {
    std::string record(236, '\0');
    const std::string name = PlayerName(i);
    // Byte 0 holds the name's length and the name follows from byte 1; index 0 gives a length of
    // 10. Replacing equally many bytes keeps the record at 236.
    record[0] = static_cast<char>(name.size());
    record.replace(1, name.size(), name);
    record[127] = static_cast<char>(1 + i % 12);
    record[162] = static_cast<char>(i % 2 ? 5 : 0);
    records += record;
  }
  return records;
}

Host MakeHost(const std::string& kvarn, int players, const std::string& settings) {
  char pattern[] = "/tmp/kvarn-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("mkdtemp");
  Host host{pattern};
  WriteFile(host.Dir + "/PLAYER.DAT", PlayerRecords(players));
  ResetDailyPlay(host, players);
  WriteFile(host.Dir + "/MAIL0.DAT", "`0A letter\r\n");
  WriteFile(host.Dir + "/LOGNOW.TXT", "");
  if (!settings.empty()) WriteFile(host.Dir + "/KVARN.INI", settings);
  // The target must be absolute, since a relative one would be resolved from the host directory.
  fs::create_symlink(fs::absolute(kvarn), host.Dir + "/kvarn");
  return host;
}

void AddFiles(const Host& host, int count) {
  char name[64];
  for (int i = 0; i < count; i++) {
    std::snprintf(name, sizeof name, "/P%06d.DAT", i);
    const int fd = ::open((host.Dir + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, "x", 1) != 1) Die("make a file");
    ::close(fd);
  }
}

void RemoveHost(const Host& host) {
  std::error_code ignored;
  // remove_all deletes the kvarn link itself and does not follow it, so the module's binary stays.
  fs::remove_all(host.Dir, ignored);
}

void WriteNodeFile(const Host& host, const std::string& designation, int index, Side side) {
  const char* port = side == Side::Local ? "0" : "1";
  const char* speed = side == Side::Local ? "0" : "38400";
  // Front falls to STDIO here, like StdioLine.
  const char* comm = side == Side::TtyLine ? "INTERNAL" : side == Side::Local ? "LOCAL" : "STDIO";
  std::ostringstream node;
  node << index << "\r\n3\r\nx\r\ny\r\n60\r\n"
       << PlayerName(index) << "\r\nFirst\r\nLast\r\n"
       << port << "\r\n0\r\n"
       << speed << "\r\n"
       << comm << "\r\nz\r\nw\r\n";
  WriteFile(host.Dir + "/INFO." + designation, node.str());
}

}  // namespace bench
