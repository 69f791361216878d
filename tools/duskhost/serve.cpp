// `duskhost serve`: the telnet front door of a multi-node board. Each caller gets a free
// node, picks a player and a place of "Other Places", and the module runs on a
// pseudo-terminal whose other side this loop bridges to the connection, or (--line socket)
// with the connection itself as its standard input and output, as socket-passing BBS
// software runs doors. One thread, one epoll set: a wake-up touches only the callers whose
// descriptors fired, and the timers (menu idleness, modules being ended) are kept in order,
// so a thousand quiet callers cost nothing.
#include <fcntl.h>
#include <libtelnet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "hostfiles.h"
#include "idle.h"
#include "listener.h"
#include "log.h"
#include "mail.h"
#include "presence.h"
#include "screens.h"
#include "spawn.h"
#include "world.h"

namespace duskhost {

namespace {

using Clock = std::chrono::steady_clock;

// What is held for one caller is bounded: with this much unsent, neither the caller's
// connection (menu answers, echoes, telnet replies) nor its module's line is read until the
// caller has taken some. One read can add at most its answers to a full queue.
constexpr size_t kMaxPending = 64 * 1024;
constexpr size_t kReadSize = 4096;
constexpr size_t kMaxToModule = 4096;  // keys typed ahead of the module
constexpr size_t kMaxLine = 40;
constexpr auto kMenuIdle = std::chrono::minutes(10);
constexpr auto kReapEvery = std::chrono::milliseconds(20);

int wakeWrite = -1;  // the self-pipe a stop signal writes to
volatile sig_atomic_t stopRequested = 0;
void OnStop(int) {
  stopRequested = 1;
  const int saved = errno;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite, "s", 1);
  errno = saved;
}

// We echo and send 8-bit data; the caller's go-aheads are not wanted. Nothing else is
// accepted, so no compression or other option can be switched on from outside.
const telnet_telopt_t kTelopts[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

// AfterMail: back from the module, the mail is shown and a key passes its <MORE>.
// HandingOver (--line socket): the menus' last bytes are still going out; the module gets
// the connection once they are all sent.
enum class Stage { PickPlayer, PickPlace, AfterMail, HandingOver, InModule, Gone };

// What an epoll event is about: the low bits of its token; the caller's id is above them.
enum Source : uint64_t { kListener = 0, kWake = 1, kNet = 2, kPty = 3, kPidFd = 4 };
constexpr int kSourceBits = 3;

class FrontDoor;

struct Caller {
  uint64_t Id = 0;
  FrontDoor* Door = nullptr;
  int Socket = -1;
  telnet_t* Telnet = nullptr;
  int Node = 0;
  Stage Step = Stage::PickPlayer;
  std::string Out;       // bytes for the socket, already telnet-encoded
  std::string ToModule;  // data bytes for the pty that it has not taken yet
  std::string Line;      // a menu answer being typed
  bool AfterCR = false;  // the caller's Enter is CR LF or CR NUL: the second byte is dropped
  // A subnegotiation too long for the telnet parser, whose rest it hands on as data: the
  // data is dropped up to its IAC SE.
  bool InLongSubnegotiation = false;
  std::string Why = "hung up";  // what ends the call, for the log
  // In the menus, a terminal key's escape sequence being skipped: 1 after its ESC, 2 in an
  // ESC [ sequence (up to its final byte), 3 after ESC O (one byte more).
  int Escape = 0;
  int PlayerIndex = -1;  // the player picked, marked as on this node
  PtyChild Child;
  SocketChild OnSocket;               // the module that holds the connection itself (--line socket)
  std::vector<std::string> HandOver;  // the module to start once Out is sent (--line socket)
  // What epoll watches of the socket and the pty master now (Watched: registered at all).
  bool SocketWatched = false, PtyWatched = false;
  uint32_t SocketEvents = 0, PtyEvents = 0;
};

// A module whose caller has hung up (or that has let go of its line), being signalled
// until it is gone. Its node and its player are free only then.
struct Ending {
  pid_t Pid;
  int Node;         // 0: the node stays with its caller
  int PlayerIndex;  // -1: the player stays with its caller
  int Stage = 0;    // 0: SIGHUP sent, 1: SIGTERM sent, 2: SIGKILL sent; -1: none yet
  Clock::time_point Next;
};

class FrontDoor {
 public:
  FrontDoor(std::string dir, int nodes, ModuleLine line)
      : dir_(std::move(dir)), line_(line), nodes_(nodes), presence_(dir_) {}
  ~FrontDoor();

  int Run(const std::string& listen);
  // Data bytes from the caller's telnet stream.
  void Data(Caller& caller, const char* data, size_t size);

 private:
  // Takes one waiting connection; false when none was waiting.
  bool Accept();
  void Send(Caller& caller, const std::string& bytes) {
    telnet_send(caller.Telnet, bytes.data(), bytes.size());
  }
  void MenuKey(Caller& caller, char c);
  // True when the byte belongs to a terminal key's escape sequence in the menus.
  bool InKeySequence(Caller& caller, char c);
  void Answer(Caller& caller, const std::string& line);
  void ShowPlaces(Caller& caller);
  void StartModule(Caller& caller, int place);
  void StartOnTheSocket(Caller& caller);
  void ModuleOutput(Caller& caller);
  void ModuleEnded(Caller& caller);
  // The module that held the connection has ended; the connection is ours again.
  void SocketModuleEnded(Caller& caller);
  void BackAtTheHost(Caller& caller);
  void FlushToModule(Caller& caller);
  void ReadSocket(Caller& caller);
  void SendOut(Caller& caller);
  void HangUp(Caller& caller);
  void Signal(Ending& ending);
  void Reap();
  void CheckIdle();
  // One event of the caller's descriptors, then Settle.
  void Handle(Caller& caller, Source source, uint32_t events);
  void Trouble(Caller& caller, const std::exception& failure);
  // After the caller was touched: sends what can go, hands the connection over when the
  // menus' last bytes are out, brings epoll's watch up to date, or lets a caller gone go.
  void Settle(Caller& caller);
  // Watches fd for events (a hang-up and an error are always reported).
  void Watch(int fd, uint64_t token, bool& watched, uint32_t& current, uint32_t events);
  void Unwatch(int fd, bool& watched);
  void SetIdle(Caller& caller, bool idle);
  void Touch(Caller& caller);  // input came: to the back of the idle list
  // The player's plain name for the log.
  std::string Who(int index) const;
  int Timeout() const;

  std::string dir_;
  ModuleLine line_;
  int nodes_;  // handed out 1..nodes_ (0 is the local node), each marked in presence_
  std::unordered_map<uint64_t, std::unique_ptr<Caller>> callers_;
  uint64_t nextId_ = 1;
  IdleQueue idle_;  // callers in the menus, by their last input
  std::vector<Ending> endings_;
  std::vector<uint64_t> unwatched_;  // socket modules without a pidfd: looked at by the reap timer
  std::vector<Player> players_;
  std::vector<ModuleEntry> modules_;
  Presence presence_;
  int listen_ = -1, epoll_ = -1, wakeRead_ = -1;
};

// Only data bytes come out of the telnet parser; commands and options stay in it.
void OnTelnet(telnet_t*, telnet_event_t* event, void* user) {
  auto& caller = *static_cast<Caller*>(user);
  switch (event->type) {
    case TELNET_EV_SEND:
      caller.Out.append(event->data.buffer, event->data.size);
      break;
    case TELNET_EV_DATA:
      if (!caller.InLongSubnegotiation)
        caller.Door->Data(caller, event->data.buffer, event->data.size);
      break;
    case TELNET_EV_WARNING:
      // libtelnet leaves the warning's errcode unset: the overflow is known by its text.
      if (event->error.msg != nullptr &&
          std::strstr(event->error.msg, "subnegotiation buffer size limit") != nullptr)
        caller.InLongSubnegotiation = true;
      break;
    case TELNET_EV_IAC:
      if (event->iac.cmd == TELNET_SE) caller.InLongSubnegotiation = false;
      break;
    case TELNET_EV_ERROR:
      caller.Why = "a telnet error";
      caller.Step = Stage::Gone;
      break;
    default:
      break;  // option replies are answered by the telopt table; the rest is ignored
  }
}

uint64_t Token(const Caller& caller, Source source) { return caller.Id << kSourceBits | source; }

FrontDoor::~FrontDoor() {
  for (int fd : {listen_, epoll_, wakeRead_, wakeWrite}) {
    if (fd >= 0) ::close(fd);
  }
  wakeWrite = -1;
}

void FrontDoor::Watch(int fd, uint64_t token, bool& watched, uint32_t& current, uint32_t events) {
  if (watched && current == events) return;
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  if (::epoll_ctl(epoll_, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0)
    throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
  watched = true;
  current = events;
}

void FrontDoor::Unwatch(int fd, bool& watched) {
  if (watched) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  watched = false;
}

void FrontDoor::SetIdle(Caller& caller, bool idle) {
  if (idle) {
    idle_.Add(caller.Id, Clock::now());
  } else {
    idle_.Remove(caller.Id);
  }
}

void FrontDoor::Touch(Caller& caller) { idle_.Touch(caller.Id, Clock::now()); }

std::string FrontDoor::Who(int index) const {
  if (index < 0 || index >= static_cast<int>(players_.size()))
    return "player " + std::to_string(index + 1);
  return StripColorCodes(players_[static_cast<size_t>(index)].Name) + " (player " +
         std::to_string(index + 1) + ")";
}

bool FrontDoor::Accept() {
  int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return false;
  const std::string peer = PeerAddress(fd);
  // A key's answer is one small write: it goes out at once, not after the caller's ack.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A node that a duskhost play --node has is in use too.
  int node = 0;
  try {
    for (int n = 1; n <= nodes_ && node == 0; n++) {
      if (presence_.ClaimNode(n)) node = n;
    }
  } catch (const std::exception&) {
    ::close(fd);
    throw;
  }
  if (node == 0) {
    static const char kBusy[] = "All nodes are busy. Please call again later.\r\n";
    ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
    ::close(fd);
    LogLine(0, "a call from " + peer + " turned away: every node is busy");
    return true;
  }
  LogLine(node, "a call from " + peer);
  auto owned = std::make_unique<Caller>();
  Caller& caller = *owned;
  caller.Id = nextId_++;
  caller.Socket = fd;
  caller.Node = node;
  caller.Door = this;
  caller.Telnet = telnet_init(kTelopts, OnTelnet, 0, &caller);
  callers_.emplace(caller.Id, std::move(owned));
  SetIdle(caller, true);
  try {
    telnet_negotiate(caller.Telnet, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(caller.Telnet, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(caller.Telnet, TELNET_DO, TELNET_TELOPT_SGA);
    telnet_negotiate(caller.Telnet, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(caller.Telnet, TELNET_DO, TELNET_TELOPT_BINARY);
    players_ = ReadPlayers(dir_);
    Send(caller, PlayerListScreen(players_) + "\r\nNode " + std::to_string(node) +
                     ". Which player (1-" + std::to_string(players_.size()) + ", Q to leave)? ");
  } catch (const std::exception& failure) {
    Trouble(caller, failure);
  }
  Settle(caller);
  return true;
}

void FrontDoor::Data(Caller& caller, const char* data, size_t size) {
  for (size_t i = 0; i < size; i++) {
    char c = data[i];
    bool dropped = caller.AfterCR && (c == '\n' || c == '\0');
    caller.AfterCR = c == '\r';
    if (dropped) continue;
    if (caller.Step != Stage::InModule && InKeySequence(caller, c)) continue;
    if (caller.Step == Stage::InModule) {
      if (caller.ToModule.size() < kMaxToModule) caller.ToModule += c;
    } else if (caller.Step == Stage::AfterMail) {
      Send(caller, "\r      \r");  // any key passes the <MORE>
      BackAtTheHost(caller);
    } else if (caller.Step == Stage::PickPlace && modules_.size() < 10) {
      // Every place is one key: it is taken without Enter (Enter alone: the only place).
      if (c == '\r' || c == '\n' || c == 'q' || c == 'Q' || (c >= '1' && c <= '9')) {
        Send(caller, std::string(c == '\r' || c == '\n' ? "" : std::string(1, c)) + "\r\n");
        Answer(caller, c == '\r' || c == '\n' ? "" : std::string(1, c));
      }
    } else if (caller.Step == Stage::PickPlayer || caller.Step == Stage::PickPlace) {
      MenuKey(caller, c);
    }
  }
  if (caller.Step == Stage::InModule) FlushToModule(caller);
}

// A cursor or function key is no key of the menus: its sequence is skipped whole (an ESC
// followed by anything else is dropped, and the byte after it taken as a key).
bool FrontDoor::InKeySequence(Caller& caller, char c) {
  switch (caller.Escape) {
    case 1:
      caller.Escape = c == '[' ? 2 : c == 'O' ? 3 : 0;
      return caller.Escape != 0;
    case 2:
      if (c >= 0x40 && c <= 0x7e) caller.Escape = 0;
      return true;
    case 3:
      caller.Escape = 0;
      return true;
    default:
      if (c == '\x1b') caller.Escape = 1;
      return caller.Escape != 0;
  }
}

void FrontDoor::MenuKey(Caller& caller, char c) {
  if (c == '\r' || c == '\n') {
    Send(caller, "\r\n");
    std::string line = caller.Line;
    caller.Line.clear();
    Answer(caller, line);
  } else if (c == 8 || c == 127) {
    if (!caller.Line.empty()) {
      caller.Line.pop_back();
      Send(caller, "\b \b");
    }
  } else if (c >= 32 && c < 127 && caller.Line.size() < kMaxLine) {
    caller.Line += c;
    Send(caller, std::string(1, c));
  }
}

void FrontDoor::Answer(Caller& caller, const std::string& line) {
  if (caller.Step == Stage::PickPlayer) {
    const std::string ask =
        "Which player (1-" + std::to_string(players_.size()) + ", Q to leave)? ";
    if (line == "q" || line == "Q") {
      Send(caller, "Farewell.\r\n");
      caller.Why = "left at the player list";
      caller.Step = Stage::Gone;
      return;
    }
    int pick = ParseChoice(line, static_cast<int>(players_.size()));
    if (pick == 0) {
      Send(caller, ask);
      return;
    }
    int holder = -1;
    if (!presence_.Claim(pick - 1, caller.Node, holder)) {
      Send(caller, AnsiColor(12) + AlreadyOnLine(players_[static_cast<size_t>(pick - 1)], holder) +
                       AnsiColor(7) + "\r\n" + ask);
      return;
    }
    caller.PlayerIndex = pick - 1;
    LogLine(caller.Node, Who(caller.PlayerIndex));
    caller.Step = Stage::PickPlace;
    ShowPlaces(caller);
    return;
  }
  if (line == "q" || line == "Q") {
    Send(caller, "Farewell.\r\n");
    caller.Why = "left at Other Places";
    caller.Step = Stage::Gone;
    return;
  }
  int place = line.empty() && modules_.size() == 1
                  ? 1
                  : ParseChoice(line, static_cast<int>(modules_.size()));
  if (place == 0) {
    Send(caller, "Where to? ");
    return;
  }
  StartModule(caller, place);
}

void FrontDoor::ShowPlaces(Caller& caller) {
  modules_ = ReadModuleList(dir_);
  Player player = ReadPlayer(dir_, caller.PlayerIndex);
  Send(caller, OtherPlacesScreen(player, modules_) + "Where to? ");
}

void FrontDoor::StartModule(Caller& caller, int place) {
  Player player = ReadPlayer(dir_, caller.PlayerIndex);
  NodeFile node = NodeFileFor(player, caller.PlayerIndex);
  node.Node = caller.Node;
  node.PortText = std::string("1");  // a move: GCC 12 misreads assigning "1" (-Wrestrict)
  node.ConnectSpeed = 38400;
  node.CommType = "TELNET";  // not INTERNAL: the module takes its standard input/output as the line
  std::string designation = std::to_string(caller.Node);
  WriteNodeFile(dir_, designation, node);
  std::vector<std::string> args =
      ModuleArguments(modules_[static_cast<size_t>(place - 1)].CommandLine, designation);
  LogLine(caller.Node, Who(caller.PlayerIndex) + " goes to " +
                           StripColorCodes(modules_[static_cast<size_t>(place - 1)].MenuLine));
  if (line_ == ModuleLine::Socket) {
    // The menus' last words go out first, however slowly the caller takes them; then the
    // module owns the connection, with the telnet options negotiated here still in force,
    // until it ends. Nothing more is read from it meanwhile: what the caller types next
    // is the module's.
    caller.HandOver = std::move(args);
    caller.Step = Stage::HandingOver;
    return;
  }
  caller.Child = StartOnPty(dir_, args);
  caller.Step = Stage::InModule;
  SetIdle(caller, false);
}

void FrontDoor::StartOnTheSocket(Caller& caller) {
  Unwatch(caller.Socket, caller.SocketWatched);
  caller.OnSocket = StartOnSocket(dir_, caller.HandOver, caller.Socket);
  caller.HandOver.clear();
  caller.Step = Stage::InModule;
  SetIdle(caller, false);
  if (caller.OnSocket.PidFd >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Token(caller, kPidFd);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, caller.OnSocket.PidFd, &event) != 0)
      throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
  } else {
    unwatched_.push_back(caller.Id);
  }
}

void FrontDoor::SocketModuleEnded(Caller& caller) {
  if (caller.OnSocket.PidFd >= 0) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, caller.OnSocket.PidFd, nullptr);
    ::close(caller.OnSocket.PidFd);
  }
  caller.OnSocket = {};
  LogLine(caller.Node, Who(caller.PlayerIndex) + " is back from the module");
  // A caller who hung up while the module had the line is gone now: the node is freed at
  // once, before another caller can be turned away.
  pollfd gone{caller.Socket, POLLRDHUP, 0};
  if (::poll(&gone, 1, 0) > 0 && (gone.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
    caller.Step = Stage::Gone;
    return;
  }
  // The module may have left the connection blocking; this loop never waits on it.
  ::fcntl(caller.Socket, F_SETFL, ::fcntl(caller.Socket, F_GETFL) | O_NONBLOCK);
  BackAtTheHost(caller);
}

// The module has ended: the host reads the player's mail (paying what it holds) and waits
// for a key under it, then shows the news and the player's standing, and offers the places
// again.
void FrontDoor::BackAtTheHost(Caller& caller) {
  SetIdle(caller, true);
  if (caller.Step != Stage::AfterMail) {
    const std::string mail = ReadMail(dir_, caller.PlayerIndex);
    Send(caller, "\x1b[0m\r\n" + mail);
    if (!mail.empty()) {
      Send(caller, AnsiColor(10) + "<MORE>" + AnsiColor(7));
      caller.Step = Stage::AfterMail;
      return;
    }
  }
  caller.Step = Stage::PickPlace;
  Send(caller, "\r\n" + ShowNews(dir_));
  Send(caller, "\r\n" + StandingLine(ReadPlayer(dir_, caller.PlayerIndex)));
  ShowPlaces(caller);
}

void FrontDoor::ModuleOutput(Caller& caller) {
  char buffer[kReadSize];
  for (;;) {
    ssize_t n = ::read(caller.Child.Master, buffer, sizeof buffer);
    if (n > 0) {
      telnet_send(caller.Telnet, buffer, static_cast<size_t>(n));
      if (caller.Out.size() >= kMaxPending) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    ModuleEnded(caller);  // EIO (or EOF): the module has closed its side of the line
    return;
  }
}

void FrontDoor::ModuleEnded(Caller& caller) {
  Unwatch(caller.Child.Master, caller.PtyWatched);
  ::close(caller.Child.Master);
  // The module has let go of its line and is ending; it gets the usual signals if it lingers.
  endings_.push_back({caller.Child.Pid, 0, -1, -1, Clock::now() + std::chrono::seconds(2)});
  caller.Child = {};
  caller.ToModule.clear();
  LogLine(caller.Node, Who(caller.PlayerIndex) + " is back from the module");
  BackAtTheHost(caller);
}

void FrontDoor::FlushToModule(Caller& caller) {
  while (!caller.ToModule.empty() && caller.Child.Master >= 0) {
    ssize_t n = ::write(caller.Child.Master, caller.ToModule.data(), caller.ToModule.size());
    if (n > 0) {
      caller.ToModule.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // full: the rest waits for EPOLLOUT
    }
  }
}

void FrontDoor::ReadSocket(Caller& caller) {
  char buffer[kReadSize];
  ssize_t n = ::recv(caller.Socket, buffer, sizeof buffer, 0);
  if (n > 0) {
    Touch(caller);
    telnet_recv(caller.Telnet, buffer, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    caller.Step = Stage::Gone;
  }
}

void FrontDoor::SendOut(Caller& caller) {
  while (!caller.Out.empty()) {
    ssize_t n = ::send(caller.Socket, caller.Out.data(), caller.Out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      caller.Out.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != EAGAIN) {
        caller.Why = std::string("the connection failed: ") + std::strerror(errno);
        caller.Step = Stage::Gone;
      }
      return;
    }
  }
  // A screen of a thousand players leaves a large buffer behind: give it back.
  if (caller.Out.capacity() > kMaxPending) std::string().swap(caller.Out);
}

void FrontDoor::Settle(Caller& caller) {
  if (caller.Step != Stage::Gone && caller.OnSocket.Pid <= 0 && !caller.Out.empty())
    SendOut(caller);
  if (caller.Step == Stage::HandingOver && caller.Out.empty()) StartOnTheSocket(caller);
  if (caller.Step == Stage::Gone) {
    HangUp(caller);
    callers_.erase(caller.Id);  // the last use of caller
    return;
  }
  if (caller.OnSocket.Pid > 0) return;  // the module has the connection: only its end is watched
  // The caller's connection is read while what is held for it is under the bound, and not
  // during the hand-over; a hang-up is seen regardless (EPOLLHUP, EPOLLERR).
  const bool reading = caller.Step != Stage::HandingOver && caller.Out.size() < kMaxPending;
  Watch(caller.Socket, Token(caller, kNet), caller.SocketWatched, caller.SocketEvents,
        (reading ? EPOLLIN : 0u) | (caller.Out.empty() ? 0u : EPOLLOUT));
  if (caller.Child.Master >= 0) {
    Watch(caller.Child.Master, Token(caller, kPty), caller.PtyWatched, caller.PtyEvents,
          (caller.Out.size() < kMaxPending ? EPOLLIN : 0u) |
              (caller.ToModule.empty() ? 0u : EPOLLOUT));
  }
}

void FrontDoor::HangUp(Caller& caller) {
  SetIdle(caller, false);
  LogLine(caller.Node,
          (caller.PlayerIndex >= 0 ? Who(caller.PlayerIndex) + ": " : std::string()) +
              "the call ended: " + caller.Why +
              (caller.OnSocket.Pid > 0 || caller.Child.Pid > 0 ? " (in the module)" : ""));
  if (caller.Socket >= 0 && !caller.Out.empty() && caller.OnSocket.Pid <= 0) {
    ::send(caller.Socket, caller.Out.data(), caller.Out.size(), MSG_NOSIGNAL);  // last words
  }
  if (caller.OnSocket.Pid > 0) {
    // The module holds the connection too: shut it for both (the carrier lost for the
    // module); the signals follow.
    ::shutdown(caller.Socket, SHUT_RDWR);
    if (caller.OnSocket.PidFd >= 0) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, caller.OnSocket.PidFd, nullptr);
      ::close(caller.OnSocket.PidFd);
    }
    std::erase(unwatched_, caller.Id);
    endings_.push_back({caller.OnSocket.Pid, caller.Node, caller.PlayerIndex, 0,
                        Clock::now() + std::chrono::milliseconds(kSignalGraceMs)});
    ::kill(caller.OnSocket.Pid, SIGHUP);
    caller.OnSocket = {};
  } else if (caller.Child.Pid > 0) {
    // Closing the master is the carrier lost for the module; the signals follow.
    Unwatch(caller.Child.Master, caller.PtyWatched);
    ::close(caller.Child.Master);
    endings_.push_back({caller.Child.Pid, caller.Node, caller.PlayerIndex, 0,
                        Clock::now() + std::chrono::milliseconds(kSignalGraceMs)});
    ::kill(caller.Child.Pid, SIGHUP);
    caller.Child = {};
  } else {
    presence_.ReleaseNode(caller.Node);
    if (caller.PlayerIndex >= 0) presence_.Release(caller.PlayerIndex);
  }
  if (caller.Socket >= 0) {
    Unwatch(caller.Socket, caller.SocketWatched);
    ::close(caller.Socket);
  }
  caller.Socket = -1;
  telnet_free(caller.Telnet);
  caller.Telnet = nullptr;
  caller.Step = Stage::Gone;
}

void FrontDoor::Signal(Ending& ending) {
  static const int kNext[] = {SIGHUP, SIGTERM, SIGKILL};
  if (ending.Stage >= 2) return;
  ending.Stage++;
  ::kill(ending.Pid, kNext[ending.Stage]);
  ending.Next = Clock::now() + std::chrono::milliseconds(kSignalGraceMs);
}

void FrontDoor::Reap() {
  for (size_t i = 0; i < endings_.size();) {
    Ending& ending = endings_[i];
    int raw = 0;
    pid_t done = ::waitpid(ending.Pid, &raw, WNOHANG);
    if (done == ending.Pid || (done < 0 && errno == ECHILD)) {
      // The module is gone: only now may its node and its player be had again.
      if (ending.Node > 0) presence_.ReleaseNode(ending.Node);
      if (ending.PlayerIndex >= 0) presence_.Release(ending.PlayerIndex);
      endings_.erase(endings_.begin() + static_cast<long>(i));
      continue;
    }
    if (Clock::now() >= ending.Next) Signal(ending);
    i++;
  }
  // Socket modules the kernel gives no pidfd for are looked at here.
  for (size_t i = 0; i < unwatched_.size();) {
    auto found = callers_.find(unwatched_[i]);
    if (found == callers_.end() || found->second->OnSocket.Pid <= 0) {
      unwatched_.erase(unwatched_.begin() + static_cast<long>(i));
      continue;
    }
    Caller& caller = *found->second;
    int raw = 0;
    pid_t done = ::waitpid(caller.OnSocket.Pid, &raw, WNOHANG);
    if (done == caller.OnSocket.Pid || (done < 0 && errno == ECHILD)) {
      unwatched_.erase(unwatched_.begin() + static_cast<long>(i));
      Handle(caller, kPidFd, 0);
      continue;
    }
    i++;
  }
}

void FrontDoor::CheckIdle() {
  for (uint64_t id : idle_.TakeExpired(Clock::now(), kMenuIdle)) {
    auto found = callers_.find(id);
    if (found == callers_.end()) continue;
    Caller& caller = *found->second;
    Send(caller, "\r\nIdle too long. Farewell.\r\n");
    caller.Why = "idle too long";
    caller.Step = Stage::Gone;
    Settle(caller);
  }
}

// Until the next timer: the oldest menu caller's idleness, or the reaping of modules.
int FrontDoor::Timeout() const {
  if (!endings_.empty() || !unwatched_.empty()) return static_cast<int>(kReapEvery.count());
  const auto due = idle_.NextDue(kMenuIdle);
  if (!due) return -1;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(ms, 0, 60 * 60 * 1000));
}

// A host file that cannot be read or written ends this caller's session, not the board:
// the sysop reads why on standard error, the caller on the screen.
void FrontDoor::Trouble(Caller& caller, const std::exception& failure) {
  std::fprintf(stderr, "duskhost: node %d: %s\n", caller.Node, failure.what());
  caller.Why = "a problem of the host";
  if (caller.Telnet != nullptr && caller.OnSocket.Pid <= 0) {
    std::string text = failure.what();
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
      text.replace(at, 1, "\r\n");
    Send(caller, "\r\nThe host has a problem: " + text + "\r\n");
  }
  caller.Step = Stage::Gone;
}

void FrontDoor::Handle(Caller& caller, Source source, uint32_t events) {
  try {
    if (source == kPidFd) {
      int raw = 0;
      pid_t done = ::waitpid(caller.OnSocket.Pid, &raw, WNOHANG);
      if (done == caller.OnSocket.Pid || (done < 0 && errno == ECHILD)) SocketModuleEnded(caller);
    } else if (source == kNet) {
      if (events & EPOLLIN) {
        ReadSocket(caller);
      } else if (events & (EPOLLHUP | EPOLLERR)) {
        caller.Why = "reset";
        caller.Step = Stage::Gone;  // reset or shut while we were not reading
      }
    } else if (source == kPty && caller.Step == Stage::InModule && caller.Child.Master >= 0) {
      if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ModuleOutput(caller);
      if (caller.Child.Master >= 0 && (events & EPOLLOUT)) FlushToModule(caller);
    }
  } catch (const std::exception& failure) {
    Trouble(caller, failure);
  }
  try {
    Settle(caller);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "duskhost: node %d: %s\n", caller.Node, failure.what());
    caller.Step = Stage::Gone;
    Settle(caller);
  }
}

int FrontDoor::Run(const std::string& listen) {
  // One front door per host directory: two would hand out the same nodes' files.
  if (!presence_.ClaimFrontDoor()) {
    std::fprintf(stderr, "duskhost: %s is served by another duskhost serve already\n",
                 dir_.c_str());
    return 1;
  }
  listen_ = OpenListener(listen);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  int wake[2];
  if (epoll_ < 0 || ::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
  wakeRead_ = wake[0];
  wakeWrite = wake[1];
  for (auto [fd, source] : {std::pair{listen_, kListener}, std::pair{wakeRead_, kWake}}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = source;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
  action.sa_handler = OnStop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  players_ = ReadPlayers(dir_);
  std::printf("duskhost: listening on %s with %d nodes\n", BoundAddress(listen_).c_str(), nodes_);
  std::fflush(stdout);

  bool stopping = false;
  epoll_event events[256];
  // A stop that comes during a wait is seen at the top of the next turn, which hangs every
  // caller up; only then does the loop wait for the endings (never leave on the flag alone,
  // or the modules would be left running).
  for (;;) {
    if (stopRequested && !stopping) {
      // Every caller is hung up; the loop runs on until each module has gone.
      stopping = true;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_, nullptr);
      std::vector<uint64_t> ids;
      for (const auto& entry : callers_) ids.push_back(entry.first);
      for (uint64_t id : ids) {
        Caller& caller = *callers_.at(id);
        caller.Why = "the board stopped";
        caller.Step = Stage::Gone;
        Settle(caller);
      }
    }
    if (stopping && endings_.empty()) break;
    int n = ::epoll_wait(epoll_, events, 256, Timeout());
    if (n < 0 && errno != EINTR) throw std::runtime_error("epoll_wait failed");
    for (int i = 0; i < n; i++) {
      const uint64_t token = events[i].data.u64;
      const auto source = static_cast<Source>(token & ((1u << kSourceBits) - 1));
      if (source == kListener) {
        if (stopping) continue;
        try {
          // Every caller waiting is let in now: many may call at the same moment.
          while (Accept()) {
          }
        } catch (const std::exception& failure) {
          std::fprintf(stderr, "duskhost: %s\n", failure.what());
        }
        continue;
      }
      if (source == kWake) {
        char drained[64];
        while (::read(wakeRead_, drained, sizeof drained) > 0) {
        }
        continue;
      }
      // A caller let go earlier in this batch has nothing left to be told.
      auto found = callers_.find(token >> kSourceBits);
      if (found != callers_.end()) Handle(*found->second, source, events[i].events);
    }
    if (!endings_.empty() || !unwatched_.empty()) Reap();
    CheckIdle();
  }
  return 0;
}

}  // namespace

int Serve(const std::string& dir, const std::string& listen, int nodes, ModuleLine line) {
  FrontDoor door(dir, nodes, line);
  return door.Run(listen);
}

}  // namespace duskhost
