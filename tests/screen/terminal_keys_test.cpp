// The keys of a terminal at a question, on the local keyboard and on the caller's line (a
// telnet socket on standard input/output): a cursor, function or editing key's escape
// sequence is one key, the PC's extended key, which no question takes; its letters never
// answer, also when the sequence arrives in two writes; a lone ESC is still ESC. A control
// sequence of any length (a terminal's report, a flood) answers nothing either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

// Every byte of the sequences below is a key of the question, and so are ESC and "h":
// whatever the decoder lets through answers it.
const std::string kAsk = std::string("ask:HFPABCDO[1~\x1b") + "h?;0123456789cT";

enum class Side { LocalKeyboard, CallerLine };

// The door probe asking kAsk on the side; the test types on the local terminal, or on its
// end of the socket that is the probe's standard input and output.
class Question {
 public:
  explicit Question(Side side) : side_(side) {
    std::vector<std::string> args = {kAsk};
    RunOptions options;
    if (side == Side::CallerLine) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair");
      caller_ = pair[0];
      program_ = pair[1];
      args.insert(args.end(), {"speed=38400", "port=1", "fossil=1"});
      options.stdinFd = options.stdoutFd = program_;
      host_.Write("KVARN.INI", "Console = console.log\n");
    }
    options.dir = host_.Path();
    run_ = std::make_unique<PtyProgram>(DOOR_PROBE, args, options);
    // The probe holds its end now: the line ends when the probe does.
    if (program_ >= 0) ::close(program_);
    program_ = -1;
  }
  ~Question() {
    run_.reset();
    for (int fd : {caller_, program_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool Ready() {
    if (side_ == Side::LocalKeyboard) return run_->WaitForText("ready");
    while (received_.find("ready ") == std::string::npos) {
      if (!ReadLine(kDefaultTimeout)) return false;
    }
    return true;
  }
  void Type(const std::string& bytes) {
    if (side_ == Side::LocalKeyboard) {
      run_->Type(bytes);
    } else {
      // The probe may have ended already (a key answered too early): no SIGPIPE for that.
      (void)::send(caller_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
  }
  // The answer's bytes in hex ("68") once the question was answered (the probe then ends),
  // or "" while it was not within the seconds.
  std::string Answer(double seconds) {
    if (run_->WaitForExit(seconds) != 0) return "";
    if (side_ == Side::CallerLine) {
      while (ReadLine(1.0)) {
      }
    }
    const std::string& all = side_ == Side::LocalKeyboard ? run_->Raw() : received_;
    const size_t at = all.find("KEY=");
    if (at == std::string::npos) return "no answer shown";
    return all.substr(at + 4, all.find('\r', at) - at - 4);
  }

 private:
  // Reads what the probe sent on the line; false at its end or after the timeout.
  bool ReadLine(double timeout) {
    pollfd in{caller_, POLLIN, 0};
    if (::poll(&in, 1, static_cast<int>(timeout * 1000)) <= 0) return false;
    char buffer[256];
    ssize_t n = ::read(caller_, buffer, sizeof buffer);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  Side side_;
  HostDir host_;
  int caller_ = -1, program_ = -1;
  std::unique_ptr<PtyProgram> run_;
  std::string received_;
};

TEST(TerminalKeys, ASequenceIsOneKeyThatAnswersNothingOnBothSides) {
  const struct {
    const char* Name;
    std::string First, Then;  // Then follows First 5 ms later
    const char* Answer;       // what answers the question: "68" is the "h" typed after
  } kCases[] = {
      {"Home", "\x1b[H", "", "68"},
      {"End", "\x1b[F", "", "68"},
      {"F1", "\x1bOP", "", "68"},
      {"Up", "\x1b[A", "", "68"},
      {"Down", "\x1b[B", "", "68"},
      {"Right", "\x1b[C", "", "68"},
      {"Left", "\x1b[D", "", "68"},
      {"ESC [ 1 ~ (Home)", "\x1b[1~", "", "68"},
      {"Home in two writes", "\x1b", "[H", "68"},
      // A terminal's device attributes, longer than any key's sequence, its first 33 bytes
      // first; and a flood of 10,000 parameter digits.
      {"device attributes in two writes", "\x1b[?64;1;2;6;9;15;16;17;18;21;22;2", "8c", "68"},
      {"10,000 digits", "\x1b[" + std::string(10000, '7') + "T", "", "68"},
      {"a lone ESC", "\x1b", "", "1B"},
  };
  for (Side side : {Side::LocalKeyboard, Side::CallerLine}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(
          std::string(side == Side::LocalKeyboard ? "local keyboard: " : "caller's line: ") +
          c.Name);
      // A short sequence's rest must come well inside the program's 30 ms wait for it. On a
      // busy machine the test's own 5 ms pause can last longer than that: it has then sent
      // a lone ESC and other keys, which the program rightly takes as such, so that try
      // says nothing and the case is tried again. (A first part of 32 bytes or more is a
      // long sequence, which waits for its end however long it takes.)
      bool tried = false;
      for (int attempt = 0; attempt < 20 && !tried; attempt++) {
        Question question(side);
        ASSERT_TRUE(question.Ready());
        const double start = Now();
        question.Type(c.First);
        if (!c.Then.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          question.Type(c.Then);
          if (c.First.size() < 32 && Now() - start > 0.02) continue;
        }
        tried = true;
        if (std::string(c.Answer) == "68") {
          EXPECT_EQ(question.Answer(0.2), "") << "the sequence answered";
          question.Type("h");
        }
        EXPECT_EQ(question.Answer(kDefaultTimeout), c.Answer);
      }
      EXPECT_TRUE(tried) << "the rest never followed within 20 ms";
    }
  }
}

}  // namespace
}  // namespace kvarn::harness
