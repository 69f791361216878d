// The stand-in host's own pieces: the player record layout it shares with the module, the
// mail it applies, the node file and module list it writes and reads.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hostfiles.h"
#include "idle.h"
#include "mail.h"
#include "presence.h"

namespace duskhost {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/duskhost-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << bytes;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

int Little(const std::string& bytes, int offset, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return width == 2 ? static_cast<int16_t>(v) : static_cast<int32_t>(v);
}

TEST(PlayerRecord, ModuleFieldsAtTheirOffsetsAndHostFieldsOnlyInReservedSpans) {
  Player player{"`0Bob", 12, kFemale, -1, 123456, 7890123, 321, "Robert Smith"};
  std::string bytes = EncodePlayer(player);
  ASSERT_EQ(bytes.size(), 236u);
  EXPECT_EQ(bytes[0], 5);
  EXPECT_EQ(bytes.substr(1, 5), "`0Bob");
  EXPECT_EQ(Little(bytes, 127, 2), 12);
  EXPECT_EQ(bytes[162], 5);
  EXPECT_EQ(Little(bytes, 180, 2), -1);
  EXPECT_EQ(Little(bytes, 21, 4), 123456);
  EXPECT_EQ(Little(bytes, 25, 4), 7890123);
  EXPECT_EQ(Little(bytes, 29, 2), 321);

  // With every module field zero, the host's own fields leave the module's bytes zero.
  Player hostOnly{"", 0, 0, 0, -1, -1, -1, std::string(30, 'x')};
  std::string host = EncodePlayer(hostOnly);
  for (int offset : {0, 1, 20, 127, 128, 162, 180, 181}) EXPECT_EQ(host[offset], 0) << offset;

  Player back = DecodePlayer(bytes);
  EXPECT_EQ(back.Name, player.Name);
  EXPECT_EQ(back.RealName, player.RealName);
  EXPECT_EQ(back.Gold, player.Gold);
  EXPECT_EQ(back.Charm, player.Charm);
  EXPECT_EQ(back.Horse, -1);
}

TEST(PlayerRecord, LongNamesAndShortRecords) {
  std::string bytes(236, '\0');
  bytes[0] = 25;  // a length past the 20-byte field reads the whole field
  bytes.replace(1, 20, "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(DecodePlayer(bytes).Name, "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(DecodePlayer("").Level, 0);  // past the end of the file: zeros
  EXPECT_EQ(EncodePlayer({std::string(30, 'n')}).at(0), 20);
}

TEST(Mail, CommandLinesAndTextLines) {
  struct Case {
    const char* Line;
    int64_t Gold, Experience, Charm;
  } cases[] = {
      {"`G48", 48, 0, 0},
      {"`E300", 0, 300, 0},
      {"`}2", 0, 0, 2},
      {"`G-5", -5, 0, 0},
      {"`g7  ", 7, 0, 0},
      {"`G99999999999", 2147483647, 0, 0},
      {"`0Hello", 0, 0, 0},
      {"`Gold", 0, 0, 0},
      {"`G", 0, 0, 0},
      {"`G 12", 0, 0, 0},
      {"You seem to have a nice days pay....", 0, 0, 0},
  };
  for (const Case& c : cases) {
    Mail mail = ParseMail(std::string(c.Line) + "\r\n");
    bool command = c.Gold != 0 || c.Experience != 0 || c.Charm != 0;
    EXPECT_EQ(mail.Commands, command ? 1 : 0) << c.Line;
    EXPECT_EQ(mail.TextLines.size(), command ? 0u : 1u) << c.Line;
    EXPECT_EQ(mail.Gold, c.Gold) << c.Line;
    EXPECT_EQ(mail.Experience, c.Experience) << c.Line;
    EXPECT_EQ(mail.Charm, c.Charm) << c.Line;
  }
}

TEST(Mail, AmountsAddUpAndStayInRange) {
  Mail mail = ParseMail("`G10\r\n`G5\r\n`E-100\r\n`}40000\r\n\x1a`G1000\r\n");
  EXPECT_EQ(mail.Gold, 15);  // nothing after the end-of-file byte counts
  Player player;
  player.Gold = 1;
  player.Experience = 30;
  player.Charm = 5;
  ApplyMail(player, mail);
  EXPECT_EQ(player.Gold, 16);
  EXPECT_EQ(player.Experience, 0);
  EXPECT_EQ(player.Charm, 32767);
}

TEST(Mail, ReadingAppliesTheItemsToTheOwnRecordAndEmptiesTheMail) {
  TempDir dir;
  Player first{"`2First", 1}, second{"`0Second", 3};
  second.Gold = 100;
  second.Experience = 1000;
  dir.Write("player.dat", EncodePlayer(first) + EncodePlayer(second));
  dir.Write("Mail1.dat",
            "You seem to have a nice days pay....\r\n`G48\r\n"
            "You seem to have a little more experience....\r\n`E300\r\n"
            "You seem to have a little more charm....\r\n`}2\r\n");
  std::string shown = ReadMail(dir.Path(), 1);
  EXPECT_NE(shown.find("You seem to have a nice days pay...."), std::string::npos);
  EXPECT_EQ(shown.find("`G48"), std::string::npos);
  Player after = ReadPlayer(dir.Path(), 1);
  EXPECT_EQ(after.Gold, 148);
  EXPECT_EQ(after.Experience, 1300);
  EXPECT_EQ(after.Charm, 2);
  EXPECT_EQ(ReadPlayer(dir.Path(), 0).Gold, 0);  // the other record is untouched
  // The mail is gone, the player file keeps its name and no lock is left behind.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"player.dat"});
  EXPECT_EQ(ReadMail(dir.Path(), 1), "");
}

TEST(HostFiles, FoundWithoutRegardToCaseExactSpellingFirst) {
  TempDir dir;
  dir.Write("LogNow.Txt", "x");
  EXPECT_EQ(HostFile(dir.Path(), "LOGNOW.TXT"), dir.Path() + "/LogNow.Txt");
  dir.Write("LOGNOW.TXT", "y");
  EXPECT_EQ(HostFile(dir.Path(), "LOGNOW.TXT"), dir.Path() + "/LOGNOW.TXT");
  EXPECT_EQ(HostFile(dir.Path(), "MAIL3.DAT"), dir.Path() + "/MAIL3.DAT");
}

TEST(HostFiles, LockIsTheNameWithXAndGoesAwayAfterUse) {
  TempDir dir;
  dir.Write("Player.Dat", "");
  {
    SharedFileLock lock(HostFile(dir.Path(), "PLAYER.DAT"));
    std::ifstream in(dir.Path() + "/Player.DaX", std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(contents, "K\r\n");
  }
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"Player.Dat"});
  // A lock that never frees itself is taken regardless after the wait.
  dir.Write("Player.DaX", "K\r\n");
  { SharedFileLock lock(HostFile(dir.Path(), "PLAYER.DAT"), 50); }
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"Player.Dat"});
}

TEST(NodeFile, FourteenLinesThatTheItemReadersCannotMisread) {
  NodeFile node;
  node.PlayerIndex = 7;
  node.NameCoded = "`0Bob, the `2Brave";
  node.FirstName = "Bo,b";
  node.LastName = "";
  node.PortText = "1";
  node.ConnectSpeed = 38400;
  node.CommType = "TELNET";
  node.Node = 3;
  EXPECT_EQ(EncodeNodeFile(node),
            "7\r\n3\r\n3\r\nDUSKHOST\r\n60\r\n`0Bob, the `2Brave\r\nBo b\r\n-\r\n1\r\n3600\r\n"
            "38400\r\nTELNET\r\n80x25\r\nANSI\r\n");
}

TEST(ModuleList, EntriesCommentsAndCommandLines) {
  TempDir dir;
  std::string program = dir.Path() + "/my kvarn";
  dir.Write("my kvarn", "");
  dir.Write("3rdparty.dat", ";Duskmoor 3rd party data file\r\n\r\n" + program +
                                " *\r\n`0Menu\r\nother -x *\r\n`2Other\r\nno menu line *\r\n"
                                "\x1a junk\r\n");
  std::vector<ModuleEntry> entries = ReadModuleList(dir.Path());
  ASSERT_EQ(entries.size(), 2u);  // a last command line without its menu line is no entry
  EXPECT_EQ(entries[0].MenuLine, "`0Menu");
  EXPECT_EQ(ModuleArguments(entries[0].CommandLine, "3"), (std::vector<std::string>{program, "3"}));
  EXPECT_EQ(ModuleArguments(entries[1].CommandLine, "LOCAL"),
            (std::vector<std::string>{"other", "-x", "LOCAL"}));
  EXPECT_TRUE(ModuleArguments(" *", "1").empty());
}

TEST(ColorCodes, RenderedAsAnsiAndUnknownCodesDropped) {
  EXPECT_EQ(RenderColorCodes("`0A`2b`%c`!d`$e`9f`.g`"),
            "\x1b[0;1;32mA\x1b[0;32mb\x1b[0;1;37mc\x1b[0;1;36md\x1b[0;1;33me\x1b[0;1;34mfg");
  EXPECT_EQ(StripColorCodes("`4Red `0Hugh``"), "Red Hugh");
  // A name's terminal controls are left out, its codes kept.
  EXPECT_EQ(RenderColorCodes("`2Ro\x1b]0;x\x07w\x1b[6n\x7f"), "\x1b[0;32mRo]0;xw[6n");
  EXPECT_EQ(StripColorCodes("`2Ro\x1b[2Jw\x01"), "Ro[2Jw");
}

// Another local user who may read ONLINE.DAT (an older host left it 0644) opens it and holds
// a read lock over all of it: a pick still takes the player, and the file is the host user's
// alone from then on. A link in ONLINE.DAT's place is never followed.
TEST(Presence, NoOtherUserHoldsAPickAndALinkIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another local user";
  TempDir world;
  ASSERT_EQ(::chmod(world.Path().c_str(), 0755), 0);
  const std::string online = world.Path() + "/ONLINE.DAT";
  world.Write("ONLINE.DAT", std::string(16, '\0'));
  ASSERT_EQ(::chmod(online.c_str(), 0644), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t foreign = ::fork();
  if (foreign == 0) {
    ::close(ready[0]);
    const gid_t group = 4243;
    if (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0 ||
        ::setresuid(4243, 4243, 4243) != 0) {
      _exit(1);
    }
    const int fd = ::open(online.c_str(), O_RDONLY);
    struct flock all {};
    all.l_type = F_RDLCK;
    all.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &all) != 0) _exit(2);
    if (::write(ready[1], "r", 1) != 1) _exit(3);
    ::pause();
    _exit(0);
  }
  ::close(ready[1]);
  char taken = 0;
  const bool locked = ::read(ready[0], &taken, 1) == 1;
  ::close(ready[0]);
  if (locked) {
    Presence presence(world.Path());
    int holder = -1;
    EXPECT_TRUE(presence.Claim(2, 1, holder)) << "refused, holder " << holder;
    struct stat info {};
    ASSERT_EQ(::stat(online.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, nullptr, 0);
  ASSERT_TRUE(locked) << "the other user could not take its lock";

  TempDir elsewhere, linked;
  elsewhere.Write("kept", "KEPT");
  ASSERT_EQ(::symlink((elsewhere.Path() + "/kept").c_str(), (linked.Path() + "/ONLINE.DAT").c_str()),
            0);
  Presence presence(linked.Path());
  int holder = -1;
  EXPECT_THROW(presence.Claim(0, 1, holder), std::exception);
  std::ifstream kept(elsewhere.Path() + "/kept");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "KEPT");
}

// Callers come into the menus, type, leave for a module and come back; the ones idle too
// long are found oldest first, each once, and a caller who left is never among them.
TEST(IdleQueue, TheCallersIdleTooLongOldestFirstAndOnlyThose) {
  using namespace std::chrono_literals;
  const IdleQueue::Clock::time_point t0{};
  const auto limit = 10min;
  IdleQueue idle;
  EXPECT_EQ(idle.NextDue(limit), std::nullopt);
  idle.Add(1, t0);
  idle.Add(2, t0 + 1min);
  idle.Add(3, t0 + 2min);
  idle.Add(4, t0 + 3min);
  EXPECT_EQ(idle.NextDue(limit), t0 + 10min);
  idle.Touch(1, t0 + 4min);  // 1 typed: now the newest
  idle.Remove(3);            // 3 went into a module
  idle.Touch(3, t0 + 4min);  // its input there is no menu input
  idle.Add(4, t0 + 5min);    // 4 back at the menus: as if it had typed
  EXPECT_TRUE(idle.Holds(1));
  EXPECT_FALSE(idle.Holds(3));
  EXPECT_EQ(idle.NextDue(limit), t0 + 11min);                               // 2 is the oldest now
  EXPECT_EQ(idle.TakeExpired(t0 + 11min, limit), std::vector<uint64_t>{});  // not over it yet
  EXPECT_EQ(idle.TakeExpired(t0 + 14min + 1s, limit), (std::vector<uint64_t>{2, 1}));
  EXPECT_FALSE(idle.Holds(1));
  EXPECT_EQ(idle.TakeExpired(t0 + 14min + 1s, limit), std::vector<uint64_t>{});  // each once
  EXPECT_EQ(idle.NextDue(limit), t0 + 15min);
  EXPECT_EQ(idle.TakeExpired(t0 + 60min, limit), std::vector<uint64_t>{4});
  EXPECT_EQ(idle.NextDue(limit), std::nullopt);
}

}  // namespace
}  // namespace duskhost
