// `duskhost serve`: the telnet front door of a multi-node board. Each caller gets a free
// node, picks a player and a place of "Other Places", and the module runs on a
// pseudo-terminal whose other side this loop bridges to the connection, or (--line socket)
// with the connection itself as its standard input and output, as socket-passing BBS
// software runs doors. One thread, one poll(): the sockets, the pty masters and the
// modules' endings are all watched here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libtelnet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "hostfiles.h"
#include "mail.h"
#include "screens.h"
#include "spawn.h"
#include "world.h"

namespace duskhost {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxPending = 64 * 1024;  // output held for a slow caller before we stop reading
constexpr size_t kMaxToModule = 4096;      // keys typed ahead of the module
constexpr size_t kMaxLine = 40;
constexpr auto kMenuIdle = std::chrono::minutes(10);

volatile sig_atomic_t stopRequested = 0;
void OnStop(int) { stopRequested = 1; }

// We echo and send 8-bit data; the caller's go-aheads are not wanted. Nothing else is
// accepted, so no compression or other option can be switched on from outside.
const telnet_telopt_t kTelopts[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

enum class Stage { PickPlayer, PickPlace, InModule, Gone };

class FrontDoor;

struct Caller {
  FrontDoor* Door = nullptr;
  int Socket = -1;
  telnet_t* Telnet = nullptr;
  int Node = 0;
  Stage Step = Stage::PickPlayer;
  std::string Out;       // bytes for the socket, already telnet-encoded
  std::string ToModule;  // data bytes for the pty that it has not taken yet
  std::string Line;      // a menu answer being typed
  bool AfterCR = false;  // the caller's Enter is CR LF or CR NUL: the second byte is dropped
  int PlayerIndex = -1;
  PtyChild Child;
  SocketChild OnSocket;  // the module that holds the connection itself (--line socket)
  Clock::time_point LastInput = Clock::now();
};

// A module whose caller has hung up, being signalled until it is gone.
struct Ending {
  pid_t Pid;
  int Node;
  int Stage = 0;  // 0: SIGHUP sent, 1: SIGTERM sent, 2: SIGKILL sent
  Clock::time_point Next;
};

class FrontDoor {
 public:
  FrontDoor(std::string dir, int nodes, ModuleLine line)
      : dir_(std::move(dir)), line_(line), busy_(static_cast<size_t>(nodes) + 1) {}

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
  void Answer(Caller& caller, const std::string& line);
  void ShowPlaces(Caller& caller);
  void StartModule(Caller& caller, int place);
  void ModuleOutput(Caller& caller);
  void ModuleEnded(Caller& caller);
  // The module that held the connection has ended; the connection is ours again.
  void SocketModuleEnded(Caller& caller);
  void BackAtTheHost(Caller& caller);
  // Sends what is held for the caller before the connection is handed over.
  void FlushOut(Caller& caller);
  void FlushToModule(Caller& caller);
  void HangUp(Caller& caller);
  void Signal(Ending& ending);
  void Reap();
  // One caller's share of a turn of the loop: its socket, its module's line, its output.
  void Turn(Caller& caller, const pollfd& net, const pollfd& pty);

  std::string dir_;
  ModuleLine line_;
  std::vector<bool> busy_;  // by node number; 0 is the local node and never handed out
  std::vector<std::unique_ptr<Caller>> callers_;
  std::vector<Ending> endings_;
  std::vector<Player> players_;
  std::vector<ModuleEntry> modules_;
  int listen_ = -1;
};

int OpenListener(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("--listen wants ADDRESS:PORT");
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  if (int e = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      e != 0) {
    throw std::runtime_error("cannot listen on " + address + ": " + ::gai_strerror(e));
  }
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    std::string why = std::strerror(errno);
    ::freeaddrinfo(found);
    throw std::runtime_error("cannot listen on " + address + ": " + why);
  }
  ::freeaddrinfo(found);
  return fd;
}

std::string BoundAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// Only data bytes come out of the telnet parser; commands and options stay in it.
void OnTelnet(telnet_t*, telnet_event_t* event, void* user) {
  auto& caller = *static_cast<Caller*>(user);
  switch (event->type) {
    case TELNET_EV_SEND:
      caller.Out.append(event->data.buffer, event->data.size);
      break;
    case TELNET_EV_DATA:
      caller.Door->Data(caller, event->data.buffer, event->data.size);
      break;
    case TELNET_EV_ERROR:
      caller.Step = Stage::Gone;
      break;
    default:
      break;  // option replies are answered by the telopt table; the rest is ignored
  }
}

bool FrontDoor::Accept() {
  int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return false;
  // A key's answer is one small write: it goes out at once, not after the caller's ack.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int node = 0;
  for (size_t n = 1; n < busy_.size() && node == 0; n++) {
    if (!busy_[n]) node = static_cast<int>(n);
  }
  if (node == 0) {
    static const char kBusy[] = "All nodes are busy. Please call again later.\r\n";
    ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
    ::close(fd);
    return true;
  }
  busy_[static_cast<size_t>(node)] = true;
  auto caller = std::make_unique<Caller>();
  caller->Socket = fd;
  caller->Node = node;
  caller->Door = this;
  caller->Telnet = telnet_init(kTelopts, OnTelnet, 0, caller.get());
  telnet_negotiate(caller->Telnet, TELNET_WILL, TELNET_TELOPT_ECHO);
  telnet_negotiate(caller->Telnet, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(caller->Telnet, TELNET_DO, TELNET_TELOPT_SGA);
  telnet_negotiate(caller->Telnet, TELNET_WILL, TELNET_TELOPT_BINARY);
  telnet_negotiate(caller->Telnet, TELNET_DO, TELNET_TELOPT_BINARY);
  players_ = ReadPlayers(dir_);
  Send(*caller, PlayerListScreen(players_) + "\r\nNode " + std::to_string(node) +
                    ". Which player (1-" + std::to_string(players_.size()) + ")? ");
  callers_.push_back(std::move(caller));
  return true;
}

void FrontDoor::Data(Caller& caller, const char* data, size_t size) {
  for (size_t i = 0; i < size; i++) {
    char c = data[i];
    bool dropped = caller.AfterCR && (c == '\n' || c == '\0');
    caller.AfterCR = c == '\r';
    if (dropped) continue;
    if (caller.Step == Stage::InModule) {
      if (caller.ToModule.size() < kMaxToModule) caller.ToModule += c;
    } else if (caller.Step != Stage::Gone) {
      MenuKey(caller, c);
    }
  }
  if (caller.Step == Stage::InModule) FlushToModule(caller);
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
  } else if (static_cast<unsigned char>(c) >= 32 && c != 127 && caller.Line.size() < kMaxLine) {
    caller.Line += c;
    Send(caller, std::string(1, c));
  }
}

void FrontDoor::Answer(Caller& caller, const std::string& line) {
  if (caller.Step == Stage::PickPlayer) {
    int pick = ParseChoice(line, static_cast<int>(players_.size()));
    if (pick == 0) {
      Send(caller, "Which player (1-" + std::to_string(players_.size()) + ")? ");
      return;
    }
    caller.PlayerIndex = pick - 1;
    caller.Step = Stage::PickPlace;
    ShowPlaces(caller);
    return;
  }
  if (line == "q" || line == "Q") {
    Send(caller, "Farewell.\r\n");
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
  if (line_ == ModuleLine::Socket) {
    // The menus' last words go out first; then the module owns the connection, with the
    // telnet options negotiated here still in force, until it ends.
    FlushOut(caller);
    caller.OnSocket = StartOnSocket(dir_, args, caller.Socket);
  } else {
    caller.Child = StartOnPty(dir_, args);
  }
  caller.Step = Stage::InModule;
}

void FrontDoor::FlushOut(Caller& caller) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (!caller.Out.empty() && Clock::now() < until) {
    ssize_t n = ::send(caller.Socket, caller.Out.data(), caller.Out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      caller.Out.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd out{caller.Socket, POLLOUT, 0};
      ::poll(&out, 1, 100);
    } else {
      break;  // the caller is gone: the module finds that out on its own
    }
  }
  caller.Out.clear();
}

void FrontDoor::SocketModuleEnded(Caller& caller) {
  if (caller.OnSocket.PidFd >= 0) ::close(caller.OnSocket.PidFd);
  caller.OnSocket = {};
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

// The module has ended: the host reads the player's mail (paying what it holds), shows the
// news and the player's standing, and offers the places again.
void FrontDoor::BackAtTheHost(Caller& caller) {
  Send(caller, "\x1b[0m\r\n" + ReadMail(dir_, caller.PlayerIndex));
  Send(caller, "\r\n" + ShowNews(dir_));
  Send(caller, "\r\n" + StandingLine(ReadPlayer(dir_, caller.PlayerIndex)));
  caller.Step = Stage::PickPlace;
  caller.LastInput = Clock::now();
  ShowPlaces(caller);
}

void FrontDoor::ModuleOutput(Caller& caller) {
  char buffer[4096];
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
  ::close(caller.Child.Master);
  caller.Child.Master = -1;
  // The module has let go of its line and is ending; it gets the usual signals if it lingers.
  endings_.push_back({caller.Child.Pid, 0, -1, Clock::now() + std::chrono::seconds(2)});
  caller.Child = {};
  caller.ToModule.clear();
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
      return;  // full: the rest waits for POLLOUT
    }
  }
}

void FrontDoor::HangUp(Caller& caller) {
  if (caller.Socket >= 0 && !caller.Out.empty()) {
    ::send(caller.Socket, caller.Out.data(), caller.Out.size(), MSG_NOSIGNAL);  // last words
  }
  if (caller.OnSocket.Pid > 0) {
    // The module holds the connection too: shut it for both (the carrier lost for the
    // module); the signals follow.
    ::shutdown(caller.Socket, SHUT_RDWR);
    if (caller.OnSocket.PidFd >= 0) ::close(caller.OnSocket.PidFd);
    endings_.push_back({caller.OnSocket.Pid, caller.Node, 0,
                        Clock::now() + std::chrono::milliseconds(kSignalGraceMs)});
    ::kill(caller.OnSocket.Pid, SIGHUP);
    caller.OnSocket = {};
  } else if (caller.Child.Pid > 0) {
    // Closing the master is the carrier lost for the module; the signals follow.
    ::close(caller.Child.Master);
    endings_.push_back({caller.Child.Pid, caller.Node, 0,
                        Clock::now() + std::chrono::milliseconds(kSignalGraceMs)});
    ::kill(caller.Child.Pid, SIGHUP);
    caller.Child = {};
  } else {
    busy_[static_cast<size_t>(caller.Node)] = false;
  }
  if (caller.Socket >= 0) ::close(caller.Socket);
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
      if (ending.Node > 0) busy_[static_cast<size_t>(ending.Node)] = false;
      endings_.erase(endings_.begin() + static_cast<long>(i));
      continue;
    }
    if (Clock::now() >= ending.Next) Signal(ending);
    i++;
  }
}

int FrontDoor::Run(const std::string& listen) {
  listen_ = OpenListener(listen);
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
  action.sa_handler = OnStop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  players_ = ReadPlayers(dir_);
  std::printf("duskhost: listening on %s with %zu nodes\n", BoundAddress(listen_).c_str(),
              busy_.size() - 1);
  std::fflush(stdout);

  while (!stopRequested || !endings_.empty()) {
    if (stopRequested) {
      for (auto& caller : callers_) {
        if (caller->Socket >= 0) HangUp(*caller);
      }
    }
    std::vector<pollfd> fds;
    fds.push_back({stopRequested ? -1 : listen_, POLLIN, 0});
    bool unwatchedModule = false;
    for (auto& caller : callers_) {
      if (caller->OnSocket.Pid > 0) {
        // The module has the connection: only its end is watched.
        fds.push_back({-1, 0, 0});
        fds.push_back({caller->OnSocket.PidFd, POLLIN, 0});
        unwatchedModule = unwatchedModule || caller->OnSocket.PidFd < 0;
        continue;
      }
      short socketEvents = POLLIN | (caller->Out.empty() ? 0 : POLLOUT);
      fds.push_back({caller->Socket, socketEvents, 0});
      short ptyEvents = static_cast<short>((caller->Out.size() < kMaxPending ? POLLIN : 0) |
                                           (caller->ToModule.empty() ? 0 : POLLOUT));
      fds.push_back({caller->Step == Stage::InModule ? caller->Child.Master : -1, ptyEvents, 0});
    }
    int timeout = endings_.empty() && !unwatchedModule ? 1000 : 20;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
      throw std::runtime_error("poll failed");
    Reap();
    if (fds[0].revents & POLLIN) {
      try {
        // Every caller waiting is let in now: many may call at the same moment.
        while (Accept()) {
        }
      } catch (const std::exception& failure) {
        std::fprintf(stderr, "duskhost: %s\n", failure.what());
      }
    }

    for (size_t i = 0; i < callers_.size(); i++) {
      Caller& caller = *callers_[i];
      if (i * 2 + 2 >= fds.size()) break;  // accepted during this turn
      try {
        Turn(caller, fds[i * 2 + 1], fds[i * 2 + 2]);
      } catch (const std::exception& failure) {
        // A host file that cannot be read or written ends this caller's session, not the board.
        std::fprintf(stderr, "duskhost: node %d: %s\n", caller.Node, failure.what());
        Send(caller, std::string("\r\nThe host has a problem: ") + failure.what() + "\r\n");
        caller.Step = Stage::Gone;
      }
    }
    for (size_t i = 0; i < callers_.size();) {
      if (callers_[i]->Step == Stage::Gone) {
        if (callers_[i]->Socket >= 0) HangUp(*callers_[i]);
        callers_.erase(callers_.begin() + static_cast<long>(i));
      } else {
        i++;
      }
    }
  }
  ::close(listen_);
  return 0;
}

void FrontDoor::Turn(Caller& caller, const pollfd& net, const pollfd& pty) {
  if (caller.OnSocket.Pid > 0) {
    int raw = 0;
    pid_t done = ::waitpid(caller.OnSocket.Pid, &raw, WNOHANG);
    if (done == caller.OnSocket.Pid || (done < 0 && errno == ECHILD)) SocketModuleEnded(caller);
    return;
  }
  if (net.revents & (POLLIN | POLLHUP | POLLERR)) {
    char buffer[4096];
    ssize_t n = ::recv(caller.Socket, buffer, sizeof buffer, 0);
    if (n > 0) {
      caller.LastInput = Clock::now();
      telnet_recv(caller.Telnet, buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      caller.Step = Stage::Gone;
    }
  }
  if (caller.Step == Stage::InModule && (pty.revents & (POLLIN | POLLHUP | POLLERR)))
    ModuleOutput(caller);
  if (caller.Step == Stage::InModule && (pty.revents & POLLOUT)) FlushToModule(caller);
  if (caller.Step != Stage::InModule && caller.Step != Stage::Gone &&
      Clock::now() - caller.LastInput > kMenuIdle) {
    Send(caller, "\r\nIdle too long. Farewell.\r\n");
    caller.Step = Stage::Gone;
  }
  if (!caller.Out.empty() && caller.Socket >= 0) {
    ssize_t n = ::send(caller.Socket, caller.Out.data(), caller.Out.size(), MSG_NOSIGNAL);
    if (n > 0) caller.Out.erase(0, static_cast<size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EINTR) caller.Step = Stage::Gone;
  }
}

}  // namespace

int Serve(const std::string& dir, const std::string& listen, int nodes, ModuleLine line) {
  FrontDoor door(dir, nodes, line);
  return door.Run(listen);
}

}  // namespace duskhost
