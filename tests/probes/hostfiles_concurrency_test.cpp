// Many nodes at once on one real host directory: every entry lands whole and exactly once,
// the lock keeps a read-and-add of a shared file exact, and no lock file stays behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hostfiles/hostlines.h"

namespace {

constexpr int kNodes = 32;
constexpr int kEntries = 100;
constexpr const char* kClockSpeed = "50";

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kvarn-nodes-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// Starts count probe nodes, node n with the arguments args(n) after the host directory and
// its standard output in out/n. Each blocks reading the start pipe until the test closes
// its end, so they all begin at once.
std::vector<pid_t> StartNodes(int count, const TempDir& host, const TempDir& out,
                              const int start[2],
                              const std::function<std::vector<std::string>(int)>& args) {
  std::vector<pid_t> nodes;
  for (int n = 0; n < count; n++) {
    const std::string output = (out.path / std::to_string(n)).string();
    std::vector<std::string> text = {HOSTFILES_PROBE, host.path.string()};
    for (auto& a : args(n)) text.push_back(a);
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return nodes;
    if (pid == 0) {
      dup2(start[0], 0);
      close(start[0]);
      close(start[1]);
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      close(fd);
      execv(HOSTFILES_PROBE, argv.data());
      _exit(127);
    }
    nodes.push_back(pid);
  }
  return nodes;
}

TEST(NodesAtOnce, EveryEntryWholeAndOnceAndNoLockLeft) {
  TempDir host, out;
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  const std::vector<pid_t> nodes = StartNodes(kNodes, host, out, start, [](int n) {
    return std::vector<std::string>{std::to_string(n), std::to_string(kEntries), kClockSpeed};
  });
  ASSERT_EQ(nodes.size(), static_cast<size_t>(kNodes));
  close(start[0]);
  close(start[1]);  // all nodes start now
  long waits = 0, takeovers = 0;
  for (size_t n = 0; n < nodes.size(); n++) {
    int status = 0;
    ASSERT_EQ(waitpid(nodes[n], &status, 0), nodes[n]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "node " << n << " status " << status;
    std::istringstream report(ReadFile(out.path / std::to_string(n)));
    long nodeWaits = 0, nodeTakeovers = 0;
    report >> nodeWaits >> nodeTakeovers;
    waits += nodeWaits;
    takeovers += nodeTakeovers;
  }
  std::cout << "waits " << waits << " takeovers " << takeovers << "\n";
  EXPECT_GT(waits, 0) << "the nodes never met at a lock";

  // Only the two shared files remain: no lock, no temporary file.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(host.path))
    names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"COUNTER.DAT", "LogNow.TXT"}));
  // A node that waited out all its attempts went on regardless, as it must; only then may two
  // nodes be inside together and the count come out wrong.
  if (takeovers == 0) {
    EXPECT_EQ(ReadFile(host.path / "COUNTER.DAT"), std::to_string(kNodes * kEntries));
  }

  // Entry line, separator line, entry line, ...: each node's entries once each, in order.
  const std::string news = ReadFile(host.path / "LogNow.TXT");
  std::map<std::string, std::vector<int>> byNode;
  size_t pos = 0, lines = 0;
  while (pos < news.size()) {
    size_t end = news.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "torn last line";
    const std::string line = news.substr(pos, end - pos);
    pos = end + 2;
    if (lines++ % 2 == 1) {
      ASSERT_EQ(line, kvarn::NewsSeparatorLine) << "line " << lines;
      continue;
    }
    const std::string prefix = "  `%Node", suffix = " `0D`2elivered 2 `0M`2essages `0T`2oday!";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    ASSERT_GT(line.size(), prefix.size() + suffix.size()) << line;
    ASSERT_EQ(line.compare(line.size() - suffix.size(), suffix.size(), suffix), 0) << line;
    const std::string id = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    const size_t hash = id.find('#');
    ASSERT_NE(hash, std::string::npos) << line;
    byNode[id.substr(0, hash)].push_back(std::stoi(id.substr(hash + 1)));
  }
  EXPECT_EQ(lines, 2u * kNodes * kEntries);
  ASSERT_EQ(byNode.size(), static_cast<size_t>(kNodes));
  for (const auto& [node, sequence] : byNode) {
    std::vector<int> expected(kEntries);
    for (int i = 0; i < kEntries; i++) expected[i] = i;
    EXPECT_EQ(sequence, expected) << "node " << node;
  }
}

}  // namespace

namespace {

TEST(NodesAtOnce, ALockHeldAtTheEndOfTheProgramIsReleased) {
  TempDir host;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(HOSTFILES_PROBE, HOSTFILES_PROBE, host.path.c_str(), "hold", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(std::filesystem::is_empty(host.path));
}

}  // namespace

namespace {

// Twenty nodes meet one stale lock at once. They time out together; one takes the lock over
// (the one whose claim beside it is made first) and the others wait for it as for any lock, so each one's read-and-add of the counter is
// alone inside, the count is exact, and no lock is left. The clock runs ten times faster:
// the take-over comes after 3.6 seconds instead of 36.
TEST(NodesAtOnce, AStaleLockIsTakenOverByOneNodeAtATime) {
  constexpr int kStaleNodes = 20;
  TempDir host, out;
  {
    std::ofstream lock(host.path / "COUNTER.DAX", std::ios::binary);
    lock << "K\r\n";
  }
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  const std::vector<pid_t> nodes = StartNodes(kStaleNodes, host, out, start, [](int) {
    return std::vector<std::string>{"stale", "10"};
  });
  ASSERT_EQ(nodes.size(), static_cast<size_t>(kStaleNodes));
  close(start[0]);
  close(start[1]);
  for (size_t n = 0; n < nodes.size(); n++) {
    int status = 0;
    ASSERT_EQ(waitpid(nodes[n], &status, 0), nodes[n]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "node " << n << " status " << status;
    // Alone inside, after one round of waiting and one take-over: no node waits a second
    // round for a lock it holds itself.
    EXPECT_EQ(ReadFile(out.path / std::to_string(n)), "alone 1\n") << "node " << n;
  }
  EXPECT_EQ(ReadFile(host.path / "COUNTER.DAT"), std::to_string(kStaleNodes));
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(host.path))
    names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"COUNTER.DAT"}));
}

}  // namespace
