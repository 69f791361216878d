// The real program killed with SIGKILL at random moments of its runs. After every kill each
// host file is whole: the module list is the old bytes or the new ones, the news and bar
// files hold whole appends of CR LF lines, KVARN.DTE whole records, a lock file left behind
// is the 3-byte "K" line (whose wait is a bounded one, shown on the fake clock by the lock
// tests). Once the stale locks are cleared, the same command run again finishes the job.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

namespace fs = std::filesystem;

const std::string kComment = ";Duskmoor 3rd party data file\r\n";
const std::string kMenu = "`0L`2et's `0W`2ander `0T`2he `0F`2orest\r\n";
const std::string kInstallNews =
    "  `0Y`2o!\r\n  `0A`2nyone `0S`2een `0T`2he `0K`2estrovan `0A`2round?\r\n`." +
    std::string(32, ' ') + "`2-`0=`2-`0=`2-`0=`2-\r\n";
const std::string kInstallBar = "  `%Stable hand:\r\n  `0Any of you seen the kestrovan around?\r\n";
const std::string kLockLine = "K\r\n";
// What a lock left by a killed run holds: "K", the machine, the process id, 64 random bits.
bool IsModuleLockLine(const std::string& bytes) {
  static const std::regex line("K [!-~]+ [0-9]+ [0-9a-f]{16}\r\n");
  return std::regex_match(bytes, line);
}
std::string kSeparatorForNews() {
  return "`." + std::string(32, ' ') + "`2-`0=`2-`0=`2-`0=`2-\r\n";
}

std::string Records(int count, uint32_t day) {
  std::string bytes;
  for (int i = 0; i < count; i++) {
    for (int b = 0; b < 4; b++) bytes += static_cast<char>((day >> (8 * b)) & 0xff);
  }
  return bytes;
}

// Other modules' lines enough for the list's rewrite to take a measurable time.
std::string OtherModules(int count) {
  std::string lines;
  for (int i = 0; i < count; i++) lines += "/bbs/module" + std::to_string(i) + " *\r\n`0Module\r\n";
  return lines;
}

// A host directory's files by name (lock files, temporary files and the program link
// included); a missing file is absent from the map.
using Files = std::map<std::string, std::string>;

Files Snapshot(const HostDir& dir) {
  Files files;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    files[name] =
        entry.is_symlink() ? "->" + fs::read_symlink(entry.path()).string() : dir.Read(name);
  }
  return files;
}

std::optional<std::string> Get(const Files& files, const std::string& name) {
  auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// The names of the files that differ, for failure messages (the files are large).
std::string Differences(const Files& a, const Files& b) {
  std::string names;
  for (const auto& [name, bytes] : a) {
    if (Get(b, name) != bytes) names += name + " ";
  }
  for (const auto& [name, bytes] : b) {
    if (!a.contains(name)) names += name + " ";
  }
  return names;
}

// One kind of run: the host directory before it, the keys the sysop types at each question,
// and the files a whole run leaves.
struct Kind {
  std::string name;
  std::vector<std::string> args;
  std::function<void(HostDir&)> prepare;
  std::vector<std::pair<std::string, std::string>> answers;  // question text, keys
  std::function<Files(const HostDir&)> finished;             // from the directory before the run
  std::string list = "3RDPARTY.DAT";
  Files between = {};  // a file's whole contents between the two, where a run has steps
};

class CrashRun : public ::testing::Test {
 protected:
  void SetUp() override { fs::copy_file(KVARN_BINARY, installed.Path("kvarn-installed")); }

  // Starts the run, answers its questions, and kills it after the given seconds unless it
  // ended first; true when it was killed. A run that finds its work done may exit 1 when
  // doneIsRefused (UNINSTALL finding no entry to take out).
  bool RunAndKill(const Kind& kind, HostDir& dir, double after, bool doneIsRefused = false) {
    PtyProgram run(dir.Path("kvarn"), kind.args, {.dir = dir.Path()});
    const double until = Now() + after;
    size_t answered = 0;
    while (!run.Exited() && Now() < until) {
      run.Pump(std::min(0.002, std::max(0.0, until - Now())));
      if (answered < kind.answers.size() && run.Screen().Contains(kind.answers[answered].first)) {
        run.Type(kind.answers[answered++].second);
      }
    }
    // The run may still end by itself between the look and the signal: either outcome is
    // a whole run, and only the status says which it was.
    if (!run.Exited()) run.Signal(SIGKILL);
    const int status = run.WaitForExit();
    EXPECT_TRUE(status == 0 || status == 128 + SIGKILL || (doneIsRefused && status == 1))
        << status << "\n"
        << run.Screen().Text();
    return status == 128 + SIGKILL;
  }

  // Every file is what it was before the run, or what a whole run makes of it; a lock file
  // left behind holds its one line; a temporary file holds a part of the new list.
  void ExpectWhole(const Kind& kind, const Files& before, const Files& after, const Files& now,
                   const std::string& where) {
    for (const auto& [name, bytes] : now) {
      if (name.ends_with(".tmp")) continue;
      if (name.back() == 'X' && !before.contains(name)) {
        EXPECT_TRUE(IsModuleLockLine(bytes)) << where << ": lock file " << name << ": " << bytes;
        continue;
      }
      const auto old = Get(before, name), whole = Get(after, name);
      if (name == "KVARN.DTE" && old && whole) {
        // Records are written in place: each one is the old record or the new one.
        ASSERT_EQ(bytes.size() % 4, 0u) << where;
        for (size_t at = 0; at < bytes.size(); at += 4) {
          const std::string record = bytes.substr(at, 4);
          ASSERT_TRUE(record == old->substr(at, 4) || record == whole->substr(at, 4))
              << where << ": record " << at / 4;
        }
        continue;
      }
      EXPECT_TRUE(bytes == old || bytes == whole || Get(kind.between, name) == bytes)
          << where << ": " << name << " is neither the old file nor the new one (" << bytes.size()
          << " bytes)";
    }
    for (const auto& [name, bytes] : before) {
      if (!now.contains(name)) {
        EXPECT_FALSE(after.contains(name)) << where << ": " << name << " vanished";
      }
    }
  }

  // Runs the kind count times, killed at moments spread over a whole run's time; after
  // each kill the files are checked, then the command runs again to its end.
  void KillRepeatedly(const Kind& kind, int count, uint32_t seed) {
    double took;
    {
      HostDir dir;
      kind.prepare(dir);
      const Files after = kind.finished(dir);
      const double start = Now();
      ASSERT_FALSE(RunAndKill(kind, dir, 30.0));
      took = Now() - start;
      ASSERT_TRUE(Snapshot(dir) == after)
          << kind.name << ": a whole run left " << Differences(Snapshot(dir), after);
    }
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> moment(0.0, took);
    int kills = 0;
    std::map<std::string, int> outcomes;  // what the killed runs had changed, for the log
    for (int i = 0; i < count; i++) {
      const std::string where = kind.name + " run " + std::to_string(i);
      HostDir dir;
      kind.prepare(dir);
      const Files before = Snapshot(dir), after = kind.finished(dir);
      kills += RunAndKill(kind, dir, moment(random));
      const Files left = Snapshot(dir);
      outcomes[Differences(before, left)]++;
      ExpectWhole(kind, before, after, left, where);
      if (::testing::Test::HasFailure()) return;

      // The sysop clears what the killed run left and runs the command again.
      for (const auto& [name, bytes] : left) {
        if (name.ends_with(".tmp") || (name.back() == 'X' && !before.contains(name)))
          fs::remove(dir.Path(name));
      }
      if (!fs::is_symlink(dir.Path("kvarn")))
        continue;  // uninstall got as far as erasing the program
      // A run that finds its own work already done stops there: the list then decides.
      const bool listWasDone = Get(left, kind.list) == Get(after, kind.list);
      ASSERT_FALSE(RunAndKill(kind, dir, 10.0, listWasDone && kind.args[0] == "UNINSTALL"))
          << where;
      Files final = Snapshot(dir);
      if (!listWasDone) {
        EXPECT_TRUE(final == after)
            << where << ": the later run left " << Differences(final, after);
      } else {
        for (const auto& [name, bytes] : left) {
          if (name.ends_with(".tmp") || name.back() == 'X') final[name] = bytes;
        }
        EXPECT_TRUE(final == left) << where << ": the later run found the work done yet changed "
                                   << Differences(final, left);
      }
      if (::testing::Test::HasFailure()) return;
    }
    // Some runs must really have been killed before their end. How many depends on how
    // loaded the machine is (the moments are drawn from one measured run), so no share is
    // asked for.
    EXPECT_GT(kills, 0) << kind.name << ": " << kills << " of " << count << " runs killed";
    std::cout << kind.name << ": " << kills << " of " << count
              << " runs killed mid-way; files changed:\n";
    for (const auto& [changed, times] : outcomes)
      std::cout << "  " << times << " x " << (changed.empty() ? "none" : changed) << "\n";
  }

  std::string Entry(const HostDir& dir) const { return dir.Path("kvarn") + " *\r\n" + kMenu; }

  HostDir installed;
};

TEST_F(CrashRun, InstallIntoALongList) {
  const std::string others = kComment + OtherModules(20000);
  Kind kind{
      .name = "install",
      .args = {"INSTALL"},
      .prepare =
          [&](HostDir& dir) {
            dir.Link("kvarn", installed.Path("kvarn-installed"));
            dir.Write("3RDPARTY.DAT", others);
            dir.Write("LOGNOW.TXT", "  `0Old news\r\n");
            dir.Write("DARKBAR.TXT", "  `0Old talk\r\n");
            dir.Write("KVARN.DTE", Records(700, 40000));
          },
      .answers = {},
      .finished =
          [&](const HostDir& dir) {
            Files files = Snapshot(dir);
            files["3RDPARTY.DAT"] = others + Entry(dir);
            files["LOGNOW.TXT"] += kInstallNews;
            files["DARKBAR.TXT"] += kInstallBar;
            files["KVARN.DTE"] = Records(500, 34700) + Records(200, 40000);
            return files;
          },
  };
  KillRepeatedly(kind, 50, 1);
}

TEST_F(CrashRun, InstallFromNothing) {
  Kind kind{
      .name = "first install",
      .args = {"INSTALL"},
      .prepare = [&](HostDir& dir) { dir.Link("kvarn", installed.Path("kvarn-installed")); },
      .answers = {{"may we create one (Y/N)?", "y"}},
      .finished =
          [&](const HostDir& dir) {
            Files files = Snapshot(dir);
            files["3rdparty.dat"] = kComment + Entry(dir);
            files["LogNow.TXT"] = kInstallNews;
            files["DarkBar.TXT"] = kInstallBar;
            files["KVARN.DTE"] = Records(500, 34700);
            return files;
          },
      .list = "3rdparty.dat",
      .between = {{"3rdparty.dat", kComment}},
  };
  KillRepeatedly(kind, 19, 2);
}

TEST_F(CrashRun, UninstallAndErase) {
  const std::string head = kComment + OtherModules(10000);
  const std::string tail = OtherModules(10000);
  Kind kind{
      .name = "uninstall",
      .args = {"UNINSTALL"},
      .prepare =
          [&](HostDir& dir) {
            dir.Link("kvarn", installed.Path("kvarn-installed"));
            dir.Write("3RDPARTY.DAT", head + Entry(dir) + tail);
            dir.Write("KVARN.DTE", Records(500, 34700));
          },
      .answers = {{"Are you sure you want to remove KESTROVAN? (Y/N)", "y"},
                  {"Erase KESTROVAN files? (Y/N)", "y\r"}},
      .finished =
          [&](const HostDir& dir) {
            Files files = Snapshot(dir);
            files["3RDPARTY.DAT"] = head + tail;
            files.erase("KVARN.DTE");
            files.erase("kvarn");
            return files;
          },
  };
  KillRepeatedly(kind, 65, 3);
}

}  // namespace
}  // namespace kvarn::harness

namespace kvarn::harness {
namespace {

std::string PlayerRecords(int count) {
  std::string bytes;
  for (int i = 0; i < count; i++) {
    std::string record(236, '\0');
    const std::string name = "`2Player" + std::to_string(i);
    record[0] = static_cast<char>(name.size());
    record.replace(1, name.size(), name);
    record[127] = static_cast<char>(3 + i);
    bytes += record;
  }
  return bytes;
}

constexpr int kVisitor = 2;
const std::string kNodeFile =
    "2\r\n3\r\nx\r\ny\r\n30\r\n`2Player2\r\nTam\r\nAshby\r\n0\r\n0\r\n0\r\nLOCAL\r\nz\r\nw\r\n";

// Runs a local visit that slinks away at the first question (the shortest visit that writes
// the daily-play record), killed after the given seconds, or at the given seconds after the
// farewell shows when late is set (the record is written about 2 seconds after it); a run
// that meets the too-weary screen presses a key. Returns whether it was killed.
bool VisitUntil(const HostDir& dir, double seconds, bool late, std::string& faults) {
  PtyProgram run(dir.Path("kvarn"), {"LOCAL"}, {.dir = dir.Path()});
  double until = late ? Now() + 120.0 : Now() + seconds;
  bool answered = false, farewell = false;
  while (!run.Exited() && Now() < until) {
    run.Pump(0.005);
    if (!answered &&
        (run.Screen().Contains("Which way, ") || run.Screen().Contains("Press a key, "))) {
      run.Type(run.Screen().Contains("Which way, ") ? "t" : " ");
      answered = true;
    }
    if (late && !farewell && run.Raw().find("Escorting you back") != std::string::npos) {
      farewell = true;
      until = Now() + seconds;
    }
  }
  if (!run.Exited()) run.Signal(SIGKILL);  // it may still end by itself meanwhile
  const int status = run.WaitForExit();
  if (status != 0 && status != 128 + SIGKILL) faults += "exit status " + std::to_string(status) + "\n";
  return status == 128 + SIGKILL;
}

// Visits killed at random moments, then run again: PLAYER.DAT, the news and the letters are
// never touched by a slinking visit, KVARN.DTE keeps its 500 whole records with only the
// visitor's changed (to today or not at all), a lock left is the "K" line; the visit run
// again ends normally and records today.
std::string KillVisits(const std::string& program, unsigned seed, int count, int& kills,
                       int& recorded) {
  std::mt19937 random(seed);
  std::string faults;
  const std::string players = PlayerRecords(3), news = "  `0Old news\r\n" + kSeparatorForNews(),
                    letter = "`0A letter\r\n", daily = Records(500, 34700);
  const std::string today = Records(1, static_cast<uint32_t>(TodayDayNumber()));
  for (int i = 0; i < count && faults.empty(); i++) {
    const std::string where = "visit run " + std::to_string(seed) + "." + std::to_string(i) + ": ";
    HostDir dir;
    dir.Link("kvarn", program);
    dir.Write("PLAYER.DAT", players);
    dir.Write("KVARN.DTE", daily);
    dir.Write("LOGNOW.TXT", news);
    dir.Write("MAIL0.DAT", letter);
    dir.Write("INFO.0", kNodeFile);
    const bool late = i % 3 != 0;
    const double moment = std::uniform_real_distribution<double>(0.0, late ? 2.3 : 5.0)(random);
    kills += VisitUntil(dir, moment, late, faults);

    std::string dte = dir.Read("KVARN.DTE");
    const std::string record = dte.size() == daily.size() ? dte.substr(kVisitor * 4, 4) : "";
    if (dte.size() != daily.size() || (record != daily.substr(0, 4) && record != today) ||
        dte.substr(0, kVisitor * 4) + dte.substr(kVisitor * 4 + 4) != daily.substr(4)) {
      faults += where + "KVARN.DTE is not whole (" + std::to_string(dte.size()) + " bytes)\n";
    }
    recorded += record == today;
    if (dir.Read("PLAYER.DAT") != players) faults += where + "PLAYER.DAT changed\n";
    if (dir.Read("LOGNOW.TXT") != news) faults += where + "LOGNOW.TXT changed\n";
    if (dir.Read("MAIL0.DAT") != letter) faults += where + "MAIL0.DAT changed\n";
    if (dir.Exists("MAIL2.DAT")) faults += where + "a slinking visit wrote mail\n";
    for (const char* lock : {"KVARN.DTX", "PLAYER.DAX"}) {
      if (dir.Exists(lock) && !IsModuleLockLine(dir.Read(lock)))
        faults += where + lock + " is not the lock line\n";
      fs::remove(dir.Path(lock));
    }
    // A generous bound: under a loaded sanitizer run a 7-second visit can take much longer.
    if (VisitUntil(dir, 120.0, false, faults)) faults += where + "the later visit did not end\n";
    if (dir.Read("KVARN.DTE") !=
        daily.substr(0, kVisitor * 4) + today + daily.substr(kVisitor * 4 + 4)) {
      faults += where + "the later visit did not record today\n";
    }
    if (dir.Exists("KVARN.DTX") || dir.Exists("PLAYER.DAX"))
      faults += where + "the later visit left a lock\n";
  }
  return faults;
}

// Sixty-six visits in all, twenty-two at a time: a visit is mostly waiting on its story's pauses.
TEST(CrashVisit, VisitsKilledAtRandomMomentsLeaveTheHostFilesWhole) {
  HostDir installed;
  fs::copy_file(KVARN_BINARY, installed.Path("kvarn-installed"));
  constexpr int kThreads = 22, kEach = 3;
  std::vector<std::string> faults(kThreads);
  std::vector<int> kills(kThreads, 0), recorded(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      faults[t] =
          KillVisits(installed.Path("kvarn-installed"), 100 + t, kEach, kills[t], recorded[t]);
    });
  }
  for (auto& thread : threads) thread.join();
  std::string all;
  int killed = 0, today = 0;
  for (int t = 0; t < kThreads; t++) {
    all += faults[t];
    killed += kills[t];
    today += recorded[t];
  }
  EXPECT_EQ(all, "");
  EXPECT_GE(killed, kThreads * kEach / 2);
  std::cout << "visits: " << killed << " of " << kThreads * kEach << " runs killed mid-way, "
            << today << " after recording the day\n";
}

// The one real wait of the suite: a lock file left by a killed run (the "K" line the kills
// above leave) makes the next install wait its 648 ticks, about 35.6 seconds, then take the
// list regardless, finish, and remove the stale lock. Any longer, or a second wait, fails.
TEST(CrashRecovery, StaleLockCostsItsWaitOnceAndNothingMore) {
  HostDir installed, dir;
  fs::copy_file(KVARN_BINARY, installed.Path("kvarn-installed"));
  dir.Link("kvarn", installed.Path("kvarn-installed"));
  dir.Write("3RDPARTY.DAT", kComment);
  dir.Write("3RDPARTY.DAX", kLockLine);
  const double start = Now();
  PtyProgram run(dir.Path("kvarn"), {"INSTALL"}, {.dir = dir.Path()});
  ASSERT_TRUE(run.WaitForText("Waiting for file access...", 2.0)) << run.Screen().Text();
  ASSERT_TRUE(run.WaitForText("Denied.... inform your sysop !", 40.0)) << run.Screen().Text();
  ASSERT_EQ(run.WaitForExit(10.0), 0);
  const double took = Now() - start;
  EXPECT_GE(took, 648 / 18.2 - 0.5);
  EXPECT_LT(took, 648 / 18.2 + 3.0);
  EXPECT_EQ(dir.Read("3RDPARTY.DAT"), kComment + dir.Path("kvarn") + " *\r\n" + kMenu);
  EXPECT_EQ(dir.Read("LogNow.TXT"), kInstallNews);
  EXPECT_FALSE(dir.Exists("3RDPARTY.DAX"));
}

}  // namespace
}  // namespace kvarn::harness
