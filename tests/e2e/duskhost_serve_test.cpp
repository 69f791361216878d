// The stand-in host's telnet front door with the real module behind it: callers play whole
// visits over telnet, the host reads their mail afterwards and pays them into PLAYER.DAT,
// several nodes run at once, and a caller who hangs up frees the node at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "harness/commands.h"
#include "harness/harness.h"

namespace kvarn::harness {
namespace {

namespace fs = std::filesystem;

constexpr double kStoryWait = 20.0;  // the longest run of story pauses is a few seconds

// `duskhost new` in a temporary directory, then `duskhost serve` on a free loopback port,
// handing callers to the module on a pseudo-terminal or (line "socket") as the socket.
class ServedWorld {
 public:
  // errors: a file for the board's standard error ("": the test's own); keepLog: its
  // standard output is kept for Log() (else closed after the listening line).
  explicit ServedWorld(int nodes, const std::string& handOver = "pty",
                       const std::string& errors = "", bool keepLog = false) {
    std::string command = std::string(DUSKHOST_BINARY) + " new " + host.Path() + " --kvarn " +
                          KVARN_BINARY + " </dev/null >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("duskhost new failed");
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (!errors.empty()) {
        int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) ::dup2(fd, STDERR_FILENO);
      }
      ::close(out[0]);
      ::close(out[1]);
      ::execl(DUSKHOST_BINARY, DUSKHOST_BINARY, "serve", host.Path().c_str(), "--listen",
              "127.0.0.1:0", "--nodes", std::to_string(nodes).c_str(), "--line", handOver.c_str(),
              nullptr);
      _exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    std::smatch match;
    if (!std::regex_search(line, match, std::regex(":([0-9]+) with"))) {
      throw std::runtime_error("serve said: " + line);
    }
    port = std::stoi(match[1]);
    if (keepLog) {
      log_ = out[0];
    } else {
      ::close(out[0]);
    }
  }
  // The board's log lines since the listening line, waiting up to seconds for text.
  std::string Log(const std::string& text, double seconds = 5.0) {
    for (const double until = Now() + seconds; logged_.find(text) == std::string::npos;) {
      pollfd in{log_, POLLIN, 0};
      if (Now() > until || ::poll(&in, 1, 100) < 0) break;
      char buffer[4096];
      if ((in.revents & POLLIN) == 0) continue;
      ssize_t n = ::read(log_, buffer, sizeof buffer);
      if (n <= 0) break;
      logged_.append(buffer, static_cast<size_t>(n));
    }
    return logged_;
  }
  ~ServedWorld() {
    if (log_ >= 0) ::close(log_);
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }

  int Field(int index, int offset, int width) const {
    std::string bytes = host.Read("PLAYER.DAT");
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; i--) {
      v = (v << 8) |
          static_cast<unsigned char>(bytes.at(static_cast<size_t>(index * 236 + offset + i)));
    }
    return width == 2 ? static_cast<int16_t>(v) : static_cast<int32_t>(v);
  }
  int Gold(int index) const { return Field(index, 21, 4); }
  int Experience(int index) const { return Field(index, 25, 4); }
  int Charm(int index) const { return Field(index, 29, 2); }
  int Level(int index) const { return Field(index, 127, 2); }
  int DailyRecord(int index) const {
    std::string bytes = host.Read("KVARN.DTE");
    int32_t v = 0;
    std::memcpy(&v, bytes.data() + index * 4, 4);
    return v;
  }
  std::vector<std::string> LockFiles() const {
    std::vector<std::string> locks;
    for (const auto& entry : fs::directory_iterator(host.Path())) {
      std::string name = entry.path().filename();
      if (!name.empty() && (name.back() == 'X' || name.back() == 'x')) locks.push_back(name);
    }
    return locks;
  }

  HostDir host;
  int port = 0;

 private:
  pid_t pid_ = -1;
  int log_ = -1;
  std::string logged_;
};

// A telnet caller: what it receives is taken apart into telnet commands (dropped; the
// client agrees to nothing) and data, which is rendered on an 80x25 screen.
class TelnetCaller {
 public:
  // receiveBuffer: the caller's socket receive buffer in bytes (0: the system's own), set
  // before the connection so that a small one is what the board's sends run into.
  explicit TelnetCaller(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect");
    }
  }
  ~TelnetCaller() { HangUp(); }

  void Send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  int Fd() const { return fd_; }
  void HangUp() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Data since the last Mark().
  std::string Fresh() const { return data_.substr(mark_); }
  void Mark() { mark_ = data_.size(); }
  bool Closed() const { return closed_; }

  void Pump(double seconds) {
    const double until = Now() + seconds;
    do {
      pollfd in{fd_, POLLIN, 0};
      int left = static_cast<int>((until - Now()) * 1000);
      if (::poll(&in, 1, left < 0 ? 0 : left) <= 0) return;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        return;
      }
      Take(std::string(buffer, static_cast<size_t>(n)));
    } while (Now() < until);
  }
  // Pumps until the data since the mark holds the text.
  bool WaitFor(const std::string& text, double timeout = kStoryWait) {
    const double until = Now() + timeout;
    while (Fresh().find(text) == std::string::npos) {
      if (Now() > until || closed_) return false;
      Pump(0.05);
    }
    return true;
  }
  // Waits for the text, marks, and sends the keys.
  bool Answer(const std::string& text, const std::string& keys) {
    if (!WaitFor(text)) return false;
    Mark();
    Send(keys);
    return true;
  }

  const TerminalScreen& Screen() const { return screen_; }
  const std::string& Data() const { return data_; }
  const std::string& Commands() const { return commands_; }

 private:
  void Take(const std::string& bytes) {
    std::string data;
    for (unsigned char c : bytes) {
      switch (state_) {
        case 0:
          if (c == 255)
            state_ = 1;
          else
            data += static_cast<char>(c);
          break;
        case 1:  // after IAC
          commands_ += static_cast<char>(c);
          if (c == 255) {
            data += static_cast<char>(c);
            state_ = 0;
          } else if (c >= 251 && c <= 254)
            state_ = 2;
          else if (c == 250)
            state_ = 3;
          else
            state_ = 0;
          break;
        case 2:
          commands_ += static_cast<char>(c);
          state_ = 0;
          break;
        case 3:
          if (c == 255) state_ = 4;
          break;  // subnegotiation
        case 4:
          state_ = c == 240 ? 0 : 3;
          break;
      }
    }
    data_ += data;
    screen_.Feed(data);
  }

  int fd_ = -1;
  int state_ = 0;
  bool closed_ = false;
  size_t mark_ = 0;
  std::string data_, commands_;
  TerminalScreen screen_;
};

int AmountIn(const std::string& row, const std::string& before) {
  std::smatch match;
  if (!std::regex_search(row, match, std::regex(before + " (-?[0-9]+)"))) return -1;
  return std::stoi(match[1]);
}

// A visit as far as the healer's question; false with a message when a screen does not come.
::testing::AssertionResult ToTheHealer(TelnetCaller& caller, int playerNumber) {
  if (!caller.Answer("Which player", std::to_string(playerNumber) + "\r\n") ||
      !caller.Answer("Where to?", "1") || !caller.Answer("Which way, ", "h") ||
      !caller.Answer("Your wish ", "s") || !caller.Answer("<MORE>", " ") ||
      !caller.Answer("<MORE>", " ") || !caller.Answer("Your wish ", "g") ||
      !caller.WaitFor("Your wish ")) {
    return ::testing::AssertionFailure() << "stuck at:\n" << caller.Screen().Text();
  }
  return ::testing::AssertionSuccess();
}

// The module on a pseudo-terminal that the front door bridges, or on the caller's socket
// itself: the caller must see no difference.
class ServedLine : public ::testing::TestWithParam<const char*> {};

// The screen as text with what each visit draws anew masked: every number as "#", and the
// phrase before each recipient's name in the list of deliveries as "~".
std::string Masked(const std::string& text) {
  std::string masked = std::regex_replace(text, std::regex("[0-9]+"), "#");
  // The whole phrases: "I'll have to find " holds "to " before its end.
  return std::regex_replace(masked,
                            std::regex("\n    (Messages for|Here's one for|Got some for|Found one "
                                       "to|A message for|This one's to|This one's for|Take this "
                                       "one to|Gotta stop|I'll have to find) "),
                            "\n    ~ ");
}

// A paid visit of Grimbald's, the screens at its questions kept in screens.
void PaidVisit(const std::string& handOver, std::vector<std::string>& screens) {
  SCOPED_TRACE("--line " + handOver);
  ServedWorld world(2, handOver);
  const int index = 4;  // Grimbald: level 9, a horse, mail waiting
  const int gold = world.Gold(index), experience = world.Experience(index),
            charm = world.Charm(index);
  const int level = world.Level(index);
  TelnetCaller caller(world.port);

  // The front door offers binary, suppress-go-ahead and echo through telnet options.
  ASSERT_TRUE(caller.Answer("Which player", std::to_string(index + 1) + "\r\n"));
  for (const char* option : {"\xfb\x00", "\xfb\x03", "\xfb\x01", "\xfd\x00", "\xfd\x03"}) {
    EXPECT_NE(caller.Commands().find(std::string(option, 2)), std::string::npos);
  }
  ASSERT_TRUE(caller.Answer("Where to?", "1"));
  ASSERT_TRUE(caller.WaitFor("Which way, ")) << caller.Screen().Text();
  EXPECT_EQ(caller.Screen().Find("THE KESTROVAN"), std::make_pair(1, 32));
  EXPECT_EQ(caller.Screen().Row(25), "");  // the local status line stays on the local side
  // Telnet commands whose bytes spell the answer "t" must not reach the module as keys:
  // only the "h" after them does, and the story goes on.
  caller.Mark();
  caller.Send(std::string("\xff\xfbt\xff\xfdT\xff\xfa\x18tT\xff\xf0", 13));
  caller.Send("h");
  // Between keys: window-size reports (their width byte is "P"), a 255 (no key of any
  // question), two option requests, and where Enter is no answer, an Enter as CR NUL and
  // as CR LF (at "<MORE>" either would be the key, and each must be just one).
  const std::string noise = std::string("\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0\xff\xff", 11);
  const std::string enters = std::string("\r\0\r\n", 4);
  const size_t commandsBefore = caller.Commands().size();
  ASSERT_TRUE(caller.Answer("Your wish ", noise + enters + "\xff\xfd\x05\xff\xfb\x18" + "s"))
      << caller.Screen().Text();
  ASSERT_NE(caller.Data().find("You follow the path..."), std::string::npos);
  screens.push_back(Masked(caller.Screen().Text()));
  ASSERT_TRUE(caller.Answer("<MORE>", noise + " "));
  screens.push_back(Masked(caller.Screen().Text()));
  ASSERT_TRUE(caller.Answer("<MORE>", std::string("\r\0", 2)));  // one Enter, not two keys
  screens.push_back(Masked(caller.Screen().Text()));
  ASSERT_TRUE(caller.Answer("Your wish ", noise + enters + "g"));
  screens.push_back(Masked(caller.Screen().Text()));
  ASSERT_TRUE(caller.Answer("Your wish ", "p"));
  ASSERT_TRUE(caller.WaitFor("<MORE>")) << caller.Screen().Text();
  screens.push_back(Masked(caller.Screen().Text()));
  // Both requests were refused (WONT STATUS, DONT TERMINAL-TYPE): the client waits on nothing.
  const std::string answers = caller.Commands().substr(commandsBefore);
  EXPECT_NE(answers.find("\xfc\x05"), std::string::npos);
  EXPECT_NE(answers.find("\xfe\x18"), std::string::npos);
  const int before = AmountIn(caller.Screen().Row(18), "Here's your");
  const int counted = AmountIn(caller.Screen().Row(7), "Count out");
  ASSERT_GE(before, 0) << caller.Screen().Text();
  ASSERT_GE(counted, 0) << caller.Screen().Text();  // 0 when the pouch holds the whole price
  caller.Mark();
  caller.Send(" ");

  // Back at the host: the mail is read to the caller and a key waited for under it; then
  // the news, and the menu comes again.
  ASSERT_TRUE(caller.WaitFor("<MORE>")) << caller.Fresh();
  std::string afterVisit = caller.Fresh();
  EXPECT_NE(afterVisit.find("You seem to have a little more experience...."), std::string::npos);
  EXPECT_NE(afterVisit.find("You seem to have a little more charm...."), std::string::npos);
  caller.Pump(0.3);
  EXPECT_EQ(caller.Fresh().find("The day's news:"), std::string::npos);
  caller.Send("\r\n");
  ASSERT_TRUE(caller.WaitFor("Where to?")) << caller.Fresh();
  afterVisit = caller.Fresh();
  EXPECT_NE(afterVisit.find("The day's news:"), std::string::npos);
  EXPECT_NE(afterVisit.find("estrovan"), std::string::npos);
  // Command lines are applied, not shown, and every colour code is rendered.
  EXPECT_EQ(afterVisit.find('`'), std::string::npos);
  caller.Answer("Where to?", "q");
  caller.Pump(1.0);
  EXPECT_TRUE(caller.Closed());

  const int pay = before - counted;
  EXPECT_EQ(world.Gold(index), gold + (pay > 0 ? pay : 0));
  EXPECT_GE(world.Experience(index) - experience, level * 50 * level);
  EXPECT_LE(world.Experience(index) - experience, level * 100 * level);
  EXPECT_GE(world.Charm(index) - charm, 1);
  EXPECT_LE(world.Charm(index) - charm, 3);
  EXPECT_EQ(world.DailyRecord(index), TodayDayNumber());
  EXPECT_FALSE(world.host.Exists("MAIL4.DAT"));
  EXPECT_EQ(world.LockFiles(), std::vector<std::string>{});
}

// The same visit with the module on a pseudo-terminal and on the socket, side by side: the
// same screens at each question (numbers aside), each paid and recorded in full.
TEST(DuskhostServe, AWholeVisitOverTelnetPaysThePlayerThroughTheHostsMailReading) {
  std::vector<std::string> onPty, onSocket;
  std::thread pty([&] { PaidVisit("pty", onPty); });
  std::thread socket([&] { PaidVisit("socket", onSocket); });
  pty.join();
  socket.join();
  ASSERT_EQ(onPty.size(), 5u);
  EXPECT_EQ(onSocket, onPty);
}

TEST(DuskhostServe, EightCallersAtOnceOnEightNodes) {
  ServedWorld world(8);
  struct Result {
    std::string Failure;
    int Pay = 0;
    bool MailShown = false;
  };
  std::vector<Result> results(8);
  std::vector<int> gold(8), experience(8);
  for (int i = 0; i < 8; i++) {
    gold[static_cast<size_t>(i)] = world.Gold(i);
    experience[static_cast<size_t>(i)] = world.Experience(i);
  }
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&, i] {
      Result& result = results[static_cast<size_t>(i)];
      TelnetCaller caller(world.port);
      if (auto reached = ToTheHealer(caller, i + 1); !reached) {
        result.Failure = reached.message();
        return;
      }
      caller.Mark();
      caller.Send("w");
      if (!caller.WaitFor("<MORE>")) {
        result.Failure = "no <MORE> after walking away:\n" + caller.Screen().Text();
        return;
      }
      // "Here's your" comes only when there is pay.
      result.Pay = std::max(0, AmountIn(caller.Screen().Row(18), "Here's your"));
      caller.Mark();
      caller.Send(" ");
      // Mail, when there is any, waits for a key under it.
      for (const double until = Now() + kStoryWait;
           caller.Fresh().find("<MORE>") == std::string::npos &&
           caller.Fresh().find("Where to?") == std::string::npos;) {
        if (Now() > until || caller.Closed()) break;
        caller.Pump(0.05);
      }
      result.MailShown =
          caller.Fresh().find("You seem to have a nice days pay....") != std::string::npos;
      if (caller.Fresh().find("<MORE>") != std::string::npos) caller.Send(" ");
      if (!caller.WaitFor("Where to?")) {
        result.Failure = "no menu after the mail:\n" + caller.Fresh();
        return;
      }
      caller.Send("q\r\n");
      caller.Pump(0.5);
    });
  }
  for (auto& thread : callers) thread.join();

  for (int i = 0; i < 8; i++) {
    const Result& result = results[static_cast<size_t>(i)];
    SCOPED_TRACE("player index " + std::to_string(i));
    EXPECT_EQ(result.Failure, "");
    EXPECT_EQ(result.MailShown, result.Pay > 0);
    EXPECT_EQ(world.Gold(i), gold[static_cast<size_t>(i)] + result.Pay);
    EXPECT_EQ(world.Experience(i), experience[static_cast<size_t>(i)]);
    EXPECT_EQ(world.DailyRecord(i), TodayDayNumber());
    EXPECT_FALSE(world.host.Exists("MAIL" + std::to_string(i) + ".DAT"));
  }
  for (int i = 8; i < 12; i++) EXPECT_EQ(world.DailyRecord(i), 34700);
  EXPECT_EQ(world.LockFiles(), std::vector<std::string>{});
}

// A module of another kind in the list: it shows, in hexadecimal, the first 8 bytes that reach
// it. Telnet commands and the second byte of an Enter must not be among them.
TEST(DuskhostServe, OnlyTheCallersDataBytesReachTheModule) {
  ServedWorld world(1);
  world.host.Write("bytes.sh", "#!/bin/sh\nhead -c 8 | od -An -tx1\n");
  ::chmod(world.host.Path("bytes.sh").c_str(), 0755);
  world.host.Write("3RDPARTY.DAT", world.host.Read("3RDPARTY.DAT") + world.host.Path("bytes.sh") +
                                       " *\r\n`0B`2ytes\r\n");
  TelnetCaller caller(world.port);
  ASSERT_TRUE(caller.Answer("Which player", "1\r\n"));
  ASSERT_TRUE(caller.Answer("Where to?", "2"));
  caller.Pump(0.5);
  caller.Send(
      std::string("a\r\nb\r\0\xff\xfdtc\xff\xff\xff\xfa\x18x\xff\xf0"
                  "d\r",
                  20));
  ASSERT_TRUE(caller.WaitFor("Where to?", 5.0)) << caller.Fresh();
  EXPECT_NE(caller.Fresh().find(" 61 0d 62 0d 63 ff 64 0d"), std::string::npos) << caller.Fresh();
}

pid_t ChildOf(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                   "/children");
  pid_t child = -1;
  in >> child;
  return child;
}

TEST_P(ServedLine, AHangUpMidStoryOrAtAQuestionEndsTheModuleWithinASecond) {
  ServedWorld world(1, GetParam());
  // In the story's pauses (the module is sending) and at a question (it is waiting for a key).
  for (const char* point : {"all is well in the realm", "Which way, "}) {
    SCOPED_TRACE(point);
    TelnetCaller caller(world.port);
    ASSERT_TRUE(caller.Answer("Which player", "3\r\n"));
    ASSERT_TRUE(caller.Answer("Where to?", "1"));
    ASSERT_TRUE(caller.WaitFor(point)) << caller.Screen().Text();
    pid_t module = ChildOf(world.Pid());
    ASSERT_GT(module, 0);
    // The module's standard input is what the front door hands over.
    std::error_code error;
    const std::string input = fs::read_symlink("/proc/" + std::to_string(module) + "/fd/0", error);
    EXPECT_EQ(input.rfind(std::string(GetParam()) == "socket" ? "socket:" : "/dev/pts/", 0), 0u)
        << input;
    caller.HangUp();
    const double hungUp = Now();
    while (::kill(module, 0) == 0 && Now() - hungUp < 3.0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A story pause (Delay) looks at nothing until it is over, so mid-story the hang-up is
    // seen up to one pause (18 ticks, about a second) later; at a question, at once.
    const double bound = std::string(point) == "Which way, " ? 1.0 : 2.0;
    EXPECT_LT(Now() - hungUp, bound);
  }
  // The one node is free again: the next caller is let in, not turned away.
  TelnetCaller next(world.port);
  EXPECT_TRUE(next.WaitFor("Which player", 3.0)) << next.Data();
  // The cut-off visits count as no day's play and leave no lock behind.
  EXPECT_EQ(world.DailyRecord(2), 34700);
  EXPECT_EQ(world.LockFiles(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(BothLines, ServedLine, ::testing::Values("pty", "socket"),
                         [](const auto& param) { return std::string(param.param); });

}  // namespace
}  // namespace kvarn::harness

namespace kvarn::harness {
namespace {

// The front door's accepted callers' sockets, each with its TCP_NODELAY setting, seen
// through copies of the server's own descriptors (pidfd_getfd).
std::vector<int> CallerSocketsNoDelay(pid_t server) {
  std::vector<int> settings;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
  if (pidfd < 0) return settings;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(server) + "/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error).string().rfind("socket:", 0) != 0) continue;
    int fd =
        static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
    if (fd < 0) continue;
    int listening = 1, type = 0, noDelay = 0;
    socklen_t size = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
    size = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
    size = sizeof(int);
    if (listening == 0 && type == SOCK_STREAM &&
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size) == 0) {
      settings.push_back(noDelay);
    }
    ::close(fd);
  }
  ::close(pidfd);
  return settings;
}

TEST(DuskhostServe, CallersSocketsSendWithoutDelay) {
  ServedWorld world(2);
  TelnetCaller first(world.port), second(world.port);
  ASSERT_TRUE(first.WaitFor("Which player"));
  ASSERT_TRUE(second.WaitFor("Which player"));
  std::vector<int> settings = CallerSocketsNoDelay(world.Pid());
  if (settings.empty())
    GTEST_SKIP() << "the server's descriptors cannot be copied here (pidfd_getfd)";
  EXPECT_EQ(settings, std::vector<int>({1, 1}));
}

}  // namespace
}  // namespace kvarn::harness

namespace kvarn::harness {
namespace {

// A figure of /proc/PID/status in KiB ("VmHWM": the peak resident size).
long long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A caller sends Enter after Enter at the player question and never reads: every one is
// answered with the question again. What the board holds for that caller stays bounded
// (it stops reading the caller), the other callers are served meanwhile, and once the
// flooder hangs up its node is free.
TEST(DuskhostServe, ACallerWhoFloodsAndNeverReadsIsHeldToABoundedQueue) {
  ServedWorld world(2);
  TelnetCaller flooder(world.port);
  const long long peakBefore = StatusKiB(world.Pid(), "VmHWM");
  ASSERT_GT(peakBefore, 0);
  // 4 MB of Enters would be 92 MB of questions held if all were read and answered.
  const std::string enters(64 * 1024, '\r');
  ::fcntl(flooder.Fd(), F_SETFL, ::fcntl(flooder.Fd(), F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  for (double stalled = Now(); sent < 4 * 1024 * 1024 && Now() - stalled < 1.0;) {
    ssize_t n = ::send(flooder.Fd(), enters.data(), enters.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      stalled = Now();
    } else {
      pollfd out{flooder.Fd(), POLLOUT, 0};
      ::poll(&out, 1, 100);
    }
  }
  // The other node's caller is answered at once, flood or not.
  TelnetCaller other(world.port);
  const double called = Now();
  ASSERT_TRUE(other.Answer("Which player", "3\r\n")) << other.Data();
  ASSERT_TRUE(other.WaitFor("Where to?", 5.0)) << other.Data();
  EXPECT_LT(Now() - called, 2.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what was read is answered
  const long long grown = StatusKiB(world.Pid(), "VmHWM") - peakBefore;
  // Under AddressSanitizer, shadow memory and quarantine make resident size say nothing of
  // what the board holds.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(grown, 4 * 1024) << "KiB more at the peak after " << sent << " bytes of Enters";
#else
  (void)grown;
#endif

  // The flooder hangs up with the board's answers unread (a reset): its node is free.
  flooder.HangUp();
  TelnetCaller next(world.port);
  ASSERT_TRUE(next.WaitFor("Which player", 3.0)) << next.Data();
  EXPECT_EQ(next.Data().find("All nodes are busy"), std::string::npos);
}

// --line socket: the board hands the connection to the module only once the menus' bytes
// have all gone out, however slowly the caller takes them, and serves the other callers
// meanwhile. The caller answers 200,000 times wrong, then picks a player and the place,
// and reads nothing for six seconds: the 4.8 MB of answers are more than the kernel holds
// for it. Then it reads them all, the module's screen after them.
TEST(DuskhostServe, OnTheSocketTheMenusLastBytesGoOutBeforeTheModulesFirst) {
  ServedWorld world(2, "socket");
  // A small receive buffer: the menus' bytes are still held by the board, not by the
  // kernel, when the place is picked.
  TelnetCaller slow(world.port, 4096);
  ASSERT_TRUE(slow.WaitFor("Which player"));
  const int wrong = 200000;
  std::string keys;
  for (int i = 0; i < wrong; i++) keys += "x\r";
  keys += "2\r1\r";
  // Sent from a thread of its own: the board may stop reading until answers are taken.
  std::thread typing([&] {
    for (size_t at = 0; at < keys.size();) {
      ssize_t n = ::send(slow.Fd(), keys.data() + at, keys.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TelnetCaller other(world.port);
  const double called = Now();
  EXPECT_TRUE(other.WaitFor("Which player", 5.0)) << other.Data();
  EXPECT_LT(Now() - called, 1.0);  // the board is not waiting on the slow caller
  std::this_thread::sleep_for(std::chrono::seconds(6));
  // Read raw (the telnet commands are all before the answers): 4.8 MB through the
  // terminal emulator would take seconds.
  std::string data = slow.Data();
  char chunk[65536];
  for (double until = Now() + kStoryWait;
       data.find("Which way, ", data.size() < 4096 ? 0 : data.size() - 4096) ==
       std::string::npos;) {
    pollfd in{slow.Fd(), POLLIN, 0};
    ASSERT_GT(::poll(&in, 1, 1000), 0) << data.substr(data.size() - 300);
    ssize_t n = ::recv(slow.Fd(), chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0) << data.substr(data.size() - 300);
    data.append(chunk, static_cast<size_t>(n));
    ASSERT_LT(Now(), until) << data.substr(data.size() - 300);
  }
  typing.join();
  EXPECT_EQ(Count(data, "Which player (1-12, Q to leave)? "), static_cast<size_t>(wrong) + 1);
  // The place's echo and the menu's last line end, then at once the module's title screen.
  const size_t title = data.rfind("\x1b[2J", data.find("THE KESTROVAN"));
  ASSERT_NE(title, std::string::npos);
  ASSERT_GE(title, 13u);
  EXPECT_EQ(data.substr(title - 13, 13), "Where to? 1\r\n");
}

// An Other Places menu longer than the connection holds (its bytes are still the board's
// when the place is picked): the connection is handed over only once they have all gone out
// (a hand-over with bytes held would send them after the whole visit, in front of the host's
// next screen).
TEST(DuskhostServe, OnTheSocketTheModuleGetsTheConnectionOnlyOnceTheMenusAreOut) {
  ServedWorld world(1, "socket");
  std::string list = world.host.Read("3RDPARTY.DAT");
  for (int i = 0; i < 60000; i++)
    list += "/bin/true *\r\n`2Elsewhere " + std::string(60, '.') + "\r\n";
  world.host.Write("3RDPARTY.DAT", list);
  TelnetCaller caller(world.port, 4096);
  caller.Send("2\r1\r");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string data;
  char chunk[4096];
  for (double until = Now() + kStoryWait; data.find("THE KESTROVAN") == std::string::npos;) {
    // A pause in the bytes is no failure: the board reads the long list and the module
    // starts in it, both slow under a sanitizer on a loaded machine. Only the deadline is.
    pollfd in{caller.Fd(), POLLIN, 0};
    const int left = static_cast<int>((until - Now()) * 1000) + 1;
    ASSERT_GT(::poll(&in, 1, left > 0 ? left : 0), 0)
        << data.substr(data.size() > 300 ? data.size() - 300 : 0);
    ssize_t n = ::recv(caller.Fd(), chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0);
    data.append(chunk, static_cast<size_t>(n));
    ASSERT_LT(Now(), until);
  }
  const size_t title = data.rfind("\x1b[2J", data.find("THE KESTROVAN"));
  ASSERT_NE(title, std::string::npos);
  ASSERT_GE(title, 13u);
  EXPECT_EQ(data.substr(title - 13, 13), "Where to? 1\r\n");
  EXPECT_NE(data.find("60001"), std::string::npos);  // the whole menu came first
}

// The same player on two nodes: refused with a clear line, at the board and at a local
// game of another process, both ways; another player is free; once the first node's
// module is gone the player can be had again.
TEST(DuskhostServe, APlayerIsOnOneNodeAtATime) {
  ServedWorld world(3);
  TelnetCaller first(world.port);
  ASSERT_TRUE(first.Answer("Which player", "3\r\n"));
  ASSERT_TRUE(first.WaitFor("Where to?"));
  TelnetCaller second(world.port);
  ASSERT_TRUE(second.Answer("Which player", "3\r\n"));
  ASSERT_TRUE(second.WaitFor("Which player")) << second.Fresh();
  EXPECT_NE(second.Fresh().find("Brother Tam is already on node 1. A player can be on one node "
                                "at a time.\x1b[0;37m\r\nWhich player (1-12, Q to leave)? "),
            std::string::npos)
      << second.Fresh();

  // A local game of the same player, another process, is refused too.
  const std::string play = std::string(DUSKHOST_BINARY) + " play " + world.host.Path();
  HostDir capture;
  const int status =
      std::system((play + " --player 3 </dev/null >/dev/null 2>" + capture.Path("err")).c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(capture.Read("err"),
            "duskhost: Brother Tam is already on node 1. A player can be on one node at a "
            "time.\n");
  // And a player in a local game is refused at the board.
  PtyProgram local(DUSKHOST_BINARY, {"play", world.host.Path(), "--player", "4"});
  ASSERT_TRUE(local.WaitForText("Where to?")) << local.Screen().Text();
  second.Mark();
  second.Send("4\r\n");
  ASSERT_TRUE(second.WaitFor("Which player")) << second.Fresh();
  EXPECT_NE(second.Fresh().find("Wren is already in a local game at the host."), std::string::npos)
      << second.Fresh();
  // Another player is free.
  ASSERT_TRUE(second.Answer("Which player", "5\r\n"));
  ASSERT_TRUE(second.WaitFor("Where to?")) << second.Fresh();

  // The first caller goes into the module and hangs up there; the player is free again
  // once that module has ended, for a caller of the board and for a local game.
  ASSERT_TRUE(first.Answer("Where to?", "1"));
  ASSERT_TRUE(first.WaitFor("Which way, ")) << first.Screen().Text();
  first.HangUp();
  TelnetCaller third(world.port);
  ASSERT_TRUE(third.WaitFor("Which player"));
  bool had = false;
  for (double until = Now() + 3.0; !had && Now() < until;) {
    third.Mark();
    third.Send("3\r\n");
    had = third.WaitFor("Where to?", 0.3);
  }
  EXPECT_TRUE(had) << third.Fresh();
}

// A caller whose module has ended is back at the host and keeps the node: the next caller
// is given another one.
TEST(DuskhostServe, ACallerBackFromTheModuleKeepsTheNode) {
  ServedWorld world(2);
  TelnetCaller first(world.port);
  ASSERT_TRUE(first.WaitFor("Which player"));
  EXPECT_NE(first.Data().find("\r\nNode 1"), std::string::npos) << first.Data();
  ASSERT_TRUE(first.Answer("Which player", "3\r\n"));
  ASSERT_TRUE(first.Answer("Where to?", "1"));
  ASSERT_TRUE(first.Answer("Which way, ", "t"));  // slinks away: the module ends
  ASSERT_TRUE(first.WaitFor("Where to?", 10.0)) << first.Fresh();
  first.Pump(1.0);  // the module's end is reaped
  TelnetCaller second(world.port);
  ASSERT_TRUE(second.WaitFor("Which player")) << second.Data();
  EXPECT_NE(second.Data().find("\r\nNode 2"), std::string::npos) << second.Data();
}

// A host file that cannot be written when a caller needs it (the node file is a directory
// here): the caller is told why and hung up, and the board goes on. Marks that cannot be
// kept at all (ONLINE.DAT a directory) keep the board from starting, saying why.
TEST(DuskhostServe, AHostFileThatCannotBeWrittenEndsThatCallersSessionNotTheBoard) {
  HostDir logs;
  ServedWorld world(2, "pty", logs.Path("stderr"));
  ASSERT_EQ(::mkdir(world.host.Path("INFO.1").c_str(), 0755), 0);
  TelnetCaller caller(world.port);
  ASSERT_TRUE(caller.Answer("Which player", "3\r\n"));
  ASSERT_TRUE(caller.Answer("Where to?", "1"));
  caller.Pump(1.0);
  EXPECT_TRUE(caller.Closed());
  const std::string why = "cannot replace " + world.host.Path() + "/INFO.1: Is a directory";
  EXPECT_NE(caller.Fresh().find("The host has a problem: " + why + "\r\n"), std::string::npos)
      << caller.Fresh();
  TelnetCaller next(world.port);
  EXPECT_TRUE(next.WaitFor("Which player", 3.0)) << next.Data();
  // The sysop reads the same on the board's standard error, with the node.
  EXPECT_EQ(logs.Read("stderr"), "duskhost: node 1: " + why + "\n");

  HostDir other;
  ASSERT_EQ(std::system((std::string(DUSKHOST_BINARY) + " new " + other.Path() + " --kvarn " +
                         KVARN_BINARY + " </dev/null >/dev/null")
                            .c_str()),
            0);
  ASSERT_EQ(::mkdir(other.Path("ONLINE.DAT").c_str(), 0755), 0);
  Captured refused = RunCaptured(std::string(DUSKHOST_BINARY) + " serve " + other.Path() +
                                 " --listen 127.0.0.1:0");
  EXPECT_EQ(refused.Status, 1);
  EXPECT_EQ(refused.Err, "duskhost: cannot open " + other.Path() + "/ONLINE.DAT: Is a directory\n");
}

// A subnegotiation longer than the telnet parser holds is dropped to its IAC SE, and a
// cursor or function key's sequence whole: none of it is echoed or taken into the answer,
// and the answer after it is.
TEST(DuskhostServe, TheMenusTakeNoLongSubnegotiationOrKeySequenceAsKeys) {
  ServedWorld world(1);
  TelnetCaller caller(world.port);
  ASSERT_TRUE(caller.WaitFor("Which player"));
  caller.Mark();
  caller.Send(std::string("\xff\xfa\x1f", 3) + std::string(40000, '7') + "\xff\xf0" +
              "\x1b[A\x1bOP\x1b[15~2\r\n");
  ASSERT_TRUE(caller.WaitFor("Where to?")) << caller.Fresh();
  const std::string shown = caller.Fresh();
  EXPECT_NE(shown.find("Other Places\x1b[0;32m - \x1b[0;1;32mMara"), std::string::npos) << shown;
  for (const char* echoed : {"77", "[A", "OP", "15~"}) {
    EXPECT_EQ(shown.find(echoed), std::string::npos) << echoed << " in " << shown;
  }
}

// The board's log: a line for each call, player, module and ending, with the time and node.
TEST(DuskhostServe, ALogLineForEachCallPlayerModuleAndEnding) {
  ServedWorld world(1, "pty", "", true);
  {
    TelnetCaller caller(world.port);
    ASSERT_TRUE(caller.WaitFor("Which player"));
    TelnetCaller turnedAway(world.port);  // the one node is in use
    turnedAway.Pump(0.5);
    EXPECT_TRUE(turnedAway.Closed());
    ASSERT_TRUE(caller.Answer("Which player", "1\r\n"));
    ASSERT_TRUE(caller.Answer("Where to?", "1"));
    ASSERT_TRUE(caller.Answer("Which way, ", "t"));  // slinks away: the module ends
    ASSERT_TRUE(caller.Answer("Where to?", "q"));
    caller.Pump(0.5);
    TelnetCaller idle(world.port);
    ASSERT_TRUE(idle.WaitFor("Which player"));
  }  // the next caller, on the node the first has left, hangs up
  const std::string log = world.Log("the call ended: hung up\n");
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  const std::string who = "node 1: Sir Aldous \\(player 1\\)";
  const std::regex expected(
      stamp + "node 1: a call from 127\\.0\\.0\\.1:[0-9]+\n" + stamp +
      "a call from 127\\.0\\.0\\.1:[0-9]+ turned away: every node is busy\n" + stamp + who + "\n" +
      stamp + who + " goes to Let's Wander The Forest\n" + stamp + who +
      " is back from the module\n" + stamp + who + ": the call ended: left at Other Places\n" +
      stamp + "node 1: a call from 127\\.0\\.0\\.1:[0-9]+\n" + stamp +
      "node 1: the call ended: hung up\n");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

// One front door per host directory: a second is refused while the first runs. The nodes
// are shared with duskhost play --node: a node that either has is not handed out by the
// other, and one given back is free again.
TEST(DuskhostServe, OneFrontDoorPerDirectoryAndItsNodesSharedWithPlay) {
  ServedWorld world(3);
  const std::string serve = std::string(DUSKHOST_BINARY) + " serve " + world.host.Path();
  Captured second = RunCaptured("timeout 10 " + serve + " --listen 127.0.0.1:0");
  EXPECT_EQ(second.Status, 1);
  EXPECT_EQ(second.Err,
            "duskhost: " + world.host.Path() + " is served by another duskhost serve already\n");
  EXPECT_EQ(second.Out, "");

  PtyProgram door(DUSKHOST_BINARY, {"play", world.host.Path(), "--node", "1"});
  ASSERT_TRUE(door.WaitForText("Which player")) << door.Screen().Text();
  TelnetCaller caller(world.port);
  ASSERT_TRUE(caller.WaitFor("Which player"));
  EXPECT_NE(caller.Data().find("\r\nNode 2. "), std::string::npos) << caller.Data();
  Captured busy = RunCaptured(std::string(DUSKHOST_BINARY) + " play " + world.host.Path() +
                              " --node 2 --player 5");
  EXPECT_EQ(busy.Status, 1);
  EXPECT_EQ(busy.Err, "duskhost: node 2 is in use\n");
  // The caller who leaves lets go of the node and the player together, at once.
  ASSERT_TRUE(caller.Answer("Which player", "5\r"));
  ASSERT_TRUE(caller.WaitFor("Where to?"));
  const std::string player5 =
      std::string(DUSKHOST_BINARY) + " play " + world.host.Path() + " --player 5";
  EXPECT_EQ(RunCaptured(player5).Status, 1);
  caller.Mark();
  caller.Send("q");
  caller.Pump(0.5);
  EXPECT_TRUE(caller.Closed());
  Captured freed = RunCaptured(player5);
  EXPECT_EQ(freed.Status, 0) << freed.Err;
  PtyProgram again(DUSKHOST_BINARY, {"play", world.host.Path(), "--node", "2"});
  EXPECT_TRUE(again.WaitForText("Which player")) << again.Screen().Text();
}

// A module that ignores the hang-up and SIGTERM: the board escalates to SIGKILL, and the
// node is free again within the three signals' grace, not when the module pleases.
TEST(DuskhostServe, AModuleThatIgnoresTheHangUpIsKilledAndItsNodeFreed) {
  ServedWorld world(1);
  world.host.Write("stubborn.sh",
                   "#!/bin/sh\ntrap '' HUP TERM\necho stubborn ready\n"
                   "while :; do sleep 1; done\n");
  ::chmod(world.host.Path("stubborn.sh").c_str(), 0755);
  world.host.Write("3RDPARTY.DAT", world.host.Read("3RDPARTY.DAT") +
                                       world.host.Path("stubborn.sh") + " *\r\nStubborn\r\n");
  TelnetCaller caller(world.port);
  ASSERT_TRUE(caller.Answer("Which player", "1\r\n"));
  ASSERT_TRUE(caller.Answer("Where to?", "2"));
  ASSERT_TRUE(caller.WaitFor("stubborn ready", 5.0)) << caller.Fresh();
  const pid_t module = ChildOf(world.Pid());
  ASSERT_GT(module, 0);
  caller.HangUp();
  const double hungUp = Now();
  // SIGHUP, 300 ms, SIGTERM, 300 ms, SIGKILL: gone (and reaped) within a second.
  while (::kill(module, 0) == 0 && Now() - hungUp < 5.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(Now() - hungUp, 1.5);
  TelnetCaller next(world.port);
  EXPECT_TRUE(next.WaitFor("Which player", 3.0)) << next.Data();
}

// SIGTERM to the board while a caller is in the module: the caller is hung up, the module
// ends, and so does the board, at once.
TEST(DuskhostServe, SigtermEndsTheBoardAndEveryModuleItRuns) {
  ServedWorld world(2);
  TelnetCaller caller(world.port);
  ASSERT_TRUE(caller.Answer("Which player", "3\r\n"));
  ASSERT_TRUE(caller.Answer("Where to?", "1"));
  ASSERT_TRUE(caller.WaitFor("Which way, ")) << caller.Screen().Text();
  const pid_t module = ChildOf(world.Pid());
  ASSERT_GT(module, 0);
  ASSERT_EQ(::kill(world.Pid(), SIGTERM), 0);
  const double sent = Now();
  // The board has ended once it is a zombie (ServedWorld reaps it).
  auto ended = [&] {
    std::ifstream in("/proc/" + std::to_string(world.Pid()) + "/stat");
    std::string pid, name, state;
    in >> pid >> name >> state;
    return state == "Z";
  };
  while (!ended() && Now() - sent < 5.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(Now() - sent, 1.5);
  EXPECT_NE(::kill(module, 0), 0);  // the module is gone (and was reaped by the board)
  caller.Pump(1.0);
  EXPECT_TRUE(caller.Closed());
}

}  // namespace
}  // namespace kvarn::harness
