/*
 * Converts between the bytes of the host's files and the structs the program works with:
 * fixed-size player records, a node file of fourteen lines and a module list read in pairs of
 * lines. The player functions find the path, hold a SharedFileLock while they touch the file, and
 * leave the layout to EncodePlayer and DecodePlayer, which work on strings in memory. The node
 * file takes no lock and is swapped in by a rename. The colour functions at the end are pure text
 * conversions.
 */
#include "hostfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace duskhost {

namespace {

// Stores the low byte first. Going through the unsigned type keeps the bit pattern of negative
// values: -2 becomes FE FF.
void Put16(std::string& bytes, int offset, int16_t value) {
  auto v = static_cast<uint16_t>(value);
  bytes[offset] = static_cast<char>(v & 0xff);
  bytes[offset + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& bytes, int offset, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; i++) bytes[offset + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Reads from the highest byte down, so 34 12 gives 0x1234. The unsigned char cast keeps a byte of
// 0x80 or more from spreading its sign over the rest.
uint32_t Get(const std::string& bytes, int offset, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

// Writes a length byte and the text, cut to width. Replacing as many bytes as are put in keeps the
// record's size and thus each later offset; the rest of the field keeps its zeros.
void PutText(std::string& bytes, int lengthOffset, int offset, int width, const std::string& text) {
  std::string field = text.substr(0, static_cast<size_t>(width));
  bytes[lengthOffset] = static_cast<char>(field.size());
  bytes.replace(static_cast<size_t>(offset), field.size(), field);
}

std::string GetText(const std::string& bytes, int lengthOffset, int offset, int width) {
  int length = static_cast<unsigned char>(bytes[lengthOffset]);
  // A stored length above the field's width would take in bytes of the next field, so it is
  // capped.
  if (length > width) length = width;
  return bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// A text item of the node file ends at a comma and a line at CR/LF: keep both out.
std::string NodeText(std::string text) {
  for (char& c : text) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') c = ' ';
  }
  // An empty item becomes "-", so its line is never blank. Characters are swapped one for one:
  // "Smith, J" keeps its length and has two spaces.
  return text.empty() ? "-" : text;
}

std::string PlayerFile(const std::string& dir) { return HostFile(dir, "PLAYER.DAT"); }

}  // namespace

std::string EncodePlayer(const Player& player) {
  // Starts as a full record of zeros, so bytes that no field covers are written as zeros.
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
  // A short or empty source is padded with zeros, so every offset below exists and an empty one
  // decodes to zeros and empty texts.
  bytes.resize(kRecordSize, '\0');
  Player player;
  player.Name = GetText(bytes, 0, kNameOffset, kNameWidth);
  // Get returns an unsigned value; narrowing to the signed type brings negatives back, so 0xFFFE
  // reads as -2.
  player.Level = static_cast<int16_t>(Get(bytes, kLevelOffset, 2));
  player.Sex = static_cast<uint8_t>(bytes[kSexOffset]);
  player.Horse = static_cast<int16_t>(Get(bytes, kHorseOffset, 2));
  player.Gold = static_cast<int32_t>(Get(bytes, kGoldOffset, 4));
  player.Experience = static_cast<int32_t>(Get(bytes, kExperienceOffset, 4));
  player.Charm = static_cast<int16_t>(Get(bytes, kCharmOffset, 2));
  player.RealName = GetText(bytes, kRealNameLengthOffset, kRealNameOffset, kRealNameWidth);
  return player;
}

std::string HostFile(const std::string& dir, const std::string& name) {
  std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  std::string found;
  if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      std::string candidate = entry->d_name;
      if (candidate == name) {
        found = candidate;
        break;
      }
      // Kept only until an exact match turns up, which ends the scan.
      if (found.empty() && SameIgnoringCase(candidate, name)) found = candidate;
    }
    ::closedir(d);
  }
  return base + (found.empty() ? name : found);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void ReplaceFileBytes(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Small writes may sit in the stream's buffer, so the flush makes a full disk show here,
    // before the rename touches the real file.
    if (!out.flush()) throw std::runtime_error("cannot write " + temp);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot replace " + path + ": " + std::strerror(errno));
  }
}

SharedFileLock::SharedFileLock(const std::string& sharedPath, int waitMs) {
  size_t slash = sharedPath.rfind('/');
  std::string dir = slash == std::string::npos ? "." : sharedPath.substr(0, slash);
  std::string name = slash == std::string::npos ? sharedPath : sharedPath.substr(slash + 1);
  // The last character of the file's name gives way to X: PLAYER.DAT is locked by PLAYER.DAX.
  // HostFile finds a lock that another program made in a different case.
  lockPath_ = HostFile(dir, name.substr(0, name.size() - 1) + "X");
  // Present means present with at least one byte; an empty lock counts as none.
  auto present = [&] {
    struct stat info {};
    return ::stat(lockPath_.c_str(), &info) == 0 && info.st_size > 0;
  };
  // Polls every 20 ms and gives up waiting after waitMs. The lock file is then overwritten even if
  // it is still there, so one left behind delays callers but does not stop them.
  for (int waited = 0; present() && waited < waitMs; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int fd = ::open(lockPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create lock " + lockPath_);
  // The content gives the file a size above zero, without which present would not count it.
  ssize_t written = ::write(fd, "K\r\n", 3);
  ::close(fd);
  if (written != 3) throw std::runtime_error("cannot write lock " + lockPath_);
}

SharedFileLock::~SharedFileLock() { ::unlink(lockPath_.c_str()); }

std::vector<Player> ReadPlayers(const std::string& dir) {
  std::string path = PlayerFile(dir);
  std::string bytes;
  {
    // The block ends the lock right after the read, so decoding does not keep others waiting.
    SharedFileLock lock(path);
    bytes = ReadFileBytes(path);
  }
  std::vector<Player> players;
  // Only whole records count: a file of two and a half records gives two players.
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
  // An index past the end gives a blank player instead of an error, and a record cut short at the
  // end is padded by DecodePlayer.
  return DecodePlayer(at < bytes.size() ? bytes.substr(at, kRecordSize) : std::string());
}

void WritePlayer(const std::string& dir, int index, const Player& player) {
  std::string path = PlayerFile(dir);
  SharedFileLock lock(path);
  // Opened without O_TRUNC, because the other players' records must stay. Writing past the end
  // makes the file grow, and any gap reads as zeros.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::string bytes = EncodePlayer(player);
  ssize_t written =
      ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(index) * kRecordSize);
  ::close(fd);
  // A partial write counts as a failure too.
  if (written != kRecordSize) throw std::runtime_error("cannot write " + path);
}

std::string EncodeNodeFile(const NodeFile& node) {
  // Items 3, 4, 10, 13 and 14 are the host's own: node number, host name, seconds left,
  // the caller's screen size and an emulation name; a module needs only that they are there.
  const std::string items[14] = {std::to_string(node.PlayerIndex),
                                 std::to_string(node.GraphicsLevel),
                                 std::to_string(node.Node),
                                 "DUSKHOST",
                                 std::to_string(node.MinutesLeft),
                                 node.NameCoded,
                                 NodeText(node.FirstName),
                                 NodeText(node.LastName),
                                 NodeText(node.PortText),
                                 std::to_string(node.MinutesLeft * 60),
                                 std::to_string(node.ConnectSpeed),
                                 NodeText(node.CommType),
                                 "80x25",
                                 node.GraphicsLevel > 1 ? "ANSI" : "ASCII"};
  std::string text;
  for (const std::string& item : items) {
    std::string line = item;
    // NameCoded does not pass through NodeText, so its commas and quotes survive. Line ends are
    // replaced here for every item, which keeps the file at fourteen lines.
    for (char& c : line) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    text += line + "\r\n";
  }
  return text;
}

void WriteNodeFile(const std::string& dir, const std::string& designation, const NodeFile& node) {
  // A node file already there in another case is replaced under its own spelling, so no second one
  // appears beside it.
  ReplaceFileBytes(HostFile(dir, "INFO." + designation), EncodeNodeFile(node));
}

std::vector<std::string> TextLines(std::string bytes) {
  size_t eof = bytes.find('\x1a');
  if (eof != std::string::npos) bytes.resize(eof);
  std::vector<std::string> lines;
  std::istringstream in(bytes);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<ModuleEntry> ReadModuleList(const std::string& dir) {
  std::vector<std::string> lines;
  // Comments and blank lines go before the pairing, so one placed between the two lines of an
  // entry does not shift the entries after it.
  for (std::string& line : TextLines(ReadFileBytes(HostFile(dir, "3RDPARTY.DAT")))) {
    if (!line.empty() && line[0] != ';') lines.push_back(std::move(line));
  }
  std::vector<ModuleEntry> entries;
  // A last line without a partner is left out.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) entries.push_back({lines[i], lines[i + 1]});
  return entries;
}

std::vector<std::string> ModuleArguments(const std::string& commandLine,
                                         const std::string& designation) {
  std::string line = commandLine;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  // The trailing blanks went first so that a star followed by spaces is still found. With
  // designation "3", "./game -x *" becomes "./game", "-x", "3".
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, " *") == 0) line.resize(line.size() - 2);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::vector<std::string> args;
  struct stat info {};
  // The whole line is tried as a file first, so a path with spaces stays one argument. Otherwise
  // it is split at white space, and quotes have no special meaning.
  if (::stat(line.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    args.push_back(line);
  } else {
    std::istringstream words(line);
    for (std::string word; words >> word;) args.push_back(word);
  }
  // The designation is added whether or not the line had a star. A blank line gives an empty list.
  if (!args.empty()) args.push_back(designation);
  return args;
}

std::string AnsiColor(int pcColor) {
  static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // PC colour order to ANSI order
  // The leading 0 clears a bold left by an earlier colour. Colour 12 is bright (8 or more) and 12
  // & 7 is 4, which maps to 1, so the result is ESC[0;1;31m.
  return std::string("\x1b[0;") + (pcColor >= 8 ? "1;" : "") + "3" +
         std::to_string(kAnsi[pcColor & 7]) + "m";
}

std::string RenderColorCodes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '`') {
      out += text[i];
      continue;
    }
    // A backtick at the very end has no code after it and is dropped.
    if (++i >= text.size()) break;
    char code = text[i];
    int colour = -1;
    if (code >= '1' && code <= '9') colour = code - '0';
    const char* named = std::strchr("0!@#$%", code);
    // strchr also finds the terminating zero, hence the check on code. The position counts up from
    // 10: '0' gives 10, '@' gives 12 and '%' gives 15. A code that is in neither set leaves colour
    // at -1, and both characters vanish.
    if (code != '\0' && named != nullptr) colour = 10 + static_cast<int>(named - "0!@#$%");
    if (colour >= 0) out += AnsiColor(colour);
  }
  return out;
}

std::string StripColorCodes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '`') {
      // Skips the code character whatever it is, just as RenderColorCodes consumes it, so what
      // remains is the visible text.
      i++;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace duskhost
