// The case-blind lookup of the host directory's files: only a whole name matches, and an
// entry spelt exactly as asked wins over another that differs only in case.
#include "platform/files/lookup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake/fixture.h"
#include "harness/user_budget.h"
#include "platform/files.h"

namespace kvarn::testing {
namespace {

class LookupTest : public FakePlatformTest {};

TEST_F(LookupTest, OnlyAWholeNameMatchesAndTheExactSpellingWins) {
  struct {
    const char* Name;
    std::vector<std::string> Present;  // each file holds its own name
    const char* Asked;
    const char* Found;  // the entry's name, or nullptr for none
  } cases[] = {
      {"another case", {"kvarn.dte"}, "KVARN.DTE", "kvarn.dte"},
      {"a longer name is not the file", {"KVARN.DTE"}, "KVARN.DT", nullptr},
      {"a shorter name is not the file", {"KVARN.DT"}, "KVARN.DTE", nullptr},
      {"a name with a tail is not the file", {"MAIL1.DAT.bak", "MAIL1.DATX"}, "mail1.dat", nullptr},
      {"exact lower case beside upper", {"MAIL1.DAT", "mail1.dat"}, "mail1.dat", "mail1.dat"},
      {"exact upper case beside lower", {"MAIL1.DAT", "mail1.dat"}, "MAIL1.DAT", "MAIL1.DAT"},
      {"exact mixed case beside two others",
       {"MAIL1.DAT", "Mail1.Dat", "mail1.dat"},
       "Mail1.Dat",
       "Mail1.Dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> made;
    for (const auto& name : c.Present) {
      WriteHostFile(name, name);
      made.push_back(name);
    }
    const std::string asked = Path(c.Asked);
    if (c.Found == nullptr) {
      EXPECT_EQ(ResolvePath(asked), asked);
      EXPECT_EQ(FileSize(asked), -1);
    } else {
      EXPECT_EQ(ResolvePath(asked), Path(c.Found));
      EXPECT_EQ(ReadWholeFile(asked), c.Found);
    }
    for (const auto& name : made) std::remove(Path(name).c_str());
  }
}

// Another node: a process of its own makes (or removes) the file, unknown to this one.
void InAnotherProcess(const std::string& path, bool make) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (make) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      _exit(fd >= 0 && ::write(fd, "K\r\n", 3) == 3 ? 0 : 1);
    }
    _exit(::unlink(path.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Both ways a listing is kept true: the kernel's change events, and the modification time.
// The events' instance comes from a budget of the test's own: the user's may all be taken by
// the other programs on the machine (the lookup then falls back on the times, and a test of
// the events would test those instead).
class ListingTest : public FakePlatformTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    harness::WithPrivateUserBudget([this] { lookup::FollowChanges(GetParam()); });
  }
  void TearDown() override {
    lookup::FollowChanges(true);
    FakePlatformTest::TearDown();
  }
};

TEST_P(ListingTest, ALockMadeByAnotherNodeInAnotherSpellingIsSeenAndItsEndToo) {
  for (int i = 0; i < 200; i++) WriteHostFile("MAIL" + std::to_string(i) + ".DAT", "x");
  const std::string asked = Path("KVARN.DTX");
  // Free: the directory has been read, and the answer is kept.
  EXPECT_EQ(ResolvePath(asked), asked);
  for (const char* spelling : {"Kvarn.Dtx", "kvarn.dtx", "KVARN.DTX", "kVaRn.dTx"}) {
    SCOPED_TRACE(spelling);
    InAnotherProcess(Path(spelling), true);
    EXPECT_EQ(ResolvePath(asked), Path(spelling));
    EXPECT_EQ(ResolvePath(Path("kvarn.DTX")), Path(spelling));
    InAnotherProcess(Path(spelling), false);
    EXPECT_EQ(ResolvePath(asked), asked);
  }
  // Renamed into its place and away again.
  WriteHostFile("lock.tmp", "K\r\n");
  ASSERT_EQ(std::rename(Path("lock.tmp").c_str(), Path("KvArN.dtx").c_str()), 0);
  EXPECT_EQ(ResolvePath(asked), Path("KvArN.dtx"));
  ASSERT_EQ(std::rename(Path("KvArN.dtx").c_str(), Path("lock.tmp").c_str()), 0);
  EXPECT_EQ(ResolvePath(asked), asked);
}

TEST_P(ListingTest, TwoMixedSpellingsOfOneNameAreKeptApart) {
  EXPECT_EQ(ResolvePath(Path("LOGNOW.TXT")), Path("LOGNOW.TXT"));
  InAnotherProcess(Path("LogNow.TXT"), true);
  InAnotherProcess(Path("lOGnOW.txt"), true);
  InAnotherProcess(Path("LogNow.TXT"), false);
  EXPECT_EQ(ResolvePath(Path("LOGNOW.TXT")), Path("lOGnOW.txt"));
}

TEST_P(ListingTest, AFreeLockIsLookedUpWithoutReadingTheDirectoryAgain) {
  for (int i = 0; i < 1000; i++) WriteHostFile("MAIL" + std::to_string(i) + ".DAT", "x");
  ResolvePath(Path("KVARN.INI"));
  if (!GetParam()) {
    // Without the change events the directory's times are trusted once they have been
    // seen unchanged for more than 2 seconds, whatever they say.
    ::usleep(2'100'000);
    ResolvePath(Path("KVARN.INI"));
  }
  const uint64_t reads = lookup::DirectoryReads();
  for (int i = 0; i < 50; i++) {
    EXPECT_EQ(ResolvePath(Path("PLAYER.DAX")), Path("PLAYER.DAX"));
    EXPECT_EQ(ResolvePath(Path("MAIL" + std::to_string(1000 + i) + ".DAT")),
              Path("MAIL" + std::to_string(1000 + i) + ".DAT"));
  }
  EXPECT_EQ(lookup::DirectoryReads(), reads);
  if (GetParam()) {
    // Followed, a change costs no reading either.
    InAnotherProcess(Path("PLAYER.DAX"), true);
    InAnotherProcess(Path("PLAYER.DAX"), false);
    EXPECT_EQ(ResolvePath(Path("PLAYER.DAX")), Path("PLAYER.DAX"));
    EXPECT_EQ(lookup::DirectoryReads(), reads);
  }
}

// One instance of the change events serves every directory followed: the user's instances
// are few, shared by every program the user runs.
TEST_P(ListingTest, OneInstanceServesEveryDirectory) {
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 6; i++) {
    const std::string sub = Path("node" + std::to_string(i));
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    EXPECT_EQ(ResolvePath(sub + "/KVARN.DTX"), sub + "/KVARN.DTX");
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(Lookup, ListingTest, ::testing::Values(true, false),
                         [](const auto& param) {
                           return std::string(param.param ? "ChangesFollowed" : "ByModifiedTime");
                         });

}  // namespace
}  // namespace kvarn::testing
