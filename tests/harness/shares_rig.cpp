// The network-share rig: a loopback file server and two FUSE clients of one test's own, in a
// temporary directory, with configurations, keys, ports, sockets and logs of their own;
// never the system's services, never an address outside loopback.
#include "harness/shares_rig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

// Builds a private network share for one test and, apart from that, measures how many processes
// hold a file open at once. Share's constructor sweeps old leftovers, makes its directory, checks
// for the needed programs, starts one server and then mounts two clients on it; ready_ is set
// after the last step, and an earlier stop leaves the reason in why_. RigProcess owns each server
// or client together with its process group, so stopping one takes its helpers along. The
// destructor goes backwards: unmount, clients, server, directory. InsideWatcher runs a sampling
// thread over /proc, whose counts are read after that thread has been joined.
extern char** environ;

namespace kvarn::harness {

namespace {

namespace fs = std::filesystem;

constexpr double kStartSeconds = 15.0;  // a server or a mount that is not up by then failed

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Used for differences alone; the steady clock does not jump when the system time is set.
double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    // The inner block closes the stream, and so flushes it, before the mode is set. Unlike a mode
    // given at creation, chmod is not cut down by the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadText(const std::string& path) {
  // A missing file reads as "". Reading up to the end instead of asking for a size also suits
  // /proc files, which report a size of 0.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The last lines of a log, for a failure message.
std::string LogTail(const std::string& path) {
  const std::string text = ReadText(path);
  // Cut by bytes, not lines: of a 2000-byte log the last 1500 remain after "...", perhaps starting
  // in the middle of a line.
  return text.size() > 1500 ? "..." + text.substr(text.size() - 1500) : text;
}

// The first of the paths that is an executable file, or "".
std::string FindProgram(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Runs a program to its end (no shell); true when it exited 0.
bool RunToEnd(const std::vector<std::string>& argv, const std::string& log,
              const std::string& input = "") {
  int in[2];
  // dup2 clears close-on-exec on the child's stdin, while both original ends close at exec.
  // Without the flag the child would hold the write end of its own input and wait for an end that
  // cannot come.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a full path.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  // Closing the write end after this gives the child its end of input, also when there was nothing
  // to write.
  if (rc == 0 && !input.empty()) {
    ssize_t ignored = ::write(in[1], input.data(), input.size());
    (void)ignored;
  }
  ::close(in[1]);
  // Tested after both pipe ends are closed, so a failed spawn leaks no descriptor.
  if (rc != 0) return false;
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave a zombie and an unset status.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A port on 127.0.0.1 that nothing listens on at this moment.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname tells which it chose. The socket is closed
  // again before the server binds, so another process can take the port in between; the callers
  // therefore retry with a new one. 0 is returned when no port was had.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

sockaddr_in SocketAddress(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

bool Answers(int port, const std::string& host = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = SocketAddress(host, port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Nothing listens on the port at that address (nor on every address) at this moment.
bool PortFree(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const sockaddr_in address = SocketAddress(host, port);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// The mount points of this machine (the fifth field of mountinfo).
std::set<std::string> MountPoints() {
  std::set<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field;
    // The empty loop leaves the fifth field in field: "36 35 0:50 / /tmp/a rw" gives "/tmp/a".
    for (int i = 0; i < 5 && fields >> field; i++) {
    }
    points.insert(field);
  }
  return points;
}

// Asks the kernel's table instead of touching the directory, so a mount whose client is dead or
// hanging is still seen and does not block the caller. The path must be spelled as the table has
// it.
bool IsMounted(const std::string& dir) { return MountPoints().count(dir) > 0; }

std::string RandomHex(int bytes) {
  std::random_device random;
  std::string text;
  char digits[3];
  for (int i = 0; i < bytes; i++) {
    // Two digits a byte, zero-padded, so 12 bytes make 24 characters; the buffer's third place is
    // for the terminating NUL.
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(random() & 0xff));
    text += digits;
  }
  return text;
}

std::string UserName() {
  const passwd* user = ::getpwuid(::geteuid());
  // A user id without a passwd entry falls back to "root".
  return user != nullptr ? user->pw_name : "root";
}

const char kTemporaryPrefix[] = "kvarn-share-";
// The FUSE mount points a share may have made in its directory.
const char* const kMountNames[] = {"/mnt0", "/mnt1", "/server"};

std::string Fusermount() {
  // "" when there is none; Share's constructor reports that as a missing package before anything
  // is mounted.
  return FindProgram({"/usr/bin/fusermount", "/usr/bin/fusermount3", "/bin/fusermount"});
}

// A process's arguments ("" each when it has ended).
std::vector<std::string> Arguments(const std::string& pid) {
  const std::string command = ReadText("/proc/" + pid + "/cmdline");
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < command.size()) {
    const size_t end = command.find('\0', start);
    arguments.push_back(command.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

// Still there and not yet a zombie (glusterd's daemons are reaped by nobody in a container).
bool Alive(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Ends every process (other than this one) whose arguments name a path inside base: the
// servers and clients of a share, and what they started in sessions of their own. The
// sockets they were told to make outside base (glusterd puts its daemons' sockets in its
// run directory's fixed place) are removed after them.
void EndProcessesOf(const std::string& base) {
  std::error_code error;
  std::vector<pid_t> pids;
  std::vector<std::string> sockets;
  const std::string self = std::to_string(::getpid());
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string id = process.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos || id == self) continue;
    const std::vector<std::string> arguments = Arguments(id);
    bool ours = false;
    for (size_t i = 0; i < arguments.size(); i++) {
      ours = ours || arguments[i].find(base + "/") != std::string::npos;
      if (arguments[i] == "-S" && i + 1 < arguments.size() &&
          arguments[i + 1].find(base + "/") != 0 && arguments[i + 1].ends_with(".socket")) {
        sockets.push_back(arguments[i + 1]);
      }
    }
    if (ours) pids.push_back(static_cast<pid_t>(std::atol(id.c_str())));
  }
  for (const pid_t pid : pids) ::kill(pid, SIGTERM);
  const double start = Seconds();
  while (Seconds() - start < 3 &&
         std::any_of(pids.begin(), pids.end(), [](pid_t pid) { return Alive(pid); })) {
    Sleep(20);
  }
  for (const pid_t pid : pids) {
    if (Alive(pid)) ::kill(pid, SIGKILL);
  }
  for (const std::string& socket : sockets) ::unlink(socket.c_str());
}

// What a test process that was killed (a ctest time-out, say) left of its share: its mounts
// are detached, its servers and clients ended, its directory removed. A share whose test
// still runs is left alone; so is one whose owner is not written yet.
void SweepLeftovers() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/tmp", error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kTemporaryPrefix)) continue;
    const std::string base = entry.path().string();
    const std::string owner = ReadText(base + "/owner");
    if (owner.empty()) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(owner.c_str()));
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno == EPERM) continue;
    bool anyMounted = false;
    for (const char* mount : kMountNames) {
      if (IsMounted(base + mount)) RunToEnd({Fusermount(), "-u", "-z", base + mount}, "/dev/null");
      anyMounted = anyMounted || IsMounted(base + mount);
    }
    EndProcessesOf(base);
    if (!anyMounted) fs::remove_all(base, error);
  }
}

}  // namespace

std::string ShareName(ShareKind kind) {
  switch (kind) {
    case ShareKind::Smb:
      return "SMB/smbnetfs";
    case ShareKind::SftpCached:
      return "SFTP/sshfs";
    case ShareKind::SftpUncached:
      return "SFTP/sshfs cache=no";
    case ShareKind::GlusterOneBrick:
      return "GlusterFS one brick";
    case ShareKind::GlusterReplica:
      return "GlusterFS replica 2";
  }
  return "?";
}

// Starts argv[0] with the test's environment plus env, its output appended to log. A failed start
// leaves pid_ at -1, which Running and Stop take as nothing to do, so callers notice it through
// Running.
RigProcess::RigProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& log) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; e++) environment.emplace_back(*e);
  for (const auto& extra : env) {
    // The key keeps its "=": "HOME=/x" replaces "HOME=/root" but leaves "HOMEPAGE=y" alone.
    const std::string key = extra.substr(0, extra.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(key); });
    environment.push_back(extra);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // These pointers lead into the strings of environment, which must not change from here until the
  // spawn.
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keeps the process from reading the test's own standard input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own: the servers' and clients' helper processes are stopped with them.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's group id equals its pid; this is what makes kill(-pid_) reach the
  // whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

RigProcess::~RigProcess() { Stop(); }

// The source gives up its pid, or its destructor would stop the process just handed over.
RigProcess::RigProcess(RigProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

RigProcess& RigProcess::operator=(RigProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is stopped first; otherwise nobody would end or reap it.
    Stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

// More than a query: it reaps an ended child and forgets its pid, since the system may give that
// number to a stranger later. waitpid returns 0 while the child still runs.
bool RigProcess::Running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    // Ended; what it left of its group is stopped with it.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    return false;
  }
  return true;
}

// Asks with SIGTERM, waits up to about one second (50 times 20 ms), then kills. Calling it again
// does nothing, because pid_ is -1 by then.
void RigProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  bool ended = false;
  for (int i = 0; i < 50 && !ended; i++) {
    ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!ended) Sleep(20);
  }
  // The rest of the group (an smbd per connection, an ssh under sshfs) goes too.
  ::kill(-pid_, SIGKILL);
  // Skipped when the loop has already reaped the child; after SIGKILL this wait is short.
  if (!ended) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Share::Share(ShareKind kind) : kind_(kind) {
  SweepLeftovers();
  std::string pattern = std::string("/tmp/") + kTemporaryPrefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    Fail("cannot make a temporary directory");
    return;
  }
  base_ = pattern;
  WriteText(base_ + "/owner", std::to_string(::getpid()) + "\n");
  exported_ = base_ + "/exported";
  fs::create_directory(exported_);
  const bool smb = kind == ShareKind::Smb;
  const bool gluster = kind == ShareKind::GlusterOneBrick || kind == ShareKind::GlusterReplica;
  const bool sftp = !smb && !gluster;
  if (::geteuid() != 0) {
    missing_ = true;
    why_ = "the share rig runs its servers and mounts as root";
  } else if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    missing_ = true;
    why_ = "/dev/fuse is not available";
  } else if (Fusermount().empty()) {
    missing_ = true;
    why_ = "fusermount is missing (package fuse3)";
  } else if (smb && (FindProgram({"/usr/sbin/smbd"}).empty() ||
                     FindProgram({"/usr/bin/smbpasswd"}).empty())) {
    missing_ = true;
    why_ = "smbd or smbpasswd is missing (package samba)";
  } else if (smb && FindProgram({"/usr/bin/smbnetfs"}).empty()) {
    missing_ = true;
    why_ = "smbnetfs is missing (package smbnetfs)";
  } else if (sftp && (FindProgram({"/usr/sbin/sshd"}).empty() ||
                      FindProgram({"/usr/bin/ssh-keygen"}).empty())) {
    missing_ = true;
    why_ = "sshd or ssh-keygen is missing (package openssh-server)";
  } else if (sftp && FindProgram({"/usr/bin/sshfs"}).empty()) {
    missing_ = true;
    why_ = "sshfs is missing (package sshfs)";
  } else if (gluster && (FindProgram({"/usr/sbin/glusterd"}).empty() ||
                         FindProgram({"/usr/sbin/gluster"}).empty())) {
    missing_ = true;
    why_ = "glusterd or gluster is missing (package glusterfs-server)";
  } else if (gluster && FindProgram({"/usr/sbin/glusterfs"}).empty()) {
    missing_ = true;
    why_ = "glusterfs is missing (package glusterfs-client)";
  }
  if (missing_) return;
  if (gluster) {
    ready_ = StartGluster();
    return;
  }
  if (!(smb ? StartSamba() : StartSsh())) return;
  for (int client = 0; client < 2; client++) {
    const bool up = smb ? MountSmbnetfs(client) : MountSshfs(client, kind == ShareKind::SftpCached);
    if (!up) return;
  }
  ready_ = true;
}

Share::~Share() {
  const std::string fusermount = Fusermount();
  for (const std::string& dir : mountDirs_) {
    for (int i = 0; i < 50 && IsMounted(dir); i++) {
      RunToEnd({fusermount, "-u", dir}, base_ + "/unmount.log");
      if (IsMounted(dir)) Sleep(100);
    }
    // Still busy (a process of a failed test holds a file): detached, gone once let go.
    if (IsMounted(dir)) RunToEnd({fusermount, "-u", "-z", dir}, base_ + "/unmount.log");
  }
  clients_.clear();
  if (addressClaim_ >= 0) StopGlusterProcesses();
  server_.Stop();
  bool anyMounted = false;
  for (const std::string& dir : mountDirs_) anyMounted = anyMounted || IsMounted(dir);
  std::error_code ignored;
  // Never walk into a mount that is still there: it leads to the server's files.
  if (!base_.empty() && !anyMounted) fs::remove_all(base_, ignored);
  // The address goes to the next share only once nothing of this one listens there.
  if (addressClaim_ >= 0) ::close(addressClaim_);
}

// Ends both clients abruptly, as in a crash, with no chance to flush or unmount. The pids are
// kept, so Running or Stop still reaps them, and the dead mounts stay in the table until the
// destructor unmounts them.
void Share::AbortClients() {
  for (RigProcess& client : clients_) {
    if (client.Pid() > 0) ::kill(-client.Pid(), SIGKILL);
  }
}

// Records the reason and no more: the caller has to return by itself. With a log given, its last
// part is added to the message.
void Share::Fail(const std::string& why, const std::string& log) {
  why_ = "the " + ShareName(kind_) + " rig failed: " + why;
  if (!log.empty()) why_ += "\n--- " + log + ":\n" + LogTail(log);
}

// Writes the configuration, adds the user and starts smbd, trying up to five ports because a free
// one can be taken before smbd binds it. password_ is set on success alone, for MountSmbnetfs to
// use.
bool Share::StartSamba() {
  const std::string etc = base_ + "/samba";
  for (const char* d : {"", "/private", "/lock", "/state", "/cache", "/pid", "/ncalrpc"}) {
    fs::create_directories(etc + d);
  }
  ::chmod((etc + "/private").c_str(), 0700);
  const std::string conf = etc + "/smb.conf", log = etc + "/smbd.log";
  const std::string password = RandomHex(12);
  for (int attempt = 0; attempt < 5; attempt++) {
    port_ = FreeLoopbackPort();
    // Only what this test needs: one share, on loopback, no NetBIOS, no printers, every
    // state file in the test's own directory.
    WriteText(conf, "[global]\n"
                    "  smb ports = " + std::to_string(port_) + "\n"
                    "  interfaces = 127.0.0.1\n"
                    "  bind interfaces only = yes\n"
                    "  disable netbios = yes\n"
                    "  server role = standalone server\n"
                    "  passdb backend = tdbsam:" + etc + "/private/passdb.tdb\n"
                    "  private dir = " + etc + "/private\n"
                    "  lock directory = " + etc + "/lock\n"
                    "  state directory = " + etc + "/state\n"
                    "  cache directory = " + etc + "/cache\n"
                    "  pid directory = " + etc + "/pid\n"
                    "  ncalrpc dir = " + etc + "/ncalrpc\n"
                    "  binddns dir = " + etc + "/private\n"
                    "  log file = " + log + "\n"
                    "  load printers = no\n"
                    "  printcap name = /dev/null\n"
                    "  disable spoolss = yes\n"
                    "[kvarn]\n"
                    "  path = " + exported_ + "\n"
                    "  read only = no\n"
                    "  valid users = " + UserName() + "\n");
    // smbpasswd reads the configuration to find the password database, so this follows the write.
    // The database outlives a failed attempt, hence once is enough. With -s the password is read
    // from stdin, twice for confirmation.
    if (attempt == 0 &&
        !RunToEnd({"/usr/bin/smbpasswd", "-c", conf, "-a", "-s", UserName()}, etc + "/passwd.log",
                  password + "\n" + password + "\n")) {
      Fail("smbpasswd could not add the share's user", etc + "/passwd.log");
      return false;
    }
    // In the foreground pid_ stays the server itself; a daemon would fork away and look ended.
    // --no-process-group keeps smbd in the group RigProcess made, which Stop signals.
    server_ = RigProcess({"/usr/sbin/smbd", "--foreground", "--no-process-group", "--debug-stdout",
                          "--configfile=" + conf},
                         {}, log);
    const double start = Seconds();
    while (server_.Running() && !Answers(port_) && Seconds() - start < kStartSeconds) Sleep(50);
    // The wait also ends on a dead server or a time-out, so both are asked again; an answer alone
    // could come from another program on that port.
    if (server_.Running() && Answers(port_)) break;
    server_.Stop();
    // 0 marks a failed attempt and is what the check after the loop looks for.
    port_ = 0;
  }
  if (port_ == 0) {
    Fail("smbd did not listen on 127.0.0.1", log);
    return false;
  }
  // The clients' password: a file of their own, readable by its owner only (smbnetfs
  // refuses its auth lines otherwise).
  password_ = password;
  return true;
}

bool Share::MountSmbnetfs(int client) {
  const std::string home = base_ + "/client" + std::to_string(client);
  const std::string dir = base_ + "/mnt" + std::to_string(client);
  const std::string log = home + "/smbnetfs.log";
  fs::create_directories(home + "/.smb");
  fs::create_directory(dir);
  // libsmbclient reads $HOME/.smb/smb.conf: an empty one keeps the user's own out.
  WriteText(home + "/.smb/smb.conf", "[global]\n  client min protocol = SMB2\n", 0600);
  const std::string conf = home + "/.smb/smbnetfs.conf";
  WriteText(conf,
            "auth \"" + UserName() + "\" \"" + password_ + "\"\n"
            "smb_query_browsers \"false\"\n"
            "use_libsecret \"false\"\n"
            "log_file \"" + log + "\"\n",
            0600);
  mountDirs_.push_back(dir);
  clients_.emplace_back(
      std::vector<std::string>{"/usr/bin/smbnetfs", dir, "-f", "-o", "config=" + conf},
      std::vector<std::string>{"HOME=" + home}, home + "/smbnetfs.out");
  // smbnetfs names a server's share as <host>/<share>; the port goes with the host.
  mounts_.push_back(dir + "/127.0.0.1:" + std::to_string(port_) + "/kvarn");
  return WaitForMount(dir, mounts_.back(), clients_.back(), home + "/smbnetfs.out");
}

// Makes a host key and a client key, then starts an sshd that accepts this one client key. As with
// smbd, a lost port is answered with a new port and a rewritten configuration.
bool Share::StartSsh() {
  const std::string etc = base_ + "/ssh";
  fs::create_directories(etc);
  const std::string log = etc + "/sshd.log";
  // The empty passphrase lets sshd and the BatchMode client use the keys without a question.
  if (!RunToEnd({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", etc + "/host_key"},
                etc + "/keygen.log") ||
      !RunToEnd({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", etc + "/client_key"},
                etc + "/keygen.log")) {
    Fail("ssh-keygen failed", etc + "/keygen.log");
    return false;
  }
  // The client's public key is the whole list of authorized keys.
  fs::copy_file(etc + "/client_key.pub", etc + "/authorized_keys");
  // sshd insists on its privilege-separation directory, as its own service makes it.
  std::error_code ignored;
  fs::create_directories("/run/sshd", ignored);
  for (int attempt = 0; attempt < 5; attempt++) {
    port_ = FreeLoopbackPort();
    // The client's key only, SFTP only, on loopback only.
    WriteText(etc + "/sshd_config", "Port " + std::to_string(port_) + "\n"
                                    "ListenAddress 127.0.0.1\n"
                                    "HostKey " + etc + "/host_key\n"
                                    "PidFile " + etc + "/sshd.pid\n"
                                    "AuthorizedKeysFile " + etc + "/authorized_keys\n"
                                    "AuthenticationMethods publickey\n"
                                    "PasswordAuthentication no\n"
                                    "KbdInteractiveAuthentication no\n"
                                    "UsePAM no\n"
                                    "PermitRootLogin prohibit-password\n"
                                    "AllowUsers " + UserName() + "\n"
                                    "StrictModes no\n"
                                    "AllowTcpForwarding no\n"
                                    "X11Forwarding no\n"
                                    "PermitTTY no\n"
                                    "Subsystem sftp internal-sftp\n"
                                    "ForceCommand internal-sftp\n");
    // -D keeps sshd in the foreground under pid_, and -e sends its messages to stderr, which lands
    // in the log. sshd runs itself again for connections and so demands a full path.
    server_ = RigProcess({"/usr/sbin/sshd", "-D", "-e", "-f", etc + "/sshd_config"}, {}, log);
    const double start = Seconds();
    while (server_.Running() && !Answers(port_) && Seconds() - start < kStartSeconds) Sleep(50);
    if (server_.Running() && Answers(port_)) return true;
    server_.Stop();
  }
  port_ = 0;
  Fail("sshd did not listen on 127.0.0.1", log);
  return false;
}

bool Share::MountSshfs(int client, bool cached) {
  const std::string etc = base_ + "/ssh";
  const std::string dir = base_ + "/mnt" + std::to_string(client);
  const std::string log = etc + "/sshfs" + std::to_string(client) + ".log";
  fs::create_directory(dir);
  std::string options = "IdentityFile=" + etc + "/client_key," +
                        "IdentitiesOnly=yes,BatchMode=yes,StrictHostKeyChecking=no,"
                        "UserKnownHostsFile=/dev/null,LogLevel=ERROR";
  if (!cached) options += ",cache=no";
  mountDirs_.push_back(dir);
  clients_.emplace_back(
      std::vector<std::string>{"/usr/bin/sshfs", "-f", UserName() + "@127.0.0.1:" + exported_, dir,
                               "-p", std::to_string(port_), "-F", "/dev/null", "-o", options},
      std::vector<std::string>{}, log);
  mounts_.push_back(dir);
  return WaitForMount(dir, dir, clients_.back(), log);
}

bool Share::StartGluster() {
  const std::string etc = base_ + "/gluster";
  for (const char* d : {"", "/working", "/run", "/log", "/bricks"}) fs::create_directories(etc + d);
  // An address of this test's own: glusterd and its bricks listen on port 24007 of the
  // address it names as the bricks' host, whatever port it is told, so two tests at once
  // need two addresses. A claim (a lock on a file named after it) keeps another test's
  // share off it; one whose test was killed is swept above, and its claim went with it.
  const std::string claims = "/tmp/kvarn-gluster-";
  for (int host = 2; host < 64 && addressClaim_ < 0; host++) {
    const std::string address = "127.0.0." + std::to_string(host);
    const int fd = ::open((claims + address).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && PortFree(address, 24007)) {
      addressClaim_ = fd;
      address_ = address;
    } else {
      ::close(fd);
    }
  }
  if (addressClaim_ < 0) {
    Fail("no loopback address from 127.0.0.2 to 127.0.0.63 has port 24007 free for glusterd");
    return false;
  }
  // Every state file in the test's own directory: the working directory (the volumes'
  // definitions), the run directory (pid files), the logs (the bricks' too), the socket
  // the gluster command talks to. Only the bricks' and self-heal daemons' sockets go to
  // glusterd's fixed place; they are removed with the processes.
  const std::string volfile = etc + "/glusterd.vol", log = etc + "/log/glusterd.log";
  const std::string socket = etc + "/run/glusterd.socket";
  WriteText(volfile,
            "volume management\n"
            "  type mgmt/glusterd\n"
            "  option working-directory " +
                etc +
                "/working\n"
                "  option run-directory " +
                etc +
                "/run\n"
                "  option logging-directory " +
                etc +
                "/log\n"
                "  option glusterd-sockfile " +
                socket +
                "\n"
                "  option transport-type socket\n"
                "  option transport.socket.bind-address " +
                address_ +
                "\n"
                "  option transport.socket.read-fail-log off\n"
                "  option ping-timeout 0\n"
                "  option event-threads 1\n"
                "end-volume\n");
  server_ = RigProcess({"/usr/sbin/glusterd", "-N", "-f", volfile, "-p", etc + "/glusterd.pid",
                        "-l", log, "-L", "WARNING"},
                       {}, log);
  port_ = 24007;
  const std::vector<std::string> cli = {"/usr/sbin/gluster", "--mode=script",
                                        "--glusterd-sock=" + socket,
                                        "--log-file=" + etc + "/log/cli.log"};
  auto gluster = [&](std::vector<std::string> words) {
    std::vector<std::string> argv = cli;
    argv.insert(argv.end(), words.begin(), words.end());
    return RunToEnd(argv, etc + "/gluster.out");
  };
  const double start = Seconds();
  bool answers = false;
  while (server_.Running() && !answers && Seconds() - start < kStartSeconds) {
    answers = fs::exists(socket) && gluster({"volume", "list"});
    if (!answers) Sleep(100);
  }
  if (!answers) {
    Fail("glusterd did not answer on " + socket, log);
    return false;
  }
  std::vector<std::string> create = {"volume", "create", "kvarn"};
  const int bricks = kind_ == ShareKind::GlusterReplica ? 2 : 1;
  if (bricks == 2) create.insert(create.end(), {"replica", "2"});
  for (int brick = 0; brick < bricks; brick++) {
    create.push_back(address_ + ":" + etc + "/bricks/b" + std::to_string(brick));
  }
  // Bricks on the one server (and, for the replica, both on it): refused without force.
  create.push_back("force");
  if (!gluster(create) || !gluster({"volume", "start", "kvarn"})) {
    Fail("the volume could not be made and started", etc + "/gluster.out");
    return false;
  }
  // The two machines with the client's default options; the server's view without the
  // caches of the kernel's mount (attributes, names, pages), so that it shows what the
  // volume holds at once.
  exported_ = base_ + "/server";
  for (int client = 0; client < 2; client++) {
    const std::string dir = base_ + "/mnt" + std::to_string(client);
    mounts_.push_back(dir);
    if (!MountGlusterfs(dir, {})) return false;
  }
  return MountGlusterfs(exported_, {"--attribute-timeout=0", "--entry-timeout=0",
                                    "--negative-timeout=0", "--direct-io-mode=enable"});
}

bool Share::MountGlusterfs(const std::string& dir, const std::vector<std::string>& options) {
  fs::create_directory(dir);
  const std::string log = base_ + "/gluster/log/" + fs::path(dir).filename().string() + ".log";
  std::vector<std::string> argv = {"/usr/sbin/glusterfs",
                                   "-N",
                                   "--volfile-server=" + address_,
                                   "--volfile-id=kvarn",
                                   "--log-file=" + log,
                                   "--log-level=WARNING"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(dir);
  mountDirs_.push_back(dir);
  clients_.emplace_back(argv, std::vector<std::string>{}, log);
  return WaitForMount(dir, dir, clients_.back(), log);
}

void Share::StopGlusterProcesses() {
  // The bricks and self-heal daemons: glusterd starts them as daemons of their own, out of
  // its process group, with the paths of this share in their arguments.
  server_.Stop();
  EndProcessesOf(base_);
}

bool Share::WaitForMount(const std::string& dir, const std::string& inside, RigProcess& client,
                         const std::string& log) {
  const double start = Seconds();
  struct stat info{};
  while (Seconds() - start < kStartSeconds) {
    if (!client.Running()) {
      Fail("the client ended before " + dir + " was mounted", log);
      return false;
    }
    if (IsMounted(dir) && ::stat(inside.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    Sleep(100);
  }
  Fail(dir + " was not mounted in time", log);
  return false;
}

// Shared by the watcher and its thread. names is filled before the thread starts and not changed
// after; mutex guards pids; most and samplesInside are written by the thread without a lock and
// may be read only once it is joined.
struct InsideWatcher::State {
  std::vector<std::string> names;
  std::mutex mutex;
  std::vector<pid_t> pids;
  std::atomic<bool> stop{false};
  int most = 0, samplesInside = 0;
  std::thread thread;
};

namespace {

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // tolower is undefined for negative values, so bytes from 0x80 up go through unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Which of the names the process holds open: bit i for names[i].
unsigned Holds(pid_t pid, const std::vector<std::string>& names) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  // A process that has ended has no fd directory and counts as holding nothing.
  if (fds == nullptr) return 0;
  unsigned held = 0;
  char target[4096];
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    // readlink adds no NUL, so the name is built from the returned length.
    const ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string path(target, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    // Pipes and sockets have link texts such as "pipe:[123]" with no slash, which are compared
    // whole.
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (size_t i = 0; i < names.size(); i++) {
      // With names {"PLAYER.DAT", "KVARN.DTE"}, an open ".../kvarn.dte" sets bit 1, giving 2.
      // Several descriptors on one file set the same bit once. An unsigned has room for 32 names.
      if (SameIgnoringCase(name, names[i])) held |= 1u << i;
    }
  }
  ::closedir(fds);
  return held;
}

}  // namespace

InsideWatcher::InsideWatcher(const std::vector<std::string>& names)
    : state_(std::make_unique<State>()) {
  state_->names = names;
  State* state = state_.get();
  state_->thread = std::thread([state] {
    while (!state->stop) {
      std::vector<pid_t> pids;
      {
        // The list is copied under the lock, so Watch does not have to wait for a slow walk
        // through /proc.
        std::lock_guard<std::mutex> guard(state->mutex);
        pids = state->pids;
      }
      // Counts holders per name for this round: two processes with the same file open make 2, but
      // one process in each of two files makes 1 and 1.
      std::vector<int> inside(state->names.size(), 0);
      for (pid_t pid : pids) {
        const unsigned held = Holds(pid, state->names);
        for (size_t i = 0; i < inside.size(); i++) inside[i] += (held >> i) & 1u;
      }
      bool anyInside = false;
      for (int n : inside) {
        // The highest count for one name in one round. Files opened and closed between two looks
        // go unnoticed, so the true peak may be higher.
        state->most = std::max(state->most, n);
        anyInside = anyInside || n > 0;
      }
      // Counts rounds, not processes: it tells whether the sampling caught anybody inside at all,
      // without which a low most would prove little.
      if (anyInside) state->samplesInside++;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

InsideWatcher::~InsideWatcher() {
  state_->stop = true;
  // MostInside or SamplesInside may have joined the thread already, and joining twice throws.
  if (state_->thread.joinable()) state_->thread.join();
}

// May be called while the thread samples; the pid is seen from the next round on. Pids are not
// taken out again.
void InsideWatcher::Watch(pid_t pid) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->pids.push_back(pid);
}

// Ends the sampling for good, so call it when the watched programs are done. The join makes the
// thread's last writes visible here.
int InsideWatcher::MostInside() {
  state_->stop = true;
  if (state_->thread.joinable()) state_->thread.join();
  return state_->most;
}

// Stops the thread in the same way, so it can be called before or after MostInside with the same
// result.
int InsideWatcher::SamplesInside() {
  state_->stop = true;
  if (state_->thread.joinable()) state_->thread.join();
  return state_->samplesInside;
}

}  // namespace kvarn::harness
