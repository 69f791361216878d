// The soak's board, callers and checks (see soak_driver.h).
#include "soak_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include "harness/harness.h"

namespace kvarn::soak {

namespace {

namespace fs = std::filesystem;
using harness::HostDir;
using harness::Now;

// PLAYER.DAT is a plain array of these records, so player n starts at byte n * 236; the first soak
// player, 12, starts at byte 2832.
constexpr int kRecordSize = 236;
constexpr int kDemoPlayers = 12;         // `duskhost new` makes these; they never visit here
constexpr double kPromptTimeout = 60.0;  // the longest story pause is a few seconds
// Compared byte for byte with the second line of every news entry the soak added.
const std::string kSeparator = "`." + std::string(32, ' ') + "`2-`0=`2-`0=`2-`0=`2-";

// Player 12 becomes "`2Soak`012". The news check in RunSoak looks for the same prefix, so the two
// must change together.
std::string SoakName(int index) { return "`2Soak`0" + std::to_string(index); }

// A player record in the host's layout: the fields the module reads, the rest zero.
std::string PlayerRecordBytes(int index) {
  std::string record(kRecordSize, '\0');
  const std::string name = SoakName(index);
  // The name is length-prefixed: byte 0 holds its length and the text follows from byte 1 with no
  // terminator. For player 12 the length is 10.
  record[0] = static_cast<char>(name.size());
  record.replace(1, name.size(), name);
  // Levels run from 1 to 12 and start again: player 12 gets 1, player 23 gets 12. The two bytes
  // set below repeat within the same cycle, so twelve players in a row cover every mix made here.
  const int level = 1 + index % 12;
  record[127] = static_cast<char>(level);
  record[162] = static_cast<char>(index % 3 == 0 ? 5 : 0);
  record[180] = static_cast<char>(index % 2);
  return record;
}

// Splits CR LF text into lines; false when the text does not end in CR LF or holds a bare
// CR or LF.
bool SplitLines(const std::string& text, std::vector<std::string>& lines) {
  // Lines are appended to the caller's vector, and those found before a bad one stay in it. Empty
  // text is accepted and adds no lines.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) return false;
    std::string line = text.substr(start, end - start);
    // Catches a stray mark inside a line: in "a\r\r\n" the pair is found at 2, which leaves "a\r"
    // and fails.
    if (line.find_first_of("\r\n") != std::string::npos) return false;
    lines.push_back(line);
    start = end + 2;
  }
  return true;
}

// A telnet caller on loopback: telnet commands are dropped from what it receives.
class Caller {
 public:
  explicit Caller(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor that throws gets no destructor call, so the socket has to be closed here.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
  }
  ~Caller() { HangUp(); }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // MSG_NOSIGNAL turns a send on a line the host has closed into an error return; SIGPIPE would by
  // default end the whole driver with all its callers.
  void Send(const std::string& bytes) {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Moves the start of Fresh past everything received so far, so a prompt already answered is
    // not matched again.
    mark_ = data_.size();
  }
  // Setting fd_ to -1 lets the destructor call this again without closing a descriptor number that
  // another thread may have been given since.
  void HangUp() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Closed() const { return closed_; }
  // What came since the last Send.
  std::string Fresh() const { return data_.substr(mark_); }
  const std::string& All() const { return data_; }
  // Waits at most the given time and does one read, returning as soon as something arrives. A
  // timeout changes nothing; end of stream or a read error sets closed_ for good.
  void Pump(double seconds) {
    pollfd in{fd_, POLLIN, 0};
    if (::poll(&in, 1, static_cast<int>(seconds * 1000)) <= 0) return;
    char buffer[8192];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return;
    }
    for (ssize_t i = 0; i < n; i++) Take(static_cast<unsigned char>(buffer[i]));
  }
  bool WaitFor(const std::string& text, double timeout) {
    const double until = Now() + timeout;
    // The text is looked for before closed_ is tested, so a prompt that arrives just ahead of the
    // close still counts. Searching all of Fresh also finds text split over two reads.
    while (Fresh().find(text) == std::string::npos) {
      if (Now() > until || closed_) return false;
      Pump(0.05);
    }
    return true;
  }

 private:
  // Runs one byte through the telnet states. state_ lives across calls, so a command cut in two by
  // a read boundary is still dropped whole.
  void Take(unsigned char c) {
    switch (state_) {
      case 0:
        if (c == 255) {
          state_ = 1;
        } else {
          data_ += static_cast<char>(c);
        }
        break;
      case 1:  // after IAC
        // A doubled 255 stands for one data byte of 255.
        if (c == 255) {
          data_ += static_cast<char>(c);
          state_ = 0;
        } else {
          // WILL, WONT, DO and DONT (251 to 254) carry one option byte, skipped in state 2; SB
          // (250) opens a subnegotiation; other commands end here. So 255 251 1 passes through
          // states 1, 2 and 0 and adds nothing to data_.
          state_ = c >= 251 && c <= 254 ? 2 : c == 250 ? 3 : 0;
        }
        break;
      case 2:
        state_ = 0;
        break;
      case 3:  // subnegotiation until IAC SE
        if (c == 255) state_ = 4;
        break;
      case 4:
        // Only SE (240) ends the subnegotiation; a doubled 255 inside it goes back to skipping.
        state_ = c == 240 ? 0 : 3;
        break;
    }
  }

  int fd_ = -1;
  int state_ = 0;
  bool closed_ = false;
  size_t mark_ = 0;
  std::string data_;
};

// HungUpLate means the farewell had already been received when the caller left. It is kept apart
// because the daily-play check then accepts either the old record or today's.
enum class Outcome { Finished, HungUp, HungUpLate, Fault };

// Far above any step a story should count to, since questions are numbered one by one from 3.
constexpr int kAtFarewell = 1000;

// One visit: the player is picked, the module chosen, and every question of the story
// answered with a random one of its keys; a caller who is to hang up does so at its moment,
// or at its step: 0 at the host's player question, 1 at its menu, 2 as the module starts,
// 3 and on at the story's questions in turn, kAtFarewell once the farewell shows. A caller
// with a step takes the longest way through the story.
Outcome Visit(int port, int playerIndex, double hangUpAfter, int hangUpStep, std::mt19937& random,
              std::string& fault) {
  // A caller turned away while a node is still being freed calls again, as callers do.
  std::unique_ptr<Caller> line;
  // One deadline covers all the calls together. A line that closes without the player question
  // leads to a short sleep and a new call; a refused connection throws and ends the visit.
  for (const double until = Now() + kPromptTimeout;;) {
    line = std::make_unique<Caller>(port);
    while (!line->Closed() && line->Fresh().find("Which player") == std::string::npos &&
           Now() < until)
      line->Pump(0.05);
    if (line->Fresh().find("Which player") != std::string::npos || Now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  Caller& caller = *line;
  // Records the last 600 bytes of the whole session, not just of Fresh, so the fault also shows
  // what came before the last answer.
  const auto stuck = [&](const std::string& where) {
    std::string tail =
        caller.All().substr(caller.All().size() > 600 ? caller.All().size() - 600 : 0);
    fault = "player " + std::to_string(playerIndex) + ": no " + where + "; last bytes: " + tail;
    return Outcome::Fault;
  };
  if (caller.Fresh().find("Which player") == std::string::npos) return stuck("player question");
  const auto hangUp = [&] {
    const bool late = caller.All().find("Escorting you back") != std::string::npos;
    caller.HangUp();
    return late ? Outcome::HungUpLate : Outcome::HungUp;
  };
  if (hangUpStep == 0) return hangUp();
  // The host's question counts players from one, so index 12 is sent as "13".
  caller.Send(std::to_string(playerIndex + 1) + "\r\n");
  if (!caller.WaitFor("Where to?", kPromptTimeout)) return stuck("Other Places menu");
  if (hangUpStep == 1) return hangUp();
  caller.Send("1\r\n");
  if (hangUpStep == 2) return hangUp();
  int step = 3;
  const double started = Now();
  double lastAnswer = Now();
  // A caller with a step always gets true and draws no random number. For the others pick(5) is
  // true five times in six and pick(3) half the time.
  const auto pick = [&](int sixths) {
    return hangUpStep >= 0 || std::uniform_int_distribution<int>(1, 6)(random) <= sixths;
  };
  for (;;) {
    // Looks through All because an answer sent in the pass that received the farewell would
    // already have moved it out of Fresh.
    if (hangUpStep == kAtFarewell && caller.All().find("Escorting you back") != std::string::npos) {
      return hangUp();
    }
    // A negative value means no timed hang-up. The clock runs from the choice of the module and
    // takes no heed of what is on the screen.
    if (hangUpAfter >= 0 && Now() - started >= hangUpAfter) {
      const bool late = caller.All().find("Escorting you back") != std::string::npos;
      caller.HangUp();
      return late ? Outcome::HungUpLate : Outcome::HungUp;
    }
    caller.Pump(0.02);
    const std::string fresh = caller.Fresh();
    // The first menu lies behind the mark set by sending "1", so seeing it again means the module
    // has handed the caller back. This is tested before Closed, so a line that ends right after
    // the menu still counts as finished.
    if (fresh.find("Where to?") != std::string::npos) {
      caller.Send("q\r\n");
      caller.Pump(0.2);
      return Outcome::Finished;
    }
    if (caller.Closed()) return stuck("menu after the visit (the line closed)");
    if (Now() - lastAnswer > kPromptTimeout) return stuck("question");
    std::string key;
    if (fresh.find("<MORE>") != std::string::npos ||
        fresh.find("Press a key, ") != std::string::npos) {
      key = " ";
    } else if (fresh.find("Which way, ") != std::string::npos &&
               fresh.find('?') != std::string::npos) {
      // The question mark shows the prompt has arrived to its end; until then key stays empty and
      // the loop reads on.
      key = pick(5) ? "h" : "t";
    } else if (fresh.find("Your wish ") != std::string::npos &&
               fresh.find('?', fresh.find("Your wish ")) != std::string::npos) {
      // The choices on offer tell which question this is. An unknown set is a fault at once, not a
      // wait for the timeout.
      if (fresh.find(")ure enough") != std::string::npos) {
        key = pick(5) ? "s" : "n";
      } else if (fresh.find(")o back for the kestrovan") != std::string::npos) {
        key = pick(3) ? "g" : "h";
      } else if (fresh.find(")ay the difference") != std::string::npos) {
        key = pick(3) ? "p" : "w";
      } else {
        return stuck("known choice at \"Your wish\"");
      }
    }
    // step advances only when a question is recognised, and the caller leaves before answering.
    // With hangUpStep 4 the first question, step 3, is answered and the second is left open.
    if (!key.empty() && step++ == hangUpStep) return hangUp();
    if (!key.empty()) {
      caller.Send(key);
      lastAnswer = Now();
    }
  }
}

// The module processes still running in the host directory.
std::vector<pid_t> ModuleProcesses(const std::string& hostDir, const std::string& kvarn) {
  std::vector<pid_t> found;
  std::error_code error;
  // The links under /proc hold resolved absolute paths, so both paths must be resolved too before
  // they can compare equal.
  const fs::path program = fs::canonical(kvarn, error);
  const fs::path dir = fs::canonical(hostDir, error);
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    // Both links must match, so modules run from another host directory are not counted. A process
    // that ends during the walk yields an empty path and is passed over.
    if (fs::read_symlink(entry.path() / "exe", ignored) == program &&
        fs::read_symlink(entry.path() / "cwd", ignored) == dir) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

}  // namespace

// Builds a fresh host directory, adds one player per visit, and saves the files' contents before
// the server starts. One thread per node then makes the visits, and the files are checked once the
// modules and server have been given time to end. Broken expectations are collected in Faults, so
// one run can report several; an early return happens only when setup or server start fails.
SoakResult RunSoak(const SoakOptions& options) {
  SoakResult result;
  HostDir host;
  const std::string made = options.Duskhost + " new " + host.Path() + " --kvarn " + options.Kvarn +
                           " </dev/null >/dev/null";
  if (std::system(made.c_str()) != 0) {
    result.Faults.push_back("duskhost new failed");
    return result;
  }
  const int visits = options.Nodes * options.VisitsPerNode;
  std::string players = host.Read("PLAYER.DAT");
  // Exactly 12 records must come first, or the appended players would not sit at the indexes the
  // visits use. With 4 nodes and 5 visits each they are players 12 to 31.
  players.resize(static_cast<size_t>(kDemoPlayers) * kRecordSize, '\0');
  for (int i = 0; i < visits; i++) players += PlayerRecordBytes(kDemoPlayers + i);
  host.Write("PLAYER.DAT", players);
  const std::string newsBefore = host.Read("LOGNOW.TXT");
  const std::string dailyBefore = host.Read("KVARN.DTE");
  std::vector<std::pair<std::string, std::string>> demoMail;
  for (const auto& entry : fs::directory_iterator(host.Path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("MAIL")) demoMail.emplace_back(name, host.Read(name));
  }

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  const pid_t server = ::fork();
  if (server == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    const std::string nodes = std::to_string(options.Nodes);
    ::execl(options.Duskhost.c_str(), options.Duskhost.c_str(), "serve", host.Path().c_str(),
            "--listen", "127.0.0.1:0", "--nodes", nodes.c_str(), nullptr);
    // _exit leaves without running the parent's exit handlers or flushing its copied output
    // buffers.
    _exit(127);
  }
  ::close(out[1]);
  // The parent has closed its write end, so if the server fails to start the read loop sees end of
  // file and line stays empty.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  std::smatch match;
  // The server is asked for port 0, so the system picks a free one and it must be read from the
  // greeting: ":40123 with" gives 40123.
  if (!std::regex_search(line, match, std::regex(":([0-9]+) with"))) {
    result.Faults.push_back("duskhost serve said: " + line);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    return result;
  }
  const int port = std::stoi(match[1]);

  // Each node's caller makes its visits in turn; player 12 + node x visits + v is its v-th.
  std::vector<Outcome> outcomes(static_cast<size_t>(visits), Outcome::Fault);
  // Guards result.Faults only. Each visit writes its own slot of outcomes, which is read after the
  // join, so that needs no lock.
  std::mutex faultsLock;
  const double start = Now();
  std::vector<std::thread> callers;
  for (int node = 0; node < options.Nodes; node++) {
    callers.emplace_back([&, node] {
      // Each node has its own generator, so threads share no random state and a seed gives each
      // node the same sequence: seed 1, node 2 starts from 7921.
      std::mt19937 random(options.Seed * 7919u + static_cast<unsigned>(node));
      std::uniform_real_distribution<double> moment(0.2, 25.0);
      for (int v = 0; v < options.VisitsPerNode; v++) {
        const int visit = node * options.VisitsPerNode + v;
        // Exactly the given share of the visits hang up, spread evenly over them.
        const bool hangs = static_cast<int>((visit + 1) * options.HangUpShare) >
                           static_cast<int>(visit * options.HangUpShare);
        const double hangUpAfter = hangs && !options.HangUpAtEachStep ? moment(random) : -1.0;
        // In this mode the visit number is the step and the share is ignored. Of 20 visits, 0 to
        // 18 leave at steps 0 to 18 and the last leaves at the farewell.
        const int hangUpStep = !options.HangUpAtEachStep ? -1
                               : visit + 1 == visits     ? kAtFarewell
                                                         : visit;
        std::string fault;
        Outcome outcome;
        // An exception that left the thread's function would terminate the whole program.
        try {
          outcome = Visit(port, kDemoPlayers + visit, hangUpAfter, hangUpStep, random, fault);
        } catch (const std::exception& failure) {
          outcome = Outcome::Fault;
          fault = failure.what();
        }
        outcomes[static_cast<size_t>(visit)] = outcome;
        if (outcome == Outcome::Fault) {
          std::lock_guard<std::mutex> guard(faultsLock);
          result.Faults.push_back(fault);
        }
      }
    });
  }
  for (auto& thread : callers) thread.join();
  result.Seconds = Now() - start;

  // The host ends a module whose caller hung up within about a second.
  double until = Now() + 5.0;
  std::vector<pid_t> left;
  while (!(left = ModuleProcesses(host.Path(), options.Kvarn)).empty() && Now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : left)
    result.Faults.push_back("module process " + std::to_string(pid) + " still running");
  if (::waitpid(server, nullptr, WNOHANG) != 0)
    result.Faults.push_back("duskhost serve ended during the soak");
  ::kill(server, SIGTERM);
  until = Now() + 5.0;
  // Gives the server up to five seconds to end by itself before SIGKILL; the files are read only
  // after this.
  while (::waitpid(server, nullptr, WNOHANG) == 0 && Now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);

  // Lock files: none.
  for (const auto& entry : fs::directory_iterator(host.Path())) {
    const std::string name = entry.path().filename().string();
    if (name.back() == 'X' || name.back() == 'x')
      result.Faults.push_back("lock file left: " + name);
    if (name == "DEBUG.MUL") result.Faults.push_back("DEBUG.MUL: " + host.Read(name));
  }

  // The news: what was there, then whole entries, each a line and its separator.
  const std::string news = host.Read("LOGNOW.TXT");
  std::vector<std::string> lines;
  // The prefix test comes first, so the cut at the old length is within the text. No new entries
  // at all also passes.
  if (!news.starts_with(newsBefore) || !SplitLines(news.substr(newsBefore.size()), lines)) {
    result.Faults.push_back("LOGNOW.TXT: the old news changed or a line is torn");
  } else if (lines.size() % 2 != 0) {
    result.Faults.push_back("LOGNOW.TXT: an entry without its separator");
  } else {
    for (size_t i = 0; i < lines.size(); i += 2) {
      if (lines[i + 1] != kSeparator || lines[i].find("`2Soak`0") == std::string::npos) {
        result.Faults.push_back("LOGNOW.TXT: entry " + std::to_string(i / 2) +
                                " is not whole: " + lines[i]);
        break;
      }
      result.NewsEntries++;
    }
  }

  // The mail: the waiting letters untouched; the module's items whole (a text line and its
  // command line); the host has read the mail of every visit that came back to it.
  for (const auto& [name, bytes] : demoMail) {
    if (host.Read(name) != bytes)
      result.Faults.push_back(name + ": a letter for a player who never visited changed");
  }
  // A backtick, one of G, E or }, then digits, as in "`G25"; regex_match demands that the whole
  // line fits.
  const std::regex command("`[GE}][0-9]+");
  for (const auto& entry : fs::directory_iterator(host.Path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("MAIL") || std::stoi(name.substr(4)) < kDemoPlayers) continue;
    std::vector<std::string> items;
    if (!SplitLines(host.Read(name), items) || items.size() % 2 != 0) {
      result.Faults.push_back(name + ": a torn item");
      continue;
    }
    for (size_t i = 0; i < items.size(); i += 2) {
      if (!items[i].starts_with("You seem to have ") || !std::regex_match(items[i + 1], command)) {
        result.Faults.push_back(name + ": not an item: " + items[i]);
      }
      result.MailItems++;
    }
    const int index = std::stoi(name.substr(4)) - kDemoPlayers;
    // After a finished visit the file itself must be gone; even an empty one is a fault. Visits
    // that hung up may leave mail waiting.
    if (index >= 0 && index < visits && outcomes[static_cast<size_t>(index)] == Outcome::Finished) {
      result.Faults.push_back(name + ": the host did not read the mail of a finished visit");
    }
  }

  // The daily-play record: today for exactly the players whose visits finished.
  const std::string daily = host.Read("KVARN.DTE");
  const auto record = [](const std::string& bytes, int index) -> int32_t {
    const size_t at = static_cast<size_t>(index) * 4;
    // A record past the end reads as 0, so a file that was shorter before the soak compares as if
    // padded with zeros. Player 13 is at byte 52.
    if (at + 4 > bytes.size()) return 0;
    int32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
  };
  if (daily.size() % 4 != 0) result.Faults.push_back("KVARN.DTE: a torn record");
  const int today = harness::TodayDayNumber();
  for (int i = 0; i < kDemoPlayers + visits; i++) {
    const int32_t now = record(daily, i), was = record(dailyBefore, i);
    if (i < kDemoPlayers) {
      if (now != was)
        result.Faults.push_back("KVARN.DTE: record of player " + std::to_string(i) + " changed");
      continue;
    }
    const Outcome outcome = outcomes[static_cast<size_t>(i - kDemoPlayers)];
    result.Visits++;
    result.Finished += outcome == Outcome::Finished;
    // HungUp includes the late ones, and HungUpLate counts them again by themselves. A faulted
    // visit adds to Visits alone.
    result.HungUp += outcome == Outcome::HungUp || outcome == Outcome::HungUpLate;
    result.HungUpLate += outcome == Outcome::HungUpLate;
    const bool played = now == today;
    // A finished visit must hold today's number, and a hang-up before the farewell must leave the
    // record as it was.
    if ((outcome == Outcome::Finished && !played) || (outcome == Outcome::HungUp && now != was)) {
      result.Faults.push_back(
          "KVARN.DTE: player " + std::to_string(i) + " holds " + std::to_string(now) +
          (outcome == Outcome::Finished ? " after a finished visit" : " after a hang-up"));
    }
    if (outcome == Outcome::HungUpLate && !played && now != was) {
      result.Faults.push_back("KVARN.DTE: player " + std::to_string(i) + " holds " +
                              std::to_string(now));
    }
  }
  return result;
}

}  // namespace kvarn::soak
