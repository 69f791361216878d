// The caller's line when the BBS hands the door its connection as a socket on standard
// input/output: the line speaks telnet there (or as the Telnet setting says), seen from the
// client's end of a real socket pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

// The door probe with one end of a socket pair as its standard input and output (or, with
// pipes, a pipe each way); the test holds the other end, as a telnet client would.
class SocketProbe {
 public:
  // sendBuffer: the probe's socket send buffer in bytes (0: the system's), so that a screen
  // fills it.
  SocketProbe(const std::vector<std::string>& args, const std::string& ini, bool pipes = false,
              const std::string& program = DOOR_PROBE, int sendBuffer = 0) {
    if (!ini.empty()) host.Write("KVARN.INI", ini);
    int in[2], out[2];
    if (pipes) {
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    } else {
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        throw std::runtime_error("socketpair");
      // The test's end (in[0] so far) and the probe's (in[1]), named as the pipes' ends are.
      out[0] = ::fcntl(in[0], F_DUPFD_CLOEXEC, 0);
      out[1] = ::fcntl(in[1], F_DUPFD_CLOEXEC, 0);
      std::swap(in[0], in[1]);
      if (sendBuffer > 0 &&
          ::setsockopt(out[1], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) != 0)
        throw std::runtime_error("SO_SNDBUF");
    }
    write_ = in[1];
    read_ = out[0];
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      if (::chdir(host.Path().c_str()) != 0) _exit(127);
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
  }
  ~SocketProbe() {
    HangUp();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Send(const std::string& bytes) {
    if (::write(write_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      ADD_FAILURE();
  }
  void HangUp() {
    for (int* fd : {&read_, &write_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  // Reads until the received bytes hold the text or the time is up.
  bool WaitFor(const std::string& text, double timeout = 5.0) {
    const double until = Now() + timeout;
    while (received_.find(text) == std::string::npos) {
      double left = until - Now();
      if (left <= 0) return false;
      pollfd in{read_, POLLIN, 0};
      if (::poll(&in, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(read_, buffer, sizeof buffer);
      if (n <= 0) return received_.find(text) != std::string::npos;
      received_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // The exit status, or -1 when it still runs after the timeout.
  int WaitForExit(double timeout = 5.0) {
    const double until = Now() + timeout;
    while (!Exited()) {
      if (Now() >= until) return -1;
      ::usleep(5000);
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  const std::string& Received() const { return received_; }
  pid_t Pid() const { return pid_; }
  bool Exited() {
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  // Reads at most max bytes of what has come, without waiting; false at the line's end.
  bool ReadSome(size_t max) {
    char buffer[4096];
    ssize_t n = ::recv(read_, buffer, std::min(max, sizeof buffer), MSG_DONTWAIT);
    if (n > 0) received_.append(buffer, static_cast<size_t>(n));
    return n != 0;
  }
  // Writes as much of the bytes as the socket takes now, never blocking.
  void Offer(const std::string& bytes) {
    if (write_ >= 0) (void)::send(write_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  HostDir host;

 private:
  int read_ = -1, write_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string received_;
};

const std::vector<std::string> kRemote = {"speed=38400", "port=1", "fossil=1"};

std::vector<std::string> With(const std::string& command) {
  std::vector<std::string> args = {command};
  args.insert(args.end(), kRemote.begin(), kRemote.end());
  return args;
}

TEST(TelnetLine, CommandsAreNeverKeysAndEveryRequestIsRefused) {
  SocketProbe probe(With("keys"), "");
  ASSERT_TRUE(probe.WaitFor("ready")) << probe.Received();
  // CR NUL and CR LF are one CR each; IAC IAC is the byte 255; DO ECHO, WILL NAWS and a
  // NAWS subnegotiation whose width byte is "P" are no keys, and nor is a go-ahead.
  probe.Send(std::string("a\r\0b\r\nc\xff\xff", 9));
  probe.Send(
      std::string("\xff\xfd\x01\xff\xfb\x1f\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0\xff\xf9", 17));
  probe.Send(std::string("\xff\xfa\x1f\x00", 4));  // a subnegotiation cut across two reads
  probe.Send(std::string("\x51\x00\x19\xff\xf0\r", 6));
  // A window 255 wide (the width's 255 doubled) and 84 ("T") high: all of it is the report.
  probe.Send(std::string("\xff\xfa\x1f\x00\xff\xff\x00\x54\xff\xf0", 10));
  probe.Send(std::string("\0q", 2));  // the NUL of a CR NUL cut across two reads
  ASSERT_TRUE(probe.WaitFor("[71]")) << probe.Received();
  EXPECT_EQ(probe.WaitForExit(), 0);
  // WONT ECHO and DONT NAWS, each once, sent as the requests came (so among the shown
  // keys), and nothing offered of our own.
  std::string shown = probe.Received();
  for (const std::string answer : {"\xff\xfc\x01", "\xff\xfe\x1f"}) {
    size_t at = shown.find(answer);
    ASSERT_NE(at, std::string::npos) << probe.Received();
    shown.erase(at, answer.size());
  }
  EXPECT_EQ(shown.find('\xff'), std::string::npos) << probe.Received();
  EXPECT_NE(shown.find("[61][0D][62][0D][63][FF][0D][71]"), std::string::npos) << shown;
}

TEST(TelnetLine, AByte255GoesOutDoubledWhereTheLineSpeaksTelnet) {
  const struct {
    const char* Ini;
    bool Pipes;
    const char* Wire;
  } kCases[] = {
      {"", false, "\xff\xff\xb0\xb1\xb2\r\n"},
      {"Telnet = auto\n", false, "\xff\xff\xb0\xb1\xb2\r\n"},
      {"Telnet = off\n", false, "\xff\xb0\xb1\xb2\r\n"},
      {"", true, "\xff\xb0\xb1\xb2\r\n"},  // auto: a pipe is no socket
      {"Telnet = on\n", true, "\xff\xff\xb0\xb1\xb2\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Ini) + (c.Pipes ? " on pipes" : " on a socket"));
    SocketProbe probe(With("text:255"), c.Ini, c.Pipes);
    EXPECT_EQ(probe.WaitForExit(), 0);
    probe.WaitFor("\r\n");
    EXPECT_EQ(probe.Received(), c.Wire);
  }
}

TEST(TelnetLine, OffPassesEveryByteAsAKey) {
  SocketProbe probe(With("keys"), "Telnet = off\n");
  ASSERT_TRUE(probe.WaitFor("ready")) << probe.Received();
  probe.Send(std::string("\r\0\xff\xfd\x01q", 7));
  ASSERT_TRUE(probe.WaitFor("[71]")) << probe.Received();
  EXPECT_NE(probe.Received().find("[0D][00][FF][FD][01][71]"), std::string::npos)
      << probe.Received();
}

// The most a module may hold while a caller floods it, in KiB: it holds some 3.4 MB of its
// own. Under AddressSanitizer its shadow memory and quarantine make resident size say
// nothing of what it holds, and the bound is not looked at.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMostHeldKiB = -1;
#else
constexpr long kMostHeldKiB = 8 * 1024;
#endif

// The peak resident memory of a running process, in KiB (-1 once it is gone).
long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A client that sends and never reads: requests the module must refuse, and keys whose
// echoes fill the socket, for as long as the module runs (the module alone holds some
// 3.4 MB). What the module holds for it
// stays small, and the visit ends at its time limit (2 seconds, then the 2-second expiry
// pause), or at once when the client hangs up while the module waits to send.
TEST(TelnetLine, AClientThatFloodsAndNeverReadsIsHeldLittleAndEndsOnTime) {
  std::string requests;
  for (int i = 0; i < 64; i++) requests += "\xff\xfd\x18";  // DO TERMINAL-TYPE
  std::string everyOption;
  for (int option = 0; option < 256; option++) {
    everyOption += std::string("\xff\xfd", 2) + static_cast<char>(option);
    everyOption += std::string("\xff\xfb", 2) + static_cast<char>(option);
  }
  const struct {
    const char* Name;
    std::string Pattern;
    double HangUpAfter;  // 0: the client stays to the end
    double EndsWithin;   // seconds from the start
  } kCases[] = {
      {"the same request over and over", requests, 0, 6.0},
      {"every option asked", everyOption + "a", 0, 6.0},
      {"keys alone", "a", 0, 6.0},
      {"hang-up while the module waits to send", "a", 1.0, 2.0},
  };
  // The callers call at once, so the cases take the time of one.
  struct Call {
    std::string Flood;
    std::unique_ptr<SocketProbe> Probe;
    long Peak = 0;
    double Took = -1;
  };
  std::vector<Call> calls;
  const double start = Now();
  for (const auto& c : kCases) {
    Call call;
    while (call.Flood.size() < 64 * 1024) call.Flood += c.Pattern;
    call.Probe = std::make_unique<SocketProbe>(
        std::vector<std::string>{"echo", "speed=38400", "port=1", "fossil=1", "time=2"}, "");
    calls.push_back(std::move(call));
  }
  for (double sampled = 0; Now() - start < 10.0; ::usleep(200)) {
    bool running = false;
    const bool sample = Now() - sampled > 0.05;
    if (sample) sampled = Now();
    for (size_t i = 0; i < calls.size(); i++) {
      Call& call = calls[i];
      if (call.Took >= 0) continue;
      if (call.Probe->Exited()) {
        call.Took = Now() - start;
        continue;
      }
      running = true;
      if (kCases[i].HangUpAfter > 0 && Now() - start >= kCases[i].HangUpAfter) call.Probe->HangUp();
      call.Probe->Offer(call.Flood);
      if (sample) call.Peak = std::max(call.Peak, PeakResidentKiB(call.Probe->Pid()));
    }
    if (!running) break;
  }
  for (size_t i = 0; i < calls.size(); i++) {
    const auto& c = kCases[i];
    Call& call = calls[i];
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(call.Probe->WaitForExit(0), 0) << "still running";
    EXPECT_GE(call.Took, 0);
    EXPECT_LT(call.Took, c.EndsWithin);
    if (c.HangUpAfter == 0) {
      EXPECT_GT(call.Took, 2.0);  // it ran to its time limit
    }
    EXPECT_GT(call.Peak, 0);
    if (kMostHeldKiB > 0) {
      EXPECT_LT(call.Peak, kMostHeldKiB) << "KiB at the peak";
    }
    EXPECT_FALSE(call.Probe->host.Exists("DEBUG.MUL")) << call.Probe->host.Read("DEBUG.MUL");
    std::printf("%s: peak %ld KiB, ended after %.2f s\n", c.Name, call.Peak, call.Took);
  }
}

// The same caller at a whole visit of the module, started by a node file with 3 seconds
// left (0.05 minutes): it asks DO TERMINAL-TYPE over and over from the start and never
// reads. The visit ends at the first question after its time ran out, with nothing of the
// day written, and the node is free again; what the module held stays small.
TEST(TelnetLine, AVisitWhoseCallerAsksAndNeverReadsEndsAtItsTimeLimit) {
  HostDir host;
  WriteVisitHostFiles(host);
  const std::string days = host.Read("KVARN.DTE");
  host.Write("INFO.1",
             "3\r\n3\r\nx\r\nx\r\n0.05\r\nRowan\r\nAda\r\nQuill\r\n1\r\n0\r\n38400\r\n"
             "TELNET\r\nx\r\nx\r\n");
  host.Write("KVARN.INI", "Console = console.log\n");
  host.Link("kvarn", KVARN_BINARY);
  const double start = Now();
  SocketProbe visit({"1"}, "", false, host.Path("kvarn"));
  std::string requests;
  while (requests.size() < 64 * 1024) requests += "\xff\xfd\x18";
  long peak = 0;
  while (!visit.Exited() && Now() - start < 20.0) {
    visit.Offer(requests);
    peak = std::max(peak, PeakResidentKiB(visit.Pid()));
    ::usleep(1000);
  }
  EXPECT_EQ(visit.WaitForExit(0), 0) << "still running";
  const double took = Now() - start;
  std::printf("a visit asked over and over: peak %ld KiB, ended after %.2f s\n", peak, took);
  EXPECT_LT(took, 12.0);
  EXPECT_NE(visit.host.Read("console.log").find("Time Has EXPIRED"), std::string::npos)
      << visit.host.Read("console.log");
  if (kMostHeldKiB > 0) {
    EXPECT_LT(peak, kMostHeldKiB) << "KiB at the peak";
  }
  EXPECT_EQ(host.Read("KVARN.DTE"), days);
  EXPECT_FALSE(host.Exists("MAIL3.DAT"));
  // DEBUG.MUL goes to the working directory, the probe's own.
  EXPECT_FALSE(visit.host.Exists("DEBUG.MUL")) << visit.host.Read("DEBUG.MUL");
}

// A number from the environment (for a measurement by hand), or the fallback.
double FromEnvironment(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::stod(value) : fallback;
}

// A caller who takes the bytes a few at a time while a long screen is held for it (a name of
// 60,000 characters): the send waits for room no longer than the caller's time, one deadline
// for the whole send, and the visit ends at its time limit. By hand, with a minute:
//   KVARN_SLOW_READER_SECONDS=60 KVARN_SLOW_READER_RATE=512 screen_tests --gtest_filter=...
TEST(TelnetLine, ACallerWhoReadsSlowlyIsSentToNoLaterThanTheTimeLimit) {
  const double limit = FromEnvironment("KVARN_SLOW_READER_SECONDS", 6);
  const double rate = FromEnvironment("KVARN_SLOW_READER_RATE", 5120);  // bytes a second
  HostDir host;
  WriteVisitHostFiles(host);
  const std::string days = host.Read("KVARN.DTE");
  host.Write("INFO.1", "3\r\n3\r\nx\r\nx\r\n" + std::to_string(limit / 60) + "\r\nRowan" +
                           std::string(60000, 'n') + "\r\nAda\r\nQuill\r\n1\r\n0\r\n38400\r\n" +
                           "TELNET\r\nx\r\nx\r\n");
  host.Link("kvarn", KVARN_BINARY);
  const double start = Now();
  SocketProbe visit({"1"}, "", false, host.Path("kvarn"), 4096);
  // Room for more comes often (every few KB read), yet the screen's 60 KB take 12 s.
  double credit = 0;
  double last = start;
  while (!visit.Exited() && Now() - start < limit + 300) {
    ::usleep(50000);
    credit += (Now() - last) * rate;
    last = Now();
    const auto some = static_cast<size_t>(credit);
    if (some == 0) continue;
    credit -= static_cast<double>(some);
    if (!visit.ReadSome(some)) break;
  }
  const double took = Now() - start;
  ASSERT_EQ(visit.WaitForExit(limit + 300), 0) << "still running";
  std::printf(
      "a caller who reads %.0f bytes a second, %.0f s left: the visit ended after %.2f s, "
      "%zu bytes sent\n",
      rate, limit, took, visit.Received().size());
  // The limit, the 2-second pause of the expiry text, and room for a loaded machine.
  EXPECT_LT(took, limit + 6);
  EXPECT_EQ(host.Read("KVARN.DTE"), days);
}

TEST(TelnetLine, TheClientsEndIsTheCarrierLost) {
  SocketProbe probe(With("ask:Hh"), "");
  ASSERT_TRUE(probe.WaitFor("ready ")) << probe.Received();
  const double start = Now();
  probe.HangUp();
  EXPECT_EQ(probe.WaitForExit(2.0), 0);
  EXPECT_LT(Now() - start, 1.0);
}

}  // namespace
}  // namespace kvarn::harness
