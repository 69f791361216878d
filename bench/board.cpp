/*
 * Makes a host directory with `duskhost new`, adds the bench's players behind the first twelve,
 * and runs `duskhost serve` as a child process whose first printed line gives the port. StartBoard
 * comes first; Call then opens a telnet connection per caller, and Enter takes a group of them
 * through the player and place questions. FindModules follows Enter, since it matches child
 * processes to callers by the node number read there. The Board carries the process id, port and
 * directory between these steps, until StopBoard ends the server and deletes the directory.
 */
#include "board.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace bench {

namespace fs = std::filesystem;

const int kBoardDemoPlayers = 12;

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
  records.resize(static_cast<size_t>(kBoardDemoPlayers) * 236, '\0');
  records += PlayerRecords(players);
  WriteFile(board.Dir + "/PLAYER.DAT", records);
  // Covers the demo players as well as the added ones, so this file has an entry for each record
  // in PLAYER.DAT.
  WriteFile(board.Dir + "/KVARN.DTE", NotPlayedToday(kBoardDemoPlayers + players));
  if (!secondPlace.empty()) {
    std::ifstream list(board.Dir + "/3RDPARTY.DAT", std::ios::binary);
    std::string entries((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    // The second place goes behind the existing entries, so their numbers, which Enter types to
    // choose a place, do not change.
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
    // Reached when the exec fails. The exit closes the pipe without a line having been written, so
    // the parent reads an empty line and stops with the message below.
    _exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const size_t colon = line.find(':'), with = line.find(" with");
  if (line.find("listening on") == std::string::npos || colon == std::string::npos ||
      with == std::string::npos) {
    // No system call failed here, so errno is cleared to keep an old, unrelated error out of the
    // message.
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
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  visit.Keys = visit.Answer = fd;
  return visit;
}

bool Enter(std::vector<Visit*> callers, const std::vector<int>& players, double timeout,
           int place) {
  // The whole group must be at the question before the first key is sent, so one caller that
  // stalls makes Enter return false with no player chosen.
  if (!WaitAll(callers, "Which player", ")? ", timeout)) return false;
  for (size_t i = 0; i < callers.size(); i++) {
    Visit& v = *callers[i];
    const size_t at = v.Got.find("\r\nNode ");
    // The 7 is the length of "\r\nNode ", so atoi starts at the number. The search covers all of
    // Got, not just what follows Mark.
    if (at != std::string::npos) v.Node = std::atoi(v.Got.c_str() + at + 7);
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
      if (v->Node == node) v->Pid = child;
    }
  }
}

}  // namespace bench
