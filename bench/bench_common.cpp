// The benchmarks' shared pieces (see bench_common.h).
#include "bench_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bench {

namespace fs = std::filesystem;

const char* Program = "bench";
// StartBoard keeps this many records at the front of PLAYER.DAT, so the bench's player i sits at
// index 12 + i, and Enter types that index plus one because the board counts players from 1.
const int kBoardDemoPlayers = 12;

// Prints the text for the current errno, so call it straight after the failing call, before
// anything else can change errno. A caller with no system error to report sets errno to 0 first,
// as StartBoard does.
void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s: %s\n", Program, what.c_str(), std::strerror(errno));
  std::exit(1);
}

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
}

// Reads to the end of the stream because /proc files report a size of zero. A process that has
// gone gives an empty string, which callers see as a missing value rather than an error.
static std::string ProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The number after "key:" in a /proc text of lines "key: value".
static long long Field(const std::string& text, const std::string& key) {
  // The newline in front ties the match to the start of a line. Without it,
  // "voluntary_ctxt_switches" would also match inside "nonvoluntary_ctxt_switches". The first line
  // has no newline before it and is tried separately below.
  size_t at = text.find("\n" + key + ":");
  if (at == std::string::npos && text.rfind(key + ":", 0) == 0)
    at = 0;
  else if (at != std::string::npos)
    at++;
  if (at == std::string::npos) return 0;
  // Here at is the key's first character in both cases, so adding the key's length and one passes
  // the colon. atoll skips the padding and stops at the unit: "Rss:    1234 kB" gives 1234.
  return std::atoll(text.c_str() + at + key.size() + 1);
}

// The first number in schedstat is the time spent on the CPU in nanoseconds. An empty text leaves
// -1, which tells a vanished process from one that has not run yet.
long long CpuNs(pid_t pid) {
  std::istringstream in(ProcFile(pid, "schedstat"));
  long long ns = -1;
  in >> ns;
  return ns;
}

long long Switches(pid_t pid) {
  const std::string status = ProcFile(pid, "status");
  return Field(status, "voluntary_ctxt_switches") + Field(status, "nonvoluntary_ctxt_switches");
}

// The totals over all mappings come from smaps_rollup, but the peak is the kernel's own high-water
// mark in status. It can therefore be above RssKiB even when both are read in one call. A missing
// field counts as 0.
Memory MemoryOf(pid_t pid) {
  const std::string rollup = ProcFile(pid, "smaps_rollup");
  Memory m;
  m.PrivateKiB = Field(rollup, "Private_Clean") + Field(rollup, "Private_Dirty");
  m.SharedKiB = Field(rollup, "Shared_Clean") + Field(rollup, "Shared_Dirty");
  m.RssKiB = Field(rollup, "Rss");
  m.PeakRssKiB = Field(ProcFile(pid, "status"), "VmHWM");
  return m;
}

// The kernel lists children by the thread that created them, and this reads the list of the main
// thread, whose id equals the process id. Children started by other threads do not appear.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> found;
  std::istringstream in(ProcFile(pid, ("task/" + std::to_string(pid) + "/children").c_str()));
  for (pid_t child; in >> child;) found.push_back(child);
  return found;
}

std::vector<std::string> CommandLine(pid_t pid) {
  const std::string raw = ProcFile(pid, "cmdline");
  std::vector<std::string> args;
  // The arguments are each ended by a NUL, so "a\0b\0" gives "a" and "b" with no empty one at the
  // end, while an empty argument in the middle is kept. A zombie's command line is empty and gives
  // no arguments.
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Own OwnCost() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  Own own;
  // Seconds and microseconds are summed and scaled separately, so no carry is needed: 2 s and 500
  // us become 2,000,500,000 ns.
  own.CpuNs = (static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e9 +
               static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e3);
  own.Switches = use.ru_nvcsw + use.ru_nivcsw;
  return own;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

// Lifts the soft limit to the hard one, which needs no privilege. Run it before opening many
// descriptors; processes started afterwards inherit the new limit.
void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) Die("getrlimit");
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) Die("setrlimit");
}

const char* SideName(Side side) {
  switch (side) {
    case Side::Local:
      return "local keyboard";
    case Side::TtyLine:
      return "tty line (COM1 pty)";
    case Side::StdioLine:
      return "stdio line (pty)";
    case Side::Front:
      return "duskhost serve";
  }
  return "?";
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed open also leaves the stream in a failed state, so this one check covers it as well as
  // a failed write.
  if (!out) Die("write " + path);
}

// PlayerRecords and WriteNodeFile both take the name from here, so the name in a node file matches
// the one in the player's record.
static std::string PlayerName(int index) { return "`2Rider`0" + std::to_string(index); }

void ResetDailyPlay(const Host& host, int players) {
  std::string daily;
  // Writes four bytes per player and at least 500 entries, so 12 players still give 2000 bytes.
  // The explicit length 4 is needed because the literal contains NULs, at which the string would
  // otherwise end.
  for (int i = 0; i < std::max(players, 500); i++) daily += std::string("\x8c\x87\0\0", 4);
  WriteFile(host.Dir + "/KVARN.DTE", daily);
}

// The bench's players, 236-byte PLAYER.DAT records: levels 1 to 12, every other one female.
static std::string PlayerRecords(int players) {
  std::string records;
  for (int i = 0; i < players; i++) {
    std::string record(236, '\0');
    const std::string name = PlayerName(i);
    // The name is stored as a length byte followed by its characters: "`2Rider`07" has 10
    // characters, so byte 0 is 10 and the name fills bytes 1 to 10. The replace below swaps equal
    // lengths, which keeps the record at 236 bytes.
    record[0] = static_cast<char>(name.size());
    record.replace(1, name.size(), name);
    record[127] = static_cast<char>(1 + i % 12);
    record[162] = static_cast<char>(i % 2 ? 5 : 0);
    records += record;
  }
  return records;
}

// Creates a directory that the caller must hand to RemoveHost. The pattern is a writable array
// because mkdtemp puts the chosen name into it.
Host MakeHost(const std::string& kvarn, int players, const std::string& settings) {
  char pattern[] = "/tmp/kvarn-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("mkdtemp");
  Host host{pattern};
  WriteFile(host.Dir + "/PLAYER.DAT", PlayerRecords(players));
  ResetDailyPlay(host, players);
  WriteFile(host.Dir + "/MAIL0.DAT", "`0A letter\r\n");
  WriteFile(host.Dir + "/LOGNOW.TXT", "");
  if (!settings.empty()) WriteFile(host.Dir + "/KVARN.INI", settings);
  // The target must be absolute, since a relative one would be resolved from the host directory
  // and not from where the bench was started.
  fs::create_symlink(fs::absolute(kvarn), host.Dir + "/kvarn");
  return host;
}

void RemoveHost(const Host& host) {
  std::error_code ignored;
  // The error_code form does not throw when something cannot be removed. The module's link is
  // deleted, not the program it points to.
  fs::remove_all(host.Dir, ignored);
}

// The side picks three fields together: Local gets 0, 0 and LOCAL, TtyLine gets 1, 38400 and
// INTERNAL, and the rest get 1, 38400 and STDIO. The designation in the file name must be the one
// passed to the module.
void WriteNodeFile(const Host& host, const std::string& designation, int index, Side side) {
  const char* port = side == Side::Local ? "0" : "1";
  const char* speed = side == Side::Local ? "0" : "38400";
  const char* comm = side == Side::TtyLine ? "INTERNAL" : side == Side::Local ? "LOCAL" : "STDIO";
  std::ostringstream node;
  node << index << "\r\n3\r\nx\r\ny\r\n60\r\n"
       << PlayerName(index) << "\r\nFirst\r\nLast\r\n"
       << port << "\r\n0\r\n"
       << speed << "\r\n"
       << comm << "\r\nz\r\nw\r\n";
  WriteFile(host.Dir + "/INFO." + designation, node.str());
}

Visit StartOnPty(const std::vector<std::string>& args, const std::string& dir) {
  // execv wants writable char pointers, so the arguments are copied. argv points into these
  // strings, which must stay unchanged until the exec.
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  Visit visit;
  visit.Pid = forkpty(&visit.Terminal, nullptr, nullptr, &size);
  if (visit.Pid < 0) Die("forkpty");
  // The child leaves with _exit so that it does not flush stdio buffers copied from the parent or
  // run its exit handlers. The chdir comes before the exec, so a relative program path would be
  // resolved from dir.
  if (visit.Pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("TERM", "xterm", 1);
    setenv("LANG", "C.UTF-8", 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Pump reads until EAGAIN and would hang on a blocking descriptor. Close-on-exec keeps programs
  // started later from holding this terminal's master open.
  fcntl(visit.Terminal, F_SETFL, fcntl(visit.Terminal, F_GETFL) | O_NONBLOCK);
  fcntl(visit.Terminal, F_SETFD, FD_CLOEXEC);
  visit.Keys = visit.Answer = visit.Terminal;
  return visit;
}

Visit StartVisit(const Host& host, const std::string& designation, int index, Side side,
                 const std::vector<std::string>& prefix) {
  // This file, and the settings file for a tty line, are written before the process starts, so the
  // module finds them when it runs.
  WriteNodeFile(host, designation, index, side);
  int master = -1, slave = -1;
  if (side == Side::TtyLine) {
    // The caller's line: a pty pair whose slave the settings file names as COM1, kept
    // open (and raw) here so the line stays up while the module opens and closes it.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) Die("posix_openpt");
    const std::string path = ptsname(master);
    slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) Die("open " + path);
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    // Replaces any settings MakeHost wrote, and a later tty visit in the same host directory
    // replaces this line in turn.
    WriteFile(host.Dir + "/KVARN.INI", "COM1 = " + path + "\n");
  }
  // The prefix goes in front of the module's command, so it can name a program that runs the
  // module. The visit's Pid is then that program's process, unless it execs the module in place.
  std::vector<std::string> args = prefix;
  args.push_back(host.Dir + "/kvarn");
  args.push_back(designation);
  Visit visit = StartOnPty(args, host.Dir);
  visit.Kind = side;
  if (side == Side::TtyLine) {
    visit.LineMaster = master;
    visit.LineSlave = slave;
    visit.Keys = visit.Answer = master;
  }
  return visit;
}

// TelnetState lives in the visit because a telnet sequence can be split between two reads. For the
// bytes 255, 251, 1, 'A' the state goes 1, 2, 0 and only 'A' reaches Got.
static void Take(Visit& visit, const char* data, size_t size) {
  if (!visit.Telnet) {
    visit.Got.append(data, size);
    return;
  }
  for (size_t i = 0; i < size; i++) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    switch (visit.TelnetState) {
      case 0:
        if (c == 255)
          visit.TelnetState = 1;
        else
          visit.Got += static_cast<char>(c);
        break;
      case 1:  // after IAC
        if (c == 255) {
          visit.Got += static_cast<char>(c);
          visit.TelnetState = 0;
        } else {
          // The commands 251 to 254 are followed by an option byte, and 250 opens a
          // subnegotiation. Other commands end here, with nothing after them to skip.
          visit.TelnetState = c >= 251 && c <= 254 ? 2 : c == 250 ? 3 : 0;
        }
        break;
      case 2:  // the option of WILL, WONT, DO, DONT
        visit.TelnetState = 0;
        break;
      case 3:  // subnegotiation until IAC SE
        if (c == 255) visit.TelnetState = 4;
        break;
      default:
        // After a 255 inside a subnegotiation, 240 ends it. Another byte, including a doubled 255,
        // belongs to the skipped data.
        visit.TelnetState = c == 240 ? 0 : 3;
        break;
    }
  }
}

// Waits up to ms for output and then empties each descriptor that is ready. A separate terminal is
// read too, though its bytes are dropped, because a process whose terminal buffer is full would
// block on writing.
void Pump(std::vector<Visit*> visits, int ms) {
  std::vector<pollfd> fds;
  std::vector<std::pair<Visit*, bool>> owners;  // the visit, and whether this is its answer
  for (Visit* v : visits) {
    if (v->Answer >= 0 && !v->Closed) {
      fds.push_back({v->Answer, POLLIN, 0});
      owners.push_back({v, true});
    }
    if (v->Terminal >= 0 && v->Terminal != v->Answer) {
      fds.push_back({v->Terminal, POLLIN, 0});
      owners.push_back({v, false});
    }
  }
  if (fds.empty()) return;
  if (::poll(fds.data(), fds.size(), ms) <= 0) return;
  char chunk[16384];
  for (size_t i = 0; i < fds.size(); i++) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    Visit& v = *owners[i].first;
    for (;;) {
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        if (owners[i].second) Take(v, chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      // EOF or EIO: that side has closed.
      if (owners[i].second) {
        v.Closed = true;
      } else {
        ::close(v.Terminal);
        v.Terminal = -1;
      }
      break;
    }
  }
}

// The search starts at Mark, so a prompt seen before the last key does not count. The second text
// must begin after the end of the first.
static bool Holds(const Visit& v, const std::string& first, const std::string& then) {
  const size_t at = v.Got.find(first, v.Mark);
  return at != std::string::npos &&
         (then.empty() || v.Got.find(then, at + first.size()) != std::string::npos);
}

// Checks before pumping, so text that has already arrived returns at once, as does an empty list.
// On timeout it reports the first visit lacking the text, with up to 300 of its last bytes.
bool WaitAll(std::vector<Visit*> visits, const std::string& first, const std::string& then,
             double timeout) {
  const double until = Now() + timeout;
  for (;;) {
    bool all = true;
    for (Visit* v : visits) all = all && Holds(*v, first, then);
    if (all) return true;
    if (Now() > until) {
      for (Visit* v : visits) {
        if (!Holds(*v, first, then)) {
          const std::string& g = v->Got;
          std::fprintf(stderr, "%s: no \"%s\" from pid %d; last bytes: %s\n", Program,
                       first.c_str(), v->Pid,
                       g.substr(g.size() > 300 ? g.size() - 300 : 0).c_str());
          break;
        }
      }
      return false;
    }
    Pump(visits, 20);
  }
}

void SendKey(Visit& visit, const std::string& key) {
  // Set before the write, so an answer that comes at once is after the mark. Bytes that arrived
  // earlier but have not been pumped also land after it.
  visit.Mark = visit.Got.size();
  if (::write(visit.Keys, key.data(), key.size()) != static_cast<ssize_t>(key.size()))
    Die("write a key");
}

void SampleMemory(Visit& visit) {
  if (visit.Pid <= 0) return;
  const Memory m = MemoryOf(visit.Pid);
  // Each figure keeps its own maximum, so the four peaks may come from different samples and need
  // not add up.
  visit.Peak.PrivateKiB = std::max(visit.Peak.PrivateKiB, m.PrivateKiB);
  visit.Peak.SharedKiB = std::max(visit.Peak.SharedKiB, m.SharedKiB);
  visit.Peak.RssKiB = std::max(visit.Peak.RssKiB, m.RssKiB);
  visit.Peak.PeakRssKiB = std::max(visit.Peak.PeakRssKiB, m.PeakRssKiB);
}

void CloseVisit(Visit& visit) {
  for (int* fd : {&visit.Terminal, &visit.LineMaster, &visit.LineSlave}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  // On the other sides Answer is a copy of Terminal or LineMaster, which the loop has closed. Only
  // a board caller's socket is held by Answer alone. The -1 values let a second call do nothing.
  if (visit.Kind == Side::Front && visit.Answer >= 0) ::close(visit.Answer);
  visit.Keys = visit.Answer = -1;
}

Board StartBoard(const std::string& duskhost, const std::string& kvarn, int players, int nodes,
                 const std::string& secondPlace) {
  char pattern[] = "/tmp/kvarn-bench-board-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("mkdtemp");
  Board board;
  board.Dir = pattern;
  const std::string made = duskhost + " new " + board.Dir + " --kvarn " +
                           fs::absolute(kvarn).string() + " </dev/null >/dev/null";
  if (std::system(made.c_str()) != 0) Die("duskhost new");
  // The players the bench's callers are, after the demo players.
  std::ifstream in(board.Dir + "/PLAYER.DAT", std::ios::binary);
  std::string records((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Cuts or pads the file to 12 * 236 = 2832 bytes, so that the bench's first record lands exactly
  // at index 12.
  records.resize(static_cast<size_t>(kBoardDemoPlayers) * 236, '\0');
  records += PlayerRecords(players);
  WriteFile(board.Dir + "/PLAYER.DAT", records);
  std::string daily;
  for (int i = 0; i < kBoardDemoPlayers + players; i++) daily += std::string("\x8c\x87\0\0", 4);
  WriteFile(board.Dir + "/KVARN.DTE", daily);
  if (!secondPlace.empty()) {
    std::ifstream list(board.Dir + "/3RDPARTY.DAT", std::ios::binary);
    std::string entries((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    WriteFile(board.Dir + "/3RDPARTY.DAT", entries + secondPlace + " *\r\nThe floor\r\n");
  }
  int out[2];
  if (::pipe(out) != 0) Die("pipe");
  board.Pid = ::fork();
  if (board.Pid < 0) Die("fork");
  if (board.Pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    const std::string count = std::to_string(nodes);
    ::execl(duskhost.c_str(), duskhost.c_str(), "serve", board.Dir.c_str(), "--listen",
            "127.0.0.1:0", "--nodes", count.c_str(), nullptr);
    _exit(127);
  }
  ::close(out[1]);
  // Read byte by byte up to the newline, which blocks until the server has announced its port. The
  // parent has closed its write end, so a server that dies first gives end of file instead of a
  // hang.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const size_t colon = line.find(':'), with = line.find(" with");
  if (line.find("listening on") == std::string::npos || colon == std::string::npos ||
      with == std::string::npos) {
    errno = 0;
    Die("duskhost serve said: " + line);
  }
  board.Port = std::atoi(line.c_str() + line.rfind(':', with) + 1);
  return board;
}

void StopBoard(Board& board) {
  if (board.Pid > 0) {
    ::kill(board.Pid, SIGTERM);
    const double until = Now() + 10;
    while (::waitpid(board.Pid, nullptr, WNOHANG) == 0 && Now() < until) ::usleep(10000);
    ::kill(board.Pid, SIGKILL);
    ::waitpid(board.Pid, nullptr, 0);
  }
  board.Pid = -1;
  std::error_code ignored;
  fs::remove_all(board.Dir, ignored);
}

Visit Call(const Board& board) {
  Visit visit;
  visit.Kind = Side::Front;
  visit.Telnet = true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(board.Port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("connect");
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // Made non-blocking only after connecting. Before that, connect could return with the connection
  // still in progress, and Die would end the run.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  visit.Keys = visit.Answer = fd;
  return visit;
}

bool Enter(std::vector<Visit*> callers, const std::vector<int>& players, double timeout,
           int place) {
  if (!WaitAll(callers, "Which player", ")? ", timeout)) return false;
  for (size_t i = 0; i < callers.size(); i++) {
    Visit& v = *callers[i];
    const size_t at = v.Got.find("\r\nNode ");
    if (at != std::string::npos) v.Node = std::atoi(v.Got.c_str() + at + 7);
    // For players[i] = 0 this types 12 + 0 + 1 = 13, the first player after the demo ones. players
    // needs an entry for each caller.
    SendKey(v, std::to_string(kBoardDemoPlayers + players[i] + 1) + "\r\n");
  }
  if (!WaitAll(callers, "Where to?", "", timeout)) return false;
  for (Visit* v : callers) SendKey(*v, std::to_string(place) + "\r\n");
  return true;
}

void FindModules(const Board& board, std::vector<Visit*> callers) {
  for (pid_t child : Children(board.Pid)) {
    const auto args = CommandLine(child);
    if (args.empty()) continue;
    const int node = std::atoi(args.back().c_str());
    for (Visit* v : callers) {
      // Relies on the Node that Enter read. A caller whose module is not among the children keeps
      // the Pid it had, so call this once the modules are running.
      if (v->Node == node) v->Pid = child;
    }
  }
}

}  // namespace bench
