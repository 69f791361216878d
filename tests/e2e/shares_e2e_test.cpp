// The host directory shared over the network by two "machines": a loopback file server of
// the test's own and the directory mounted twice through a FUSE client (see
// harness/shares_rig.h). INSTALL from one mount, eight paying visits at once through both,
// and twenty visits meeting a stale lock: what the sysop of a multi-machine board relies on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness/commands.h"
#include "harness/harness.h"
#include "harness/mounts.h"
#include "harness/shares_rig.h"

namespace kvarn::harness {
namespace {

namespace fs = std::filesystem;

constexpr double kStep = 20.0;  // the longest run of story pauses, with room for a busy share
// A stale lock's take-over (about 36 s) and the queue after it.
constexpr double kLockWait = 75.0;
// All of one visit: a test whose visits fail still ends, and takes its servers and mounts
// down, inside ctest's two minutes.
constexpr double kVisitBudget = 95.0;

const std::string kComment = ";Duskmoor 3rd party data file\r\n";
const std::string kMenu = "`0L`2et's `0W`2ander `0T`2he `0F`2orest\r\n";
const std::string kSeparator = "`.                                `2-`0=`2-`0=`2-`0=`2-\r\n";
const std::string kInstallNews =
    "  `0Y`2o!\r\n  `0A`2nyone `0S`2een `0T`2he `0K`2estrovan `0A`2round?\r\n" + kSeparator;
const std::string kInstallBar = "  `%Stable hand:\r\n  `0Any of you seen the kestrovan around?\r\n";
const std::string kPayLine = "You seem to have a nice days pay....\r\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The end of what a run wrote to its terminal (a failure it could not log is told there).
std::string Told(const PtyProgram& run) {
  const std::string& raw = run.Raw();
  return "\n--- its terminal: " + (raw.size() > 600 ? raw.substr(raw.size() - 600) : raw);
}

// The DEBUG.MUL of the runs, for a failure message.
std::string Log(const Share& share) { return ReadFile(share.Exported("DEBUG.MUL")); }

// A share of the kind, or the reason the test cannot run: missing programs skip; a rig that
// is there but fails is a failure.
#define OPEN_SHARE(share, kind)                                                   \
  Share share(kind);                                                              \
  if (!share.Ready() && share.Missing()) GTEST_SKIP() << share.WhyNot();          \
  ASSERT_TRUE(share.Ready()) << share.WhyNot()

// The module in the shared directory: a copy of its own, as a board whose machines share
// one installation has it (a symbolic link to this machine's build would not lead anywhere
// on another machine).
void PutModuleIn(const Share& share) {
  std::error_code ignored;
  fs::remove(share.Exported("kvarn"), ignored);
  fs::copy_file(KVARN_BINARY, share.Exported("kvarn"));
  fs::permissions(share.Exported("kvarn"), fs::perms(0755));
  // Made executable from a client as well: an SMB client takes the execute bit from the
  // file's DOS attributes (archive), which only a change through SMB sets.
  fs::permissions(share.Mount(0, "kvarn"), fs::perms(0755));
}

// A world made by the stand-in host on the server's own disk, installed there, then the
// module's link replaced by a copy. extraPlayers more records follow duskhost's dozen.
void MakeWorld(const Share& share, int extraPlayers) {
  char told[] = "/tmp/kvarn-duskhost-XXXXXX";
  const int fd = ::mkstemp(told);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string command = std::string(DUSKHOST_BINARY) + " new " + share.Exported() +
                              " --kvarn " + KVARN_BINARY + " </dev/null >" + told + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string said = ReadFile(told);
  ::unlink(told);
  ASSERT_EQ(status, 0) << "duskhost new failed: " << said;
  std::string players = ReadFile(share.Exported("PLAYER.DAT"));
  ASSERT_EQ(players.size(), 12u * 236u);
  for (int i = 0; i < extraPlayers; i++) {
    players += PlayerRecordBytes("`%Rider " + std::to_string(12 + i), static_cast<int16_t>(3));
  }
  WriteFile(share.Exported("PLAYER.DAT"), players);
  PutModuleIn(share);
}

// The coded name of player index from PLAYER.DAT (length at offset 0, name from 1).
std::string PlayerName(const Share& share, int index) {
  const std::string record = ReadFile(share.Exported("PLAYER.DAT")).substr(index * 236, 236);
  return record.substr(1, static_cast<unsigned char>(record[0]));
}

// INFO.<node> for a local game of player index (speed 0: the visit plays on its terminal).
void WriteNodeFile(const Share& share, int node, int index) {
  WriteFile(share.Exported("INFO." + std::to_string(node)),
            std::to_string(index) + "\r\n3\r\nx\r\nx\r\n30\r\n" + PlayerName(share, index) +
                "\r\nAda\r\nQuill\r\n0\r\n0\r\n0\r\nINTERNAL\r\nx\r\nx\r\n");
}

// One visit that takes the paying way home, from the client's mount: help the courier,
// deliver, head home. "" when it came back to the host with exit status 0, else what went
// wrong and the screen. A visit of a player whose day another node recorded before this
// one's daily check is sent home unpaid from its first screen: a key ends it.
std::string PayingVisit(const Share& share, int client, int node, InsideWatcher& watcher,
                        double firstWait, bool& waitedOut) {
  PtyProgram run(share.Mount(client, "kvarn"), {std::to_string(node)},
                 {.dir = share.Mount(client)});
  watcher.Watch(run.Pid());
  const TerminalScreen& screen = run.Screen();
  const double deadline = Now() + kVisitBudget;
  for (const double until = Now() + firstWait; Now() < until && !run.Exited() &&
                                               !screen.Contains("Which way, ") &&
                                               !screen.Contains("Press a key, ");) {
    run.Pump(0.05);
  }
  waitedOut = run.Raw().find("Locking regardless...carry on ") != std::string::npos;
  if (screen.Contains("Press a key, ")) {
    run.Type(" ");
    const int status = run.WaitForExit(std::max(0.1, std::min(kStep, deadline - Now())));
    return status == 0 ? ""
                       : "exit status " + std::to_string(status) + " (node " +
                             std::to_string(node) + ")\n" + screen.Text() + Told(run);
  }
  std::string failure;
  auto answer = [&](const std::string& text, const std::string& key, double timeout) {
    if (!failure.empty()) return;
    if (!run.WaitForText(text, std::max(0.1, std::min(timeout, deadline - Now())))) {
      failure = "no \"" + text + "\" (node " + std::to_string(node) + ", client " +
                std::to_string(client) + ")\n" + screen.Text() + Told(run);
      return;
    }
    run.Type(key);
  };
  answer("Which way, ", "h", 0.1);
  answer("Your wish ", "s", kStep);
  answer("<MORE>", " ", kStep);
  answer("deliver...", "", kStep);  // the summary of any count of messages ends so
  answer("<MORE>", " ", kStep);
  answer("Your wish ", "h", kStep);
  answer("How do I collect my gold?", "", kStep);
  answer("<MORE>", " ", kStep);
  waitedOut = run.Raw().find("Locking regardless...carry on ") != std::string::npos;
  if (!failure.empty()) return failure;
  const int status = run.WaitForExit(std::max(0.1, std::min(kStep, deadline - Now())));
  if (status != 0) {
    return "exit status " + std::to_string(status) + " (node " + std::to_string(node) + ")\n" +
           screen.Text() + Told(run);
  }
  return "";
}

// The pay item a visit appends: its text line and its gold line.
const std::regex kOnePayItem("You seem to have a nice days pay\\.\\.\\.\\.\r\n`G[1-9][0-9]*\r\n");

// players * each visits at once: visit v on node v + 1 through client v % 2 plays player
// v / each, so with each 2 every player is started through both machines at once. Then
// every visitor paid exactly once and recorded today, the news in whole entries, no lock
// or temporary file left, and never two processes inside one shared file. waitedOut: how
// many visits waited a lock out ("Locking regardless").
void VisitsAtOnce(Share& share, int players, int each, double firstWait, int& waitedOut) {
  const int count = players * each;
  std::vector<std::string> mailBefore(static_cast<size_t>(players));
  for (int v = 0; v < count; v++) WriteNodeFile(share, v + 1, v / each);
  for (int i = 0; i < players; i++) {
    mailBefore[static_cast<size_t>(i)] = ReadFile(share.Exported("MAIL" + std::to_string(i) + ".DAT"));
  }
  const std::string newsBefore = ReadFile(share.Exported("LOGNOW.TXT"));
  const std::string barBefore = ReadFile(share.Exported("DARKBAR.TXT"));
  const std::string recordsBefore = ReadFile(share.Exported("KVARN.DTE"));
  ASSERT_EQ(recordsBefore.size(), 2000u);

  InsideWatcher watcher({"PLAYER.DAT", "KVARN.DTE", "LOGNOW.TXT"});
  std::vector<std::string> failures(static_cast<size_t>(count));
  std::vector<char> waited(static_cast<size_t>(count), 0);
  std::vector<std::thread> visits;
  for (int v = 0; v < count; v++) {
    visits.emplace_back([&, v] {
      bool out = false;
      failures[static_cast<size_t>(v)] = PayingVisit(share, v % 2, v + 1, watcher, firstWait, out);
      waited[static_cast<size_t>(v)] = out;
    });
  }
  // A client that stops answering (smbnetfs has) leaves visits blocked in the kernel, where
  // no signal reaches them: past every visit's budget the clients are ended, and the test
  // fails instead of hanging.
  std::atomic<int> ended{0};
  std::atomic<bool> aborted{false};
  std::thread watchdog([&] {
    const double deadline = Now() + kVisitBudget + 5;
    while (ended < count && Now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (ended < count) {
      aborted = true;
      share.AbortClients();
    }
  });
  for (auto& visit : visits) {
    visit.join();
    ended++;
  }
  watchdog.join();
  EXPECT_FALSE(aborted) << "visits hung in the file system; its clients were ended";
  waitedOut = static_cast<int>(std::count(waited.begin(), waited.end(), 1));
  // One at a time. The watcher samples: a lock that lets everybody in is seen at once, a
  // moment's overlap only by chance (the count of samples that saw anybody inside is shown).
  EXPECT_LE(watcher.MostInside(), 1) << "visits were inside one shared file together";
  std::printf("%d samples saw a visit inside a shared file\n", watcher.SamplesInside());

  for (int v = 0; v < count; v++) {
    EXPECT_EQ(failures[static_cast<size_t>(v)], "")
        << "player index " << v / each << " through client " << v % 2 << "\n"
        << Log(share);
  }
  for (int i = 0; i < players; i++) {
    SCOPED_TRACE("player index " + std::to_string(i));
    // Paid exactly once: the mail as it was, then one whole pay item.
    const std::string mail = ReadFile(share.Exported("MAIL" + std::to_string(i) + ".DAT"));
    const std::string& before = mailBefore[static_cast<size_t>(i)];
    ASSERT_TRUE(mail.starts_with(before)) << mail;
    EXPECT_TRUE(std::regex_match(mail.substr(before.size()), kOnePayItem)) << mail;
    EXPECT_EQ(ReadFile(share.Exported("KVARN.DTE")).substr(static_cast<size_t>(i) * 4, 4),
              Le32(TodayDayNumber()));
  }
  // The other players' records are as they were.
  const std::string records = ReadFile(share.Exported("KVARN.DTE"));
  ASSERT_EQ(records.size(), recordsBefore.size());
  EXPECT_EQ(records.substr(static_cast<size_t>(players) * 4),
            recordsBefore.substr(static_cast<size_t>(players) * 4));

  // The news: what was there, then whole two-line entries, each of a visitor, once.
  const std::string news = ReadFile(share.Exported("LOGNOW.TXT"));
  ASSERT_TRUE(news.starts_with(newsBefore)) << news;
  std::string added = news.substr(newsBefore.size());
  // Each visit that played tells its deed (paid or not).
  std::vector<int> named(static_cast<size_t>(players), 0);
  const std::regex entry("  (.*) `0(H`2ad|D`2elivered)[^\r\n]* `0T`2oday!\r\n");
  while (!added.empty()) {
    const size_t end = added.find("\r\n");
    ASSERT_NE(end, std::string::npos) << "a news line cut short: " << added;
    const std::string line = added.substr(0, end + 2);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, entry)) << "not a whole news entry: " << line;
    int who = -1;
    for (int i = 0; i < players; i++) {
      if (match[1] == PlayerName(share, i)) who = i;
    }
    ASSERT_GE(who, 0) << line;
    EXPECT_LT(named[static_cast<size_t>(who)], each) << "once too often in the news: " << line;
    named[static_cast<size_t>(who)]++;
    ASSERT_TRUE(added.substr(end + 2).starts_with(kSeparator)) << added;
    added = added.substr(end + 2 + kSeparator.size());
  }
  EXPECT_EQ(ReadFile(share.Exported("DARKBAR.TXT")), barBefore);
  EXPECT_EQ(LeftBehind(share.Exported()), std::vector<std::string>{});
  EXPECT_EQ(Log(share), "");
}

std::string KindName(const ::testing::TestParamInfo<ShareKind>& info) {
  switch (info.param) {
    case ShareKind::Smb:
      return "SmbThroughSmbnetfs";
    case ShareKind::SftpCached:
      return "SftpThroughSshfs";
    case ShareKind::SftpUncached:
      return "SftpThroughSshfsUncached";
    case ShareKind::GlusterOneBrick:
      return "GlusterFsOneBrick";
    case ShareKind::GlusterReplica:
      return "GlusterFsReplica";
  }
  return "Unknown";
}

class SharedHostDirectory : public ::testing::TestWithParam<ShareKind> {};
class SharedHostDirectoryThatHolds : public ::testing::TestWithParam<ShareKind> {};

// INSTALL run on one machine: every file it writes is there, whole, as the other machine
// and the server see it; exit status 0; no lock or temporary file left. (On smbnetfs it
// refuses: SharedHostDirectoryThatCannotHold.)
TEST_P(SharedHostDirectoryThatHolds, InstallFromOneMachine) {
  OPEN_SHARE(share, GetParam());
  const std::string oldNews = "  `%Duskmoor `2- the day's news\r\n" + kSeparator;
  const std::string oldBar = "  `%Barkeep:\r\n  `0What'll it be?\r\n";
  std::string players;
  for (int i = 0; i < 4; i++) players += PlayerRecordBytes("`%Player" + std::to_string(i), 1);
  WriteFile(share.Exported("PLAYER.DAT"), players);
  WriteFile(share.Exported("LOGNOW.TXT"), oldNews);
  WriteFile(share.Exported("DARKBAR.TXT"), oldBar);
  WriteFile(share.Exported("3RDPARTY.DAT"), kComment);
  PutModuleIn(share);
  {
    PtyProgram run(share.Mount(0, "kvarn"), {"INSTALL"}, {.dir = share.Mount(0)});
    ASSERT_TRUE(run.WaitForText("has been installed into the game!", kStep))
        << run.Screen().Text() << Told(run) << Log(share);
    ASSERT_EQ(run.WaitForExit(kStep), 0) << run.Screen().Text() << Told(run);
  }
  std::string days;
  for (int i = 0; i < 500; i++) days += Le32(34700);
  const std::string list = kComment + share.Mount(0, "kvarn") + " *\r\n" + kMenu;
  for (const std::string& dir : {share.Exported(), share.Mount(1)}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(ReadFile(dir + "/3RDPARTY.DAT"), list);
    EXPECT_EQ(ReadFile(dir + "/LOGNOW.TXT"), oldNews + kInstallNews);
    EXPECT_EQ(ReadFile(dir + "/DARKBAR.TXT"), oldBar + kInstallBar);
    EXPECT_TRUE(ReadFile(dir + "/KVARN.DTE") == days) << ReadFile(dir + "/KVARN.DTE").size();
    EXPECT_EQ(ReadFile(dir + "/PLAYER.DAT"), players);
  }
  EXPECT_EQ(Log(share), "");
  EXPECT_EQ(LeftBehind(share.Exported()), std::vector<std::string>{});
}

// --check names the file system and what is known of its locks between machines, then says
// what it saw the file system do here, on names it removes again.
TEST_P(SharedHostDirectory, CheckNamesTheFileSystemAndWhatIsKnownOfIt) {
  OPEN_SHARE(share, GetParam());
  const struct {
    ShareKind kind;
    const char* finding;
    int status;
  } kCases[] = {
      {ShareKind::Smb, "PROBLEM  file system fuse.smbnetfs, smbnetfs on ", 1},
      {ShareKind::SftpCached, "note     file system fuse.sshfs, root@127.0.0.1:", 1},
      {ShareKind::SftpUncached, "ok       file system fuse.sshfs, root@127.0.0.1:", 1},
      {ShareKind::GlusterOneBrick, "ok       file system fuse.glusterfs, ", 1},
      {ShareKind::GlusterReplica, "ok       file system fuse.glusterfs, ", 1},
  };
  const auto* expected = std::find_if(std::begin(kCases), std::end(kCases),
                                      [](const auto& c) { return c.kind == GetParam(); });
  ASSERT_NE(expected, std::end(kCases));
  // PLAYER.DAT and the list are missing: the status is 1 on every set-up.
  const Captured check = RunCaptured(Quoted(KVARN_BINARY) + " --check " + Quoted(share.Mount(0)));
  EXPECT_EQ(check.Status, expected->status) << check.Out;
  EXPECT_NE(check.Out.find(expected->finding), std::string::npos) << check.Out;
  switch (GetParam()) {
    case ShareKind::Smb:
      EXPECT_NE(check.Out.find("cannot hold a lock"), std::string::npos) << check.Out;
      EXPECT_NE(check.Out.find("mount -t cifs"), std::string::npos) << check.Out;
      break;
    case ShareKind::SftpCached:
      EXPECT_NE(check.Out.find("sshfs without -o cache=no: correct but slow"), std::string::npos)
          << check.Out;
      break;
    case ShareKind::SftpUncached:
      EXPECT_NE(check.Out.find("SFTP through sshfs -o cache=no: tried"), std::string::npos)
          << check.Out;
      break;
    default:
      EXPECT_NE(check.Out.find(share.Address() + ":kvarn on " + share.Mount(0) + ": GlusterFS"),
                std::string::npos)
          << check.Out;
  }
  // What this machine saw, and never a word of what another would.
  const bool smb = GetParam() == ShareKind::Smb;
  EXPECT_NE(check.Out.find("ok       on this machine alone, " + share.Mount(0) +
                           "'s file system refuses a second exclusive create of a name"),
            std::string::npos)
      << check.Out;
  EXPECT_EQ(check.Out.find("makes no hard links") != std::string::npos, smb) << check.Out;
  EXPECT_NE(check.Out.find("(what another machine sees cannot be tried from here)"),
            std::string::npos)
      << check.Out;
  // A FUSE client keeps a name removed while the kernel still holds the file open (its close
  // reaches the client after the call returned) as .fuse_hidden..., until that close comes.
  std::vector<std::string> names;
  const double until = Now() + kStep;
  do {
    if (!names.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    names.clear();
    for (const auto& entry : fs::directory_iterator(share.Exported())) {
      names.push_back(entry.path().filename().string());
    }
  } while (!names.empty() && Now() < until);
  EXPECT_EQ(names, std::vector<std::string>{}) << "the trial's names were left\n" << check.Out;
}

// A host directory on smbnetfs: INSTALL writes nothing and says why and what holds; a visit
// there goes on, failing safe, and says why in one line of DEBUG.MUL.
TEST(SharedHostDirectoryThatCannotHold, InstallRefusesAndAVisitSaysWhyOnce) {
  OPEN_SHARE(share, ShareKind::Smb);
  // Installed on the server's own disk; INSTALL again from a machine is refused before it
  // looks at the list.
  MakeWorld(share, 0);
  if (HasFatalFailure()) return;
  std::vector<std::string> before;
  for (const auto& entry : fs::directory_iterator(share.Exported())) {
    before.push_back(entry.path().filename().string() + ":" + ReadFile(entry.path().string()));
  }
  {
    // Its lines reach a pipe too: standard output and standard error kept apart.
    const Captured install = RunCaptured("cd " + Quoted(share.Mount(0)) + " && ./kvarn INSTALL");
    EXPECT_EQ(install.Status, 1) << install.Out << install.Err;
    const std::string why =
        "KESTROVAN is not installed: " + share.Mount(0) + "/ is on a fuse.smbnetfs mount (";
    EXPECT_NE(install.Out.find(why), std::string::npos) << install.Out;
    EXPECT_NE(install.Err.find("kvarn: " + why), std::string::npos) << install.Err;
    for (const char* holds :
         {"smbnetfs cannot hold a lock", "mount -t cifs", "sshfs -o cache=no"}) {
      EXPECT_NE(install.Out.find(holds), std::string::npos) << install.Out;
    }
  }
  std::vector<std::string> after;
  for (const auto& entry : fs::directory_iterator(share.Exported())) {
    after.push_back(entry.path().filename().string() + ":" + ReadFile(entry.path().string()));
  }
  EXPECT_EQ(after, before) << "INSTALL wrote to the host directory";

  // A visit: whatever becomes of its locks, the reason is logged, and once.
  WriteFile(share.Exported("DEBUG.MUL"), "");
  WriteNodeFile(share, 1, 0);
  {
    PtyProgram run(share.Mount(0, "kvarn"), {"1"}, {.dir = share.Mount(0)});
    const double start = Now();
    EXPECT_TRUE(run.WaitForText("Which way, ", kLockWait)) << run.Screen().Text() << Told(run);
    std::printf("the visit's story began after %.1f s\n", Now() - start);
    run.Signal(SIGTERM);
    run.WaitForExit(kStep);
  }
  const std::string log = Log(share);
  size_t lines = 0;
  for (size_t at = log.find("smbnetfs cannot hold a lock"); at != std::string::npos;
       at = log.find("smbnetfs cannot hold a lock", at + 1)) {
    lines++;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find(share.Mount(0) + "/ is on a fuse.smbnetfs mount"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(SetUpsThatHoldTheDirectory, SharedHostDirectoryThatHolds,
                         ::testing::Values(ShareKind::SftpCached, ShareKind::SftpUncached,
                                           ShareKind::GlusterOneBrick, ShareKind::GlusterReplica),
                         KindName);

INSTANTIATE_TEST_SUITE_P(EverySetUp, SharedHostDirectory,
                         ::testing::Values(ShareKind::Smb, ShareKind::SftpCached,
                                           ShareKind::SftpUncached, ShareKind::GlusterOneBrick,
                                           ShareKind::GlusterReplica),
                         KindName);

class SharedHostDirectoryUnderContention : public ::testing::TestWithParam<ShareKind> {};

// Eight players' paying visits at once, half through each machine.
TEST_P(SharedHostDirectoryUnderContention, EightPayingVisitsAtOnceThroughBothMachines) {
  OPEN_SHARE(share, GetParam());
  MakeWorld(share, 0);
  if (HasFatalFailure()) return;
  int waitedOut = -1;
  VisitsAtOnce(share, 8, 1, kStep, waitedOut);
  // Locks are held for moments: nobody waits one out.
  EXPECT_EQ(waitedOut, 0);
}

// A lock left by a killed node (an hour old) meets ten visits through each machine: one of
// them takes it over, the rest queue behind it; all twenty are paid once.
TEST_P(SharedHostDirectoryUnderContention, AStaleLockMeetsTenVisitsThroughEachMachine) {
  OPEN_SHARE(share, GetParam());
  MakeWorld(share, 8);
  if (HasFatalFailure()) return;
  WriteFile(share.Exported("PLAYER.DAX"), "K\r\n");
  const timespec old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, share.Exported("PLAYER.DAX").c_str(), old, 0), 0);
  int waitedOut = -1;
  VisitsAtOnce(share, 20, 1, kLockWait, waitedOut);
  // The stale lock was met and waited out (by every visit that came while it stood).
  EXPECT_GE(waitedOut, 1);
}

class SamePlayerOnBothMachines : public ::testing::TestWithParam<ShareKind> {};

// Three players each started on both machines at once: both visits pass the daily check
// before either records the day, and the day's end, under the lock, must see the record the
// other machine wrote a moment before, or the player is paid twice.
TEST_P(SamePlayerOnBothMachines, OnePlayerStartedThroughBothMachinesAtOnceIsPaidOnce) {
  OPEN_SHARE(share, GetParam());
  MakeWorld(share, 0);
  if (HasFatalFailure()) return;
  int waitedOut = -1;
  VisitsAtOnce(share, 3, 2, kStep, waitedOut);
  EXPECT_EQ(waitedOut, 0);
}

INSTANTIATE_TEST_SUITE_P(SetUpsThatHoldTheDirectory, SamePlayerOnBothMachines,
                         ::testing::Values(ShareKind::SftpUncached, ShareKind::GlusterOneBrick,
                                           ShareKind::GlusterReplica),
                         KindName);

// Not through smbnetfs: its exclusive create is decided per client (the test below), so no
// lock holds between its mounts.
INSTANTIATE_TEST_SUITE_P(SetUpsThatHoldTheDirectory, SharedHostDirectoryUnderContention,
                         ::testing::Values(ShareKind::SftpUncached, ShareKind::GlusterOneBrick,
                                           ShareKind::GlusterReplica),
                         KindName);

// sshfs with its default cache answers for a lock the other machine has deleted from what
// it knew, for up to 20 seconds: visits wait at locks that are free, longer than the story's
// steps allow, and given room for that the stale-lock run takes ctest's two minutes. Not run
// by make test; by hand: screen_tests --gtest_also_run_disabled_tests --gtest_filter='DISABLED_Shares*'
INSTANTIATE_TEST_SUITE_P(DISABLED_SharesWithDefaultCaching, SharedHostDirectoryUnderContention,
                         ::testing::Values(ShareKind::SftpCached), KindName);

// What the lock files rest on, tried on each set-up: 8 processes on each machine create one
// name exclusively at the same moment, 15 rounds. A server that decides the create lets
// exactly one process make the file each round; a client that decides it by itself can tell
// one process on each machine that it made the file, and then no lock protocol holds there.
// Each maker then writes a token of its own into the file and reads it back, as a lock that
// checks its own making would: the rounds in which more than one process still found its
// own token are the ones that check cannot save.
TEST_P(SharedHostDirectory, ExclusiveCreateIsDecidedByTheServerOrTheSetUpCannotHold) {
  OPEN_SHARE(share, GetParam());
  constexpr int kRounds = 15, kPerMachine = 8;
  int roundsWithTwoMakers = 0, roundsWithTwoHolders = 0, roundsWithNoHolder = 0, losers = 0,
      caught = 0;
  std::map<std::string, int> errors;  // what the losers were told, other than EEXIST
  for (int round = 0; round < kRounds; round++) {
    const std::string name = "ROUND" + std::to_string(round) + ".DAX";
    std::vector<std::string> paths, tokens;
    for (int i = 0; i < 2 * kPerMachine; i++) {
      paths.push_back(share.Mount(i % 2, name));
      // Host name, process number and random bits, of differing lengths as real ones are.
      tokens.push_back("machine" + std::to_string(i % 2) + " " + std::to_string(1000 * i + round) +
                       " " + std::to_string(std::rand()) + "\r\n");
    }
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2 * kPerMachine; i++) {
      const char* path = paths[static_cast<size_t>(i)].c_str();
      const std::string& token = tokens[static_cast<size_t>(i)];
      const pid_t child = ::fork();
      if (child == 0) {
        // Only async-signal-safe calls here: wait for the start, try, report by exit status:
        // 0 made it and read its token back, 2 made it but read another's, 1 EEXIST.
        ::close(go[1]);
        char c;
        while (::read(go[0], &c, 1) < 0) {
        }
        int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) _exit(errno == EEXIST ? 1 : 100 + errno % 100);
        const bool written = ::write(fd, token.data(), token.size()) ==
                             static_cast<ssize_t>(token.size());
        ::close(fd);
        char back[128];
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd >= 0 ? ::read(fd, back, sizeof back) : -1;
        if (fd >= 0) ::close(fd);
        const bool own = written && n == static_cast<ssize_t>(token.size()) &&
                         std::memcmp(back, token.data(), token.size()) == 0;
        _exit(own ? 0 : 2);
      }
      children.push_back(child);
    }
    ::close(go[0]);
    ::usleep(100000);  // every process is waiting at its start
    ::close(go[1]);
    int makers = 0, holders = 0;
    for (const pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
      if (code == 0 || code == 2) makers++;
      if (code == 0) holders++;
      if (code == 2) caught++;
      if (code == 1 || code >= 100) losers++;
      if (code >= 100) errors[std::strerror(code - 100)]++;
    }
    EXPECT_GE(makers, 1) << "round " << round << ": nobody made the file";
    if (makers > 1) roundsWithTwoMakers++;
    if (holders > 1) roundsWithTwoHolders++;
    if (holders == 0) roundsWithNoHolder++;
  }
  std::string told;
  for (const auto& [error, count] : errors) told += ", " + std::to_string(count) + " " + error;
  std::printf("%s: %d of %d rounds had more than one process told it made the file; after "
              "reading its token back %d still more than one and %d none (%d makers caught); "
              "of %d losers, not EEXIST: %s\n",
              ShareName(GetParam()).c_str(), roundsWithTwoMakers, kRounds, roundsWithTwoHolders,
              roundsWithNoHolder, caught, losers, told.empty() ? "none" : told.substr(2).c_str());
  if (GetParam() == ShareKind::Smb) {
    // smbnetfs answers the create from what its own client knows: the directory cannot be
    // shared through it, and the contention tests are not run there.
    EXPECT_GT(roundsWithTwoMakers, 0);
  } else {
    EXPECT_EQ(roundsWithTwoMakers, 0);
    EXPECT_EQ(caught, 0);
    EXPECT_EQ(roundsWithNoHolder, 0);
  }
}

// What else the lock files could lean on, and what each set-up gives: an advisory lock held
// on one machine, seen from the other; hard links; renaming a file that is held open; one
// file's inode number through both mounts; the resolution of file times. The lock files
// lean on none of it, as not every set-up gives it.
TEST_P(SharedHostDirectory, WhatEachSetUpOffersBeyondTheExclusiveCreate) {
  OPEN_SHARE(share, GetParam());
  const bool smb = GetParam() == ShareKind::Smb;
  const bool gluster =
      GetParam() == ShareKind::GlusterOneBrick || GetParam() == ShareKind::GlusterReplica;
  auto make = [&](const std::string& name) {
    const int fd = ::open(share.Mount(0, name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << name << ": " << std::strerror(errno);
    EXPECT_EQ(::write(fd, "K\r\n", 3), 3);
    ::close(fd);
  };
  make("FLOCK.DAX");
  make("LINK.DAX");
  make("HELD.DAX");

  // flock: passed on to the server by GlusterFS's client only.
  const int here = ::open(share.Mount(0, "FLOCK.DAX").c_str(), O_RDWR | O_CLOEXEC);
  const int there = ::open(share.Mount(1, "FLOCK.DAX").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(here, 0);
  ASSERT_GE(there, 0);
  ASSERT_EQ(::flock(here, LOCK_EX), 0);
  const int otherLock = ::flock(there, LOCK_EX | LOCK_NB);
  const int otherError = errno;
  if (gluster) {
    EXPECT_NE(otherLock, 0) << "the other machine took the lock held here";
    EXPECT_EQ(otherError, EWOULDBLOCK);
  } else {
    EXPECT_EQ(otherLock, 0) << "the other machine saw the lock";
  }
  ::close(here);
  ::close(there);

  // Hard links: through SFTP's extension; not through smbnetfs.
  const int linked = ::link(share.Mount(0, "LINK.DAX").c_str(), share.Mount(0, "LINK2.DAX").c_str());
  const int linkError = errno;
  if (smb) {
    EXPECT_NE(linked, 0);
    EXPECT_EQ(linkError, EPERM);
  } else {
    EXPECT_EQ(linked, 0) << std::strerror(linkError);
  }

  // Renaming a file that this machine holds open: refused by smbnetfs (EBUSY).
  const int held = ::open(share.Mount(0, "HELD.DAX").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const int renamed =
      ::rename(share.Mount(0, "HELD.DAX").c_str(), share.Mount(0, "MOVED.DAX").c_str());
  const int renameError = errno;
  ::close(held);
  if (smb) {
    EXPECT_NE(renamed, 0);
    EXPECT_EQ(renameError, EBUSY);
  } else {
    EXPECT_EQ(renamed, 0) << std::strerror(renameError);
  }

  // One file, two inode numbers: each client numbers the files it has seen by itself (but
  // GlusterFS's, which numbers them by the volume's own file id).
  struct stat one{}, other{};
  ASSERT_EQ(::stat(share.Mount(0, "FLOCK.DAX").c_str(), &one), 0);
  ASSERT_EQ(::stat(share.Mount(1, "FLOCK.DAX").c_str(), &other), 0);
  EXPECT_NE(one.st_dev, other.st_dev);
  std::printf("%s: FLOCK.DAX is inode %llu through one mount and %llu through the other; "
              "its mtime's nanoseconds %ld\n",
              ShareName(GetParam()).c_str(), static_cast<unsigned long long>(one.st_ino),
              static_cast<unsigned long long>(other.st_ino), one.st_mtim.tv_nsec);
  // SFTP carries file times in whole seconds.
  if (!smb && !gluster) {
    EXPECT_EQ(one.st_mtim.tv_nsec, 0);
  }
  if (gluster) {
    EXPECT_EQ(one.st_ino, other.st_ino);
  }

  // The lock deleted and made anew by the other machine: these clients number their files by
  // path, so here it is the same file as before (device, inode, and on SFTP within the second
  // the same time and size). Only the contents can tell a new lock from the old. GlusterFS
  // numbers a file by the volume's own id of it, yet this machine may go on seeing the old
  // number for a while (the name's entry it keeps): not to be leant on either.
  ASSERT_EQ(::unlink(share.Mount(1, "FLOCK.DAX").c_str()), 0);
  const int again = ::open(share.Mount(1, "FLOCK.DAX").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(again, 0) << std::strerror(errno);
  ::close(again);
  struct stat anew{};
  ASSERT_EQ(::stat(share.Mount(0, "FLOCK.DAX").c_str(), &anew), 0);
  const bool sameIdentity = anew.st_dev == one.st_dev && anew.st_ino == one.st_ino;
  std::printf("%s: a lock made anew by the other machine has %s identity here\n",
              ShareName(GetParam()).c_str(), sameIdentity ? "the old" : "a new");
  if (!gluster) {
    EXPECT_TRUE(sameIdentity);
  }
}

}  // namespace
}  // namespace kvarn::harness
