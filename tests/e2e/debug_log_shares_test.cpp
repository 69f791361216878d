// DEBUG.MUL on a host directory two machines share: lines both log at the same moment stay
// whole. An append-mode write is no whole line on sshfs (each client appends at the end it
// last saw), so a line goes in under the log's lock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness/shares_rig.h"

namespace kvarn::harness {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts one probe per directory, all at once (their standard input closes together), and
// waits for them; true when every one exited 0.
bool LogFromEach(const std::vector<std::string>& dirs, int lines) {
  int start[2];
  if (::pipe(start) != 0) return false;
  std::vector<pid_t> pids;
  for (size_t i = 0; i < dirs.size(); i++) {
    const std::string node(1, static_cast<char>('A' + i));
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(start[0], STDIN_FILENO);
      ::close(start[0]);
      ::close(start[1]);
      ::execl(HOSTFILES_PROBE, HOSTFILES_PROBE, dirs[i].c_str(), "log", node.c_str(),
              std::to_string(lines).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    pids.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

TEST(DebugLogOnAShare, LinesTwoMachinesLogAtOnceStayWhole) {
  Share share(ShareKind::SftpUncached);
  if (!share.Ready() && share.Missing()) GTEST_SKIP() << share.WhyNot();
  ASSERT_TRUE(share.Ready()) << share.WhyNot();
  constexpr int kLines = 1000;
  ASSERT_TRUE(LogFromEach({share.Mount(0), share.Mount(1)}, kLines));
  const std::string log = ReadFile(share.Exported("DEBUG.MUL"));
  static const std::regex whole(
      "node ([AB]) line ([0-9]{4}) (A{64}|B{64}) Date >[0-9]{2}-[0-9]{2}-[0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2}");
  std::set<std::string> seen;
  int torn = 0;
  size_t from = 0;
  while (from < log.size()) {
    size_t end = log.find("\r\n", from);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(from, end - from);
    std::smatch m;
    if (std::regex_match(line, m, whole) && m[3].str()[0] == m[1].str()[0]) {
      seen.insert(m[1].str() + m[2].str());
    } else {
      torn++;
    }
    from = end + 2;
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(seen.size(), 2u * kLines);
  EXPECT_FALSE(std::ifstream(share.Exported("DEBUG.MUX")).good());
}

}  // namespace
}  // namespace kvarn::harness
