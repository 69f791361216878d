/*
 * Starts door modules as child processes in one of three ways: on the host's own terminal, on a
 * new pseudo-terminal, or with a connected socket as standard input and output. Each way forks and
 * ends in the same exec step, so a module begins with default signal handling and no stray
 * descriptors. The pty and socket starters return at once and leave the child for their caller to
 * reap, while the other two runners wait and return an exit status.
 */
#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace duskhost {

namespace {

// In the child: only the standard descriptors survive into the module.
void CloseInherited() {
  rlimit limit{};
  // An unlimited or very high limit is capped: with 1024 descriptors 3 to 1023 are closed, with no
  // limit 3 to 65535.
  int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                ? static_cast<int>(limit.rlim_cur)
                : 65536;
  for (int fd = 3; fd < top; fd++) ::close(fd);
}

// Runs only in a forked child and never returns. execv does no PATH search, and a relative args[0]
// is resolved after the chdir. Status 127 reports a failed chdir or exec.
[[noreturn]] void ExecIn(const std::string& dir, const std::vector<std::string>& args) {
  CloseInherited();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // An ignored signal stays ignored across exec, so the SIGPIPE that the serving loop ignores
  // would otherwise be ignored in the module too.
  for (int s : {SIGPIPE, SIGHUP, SIGTERM, SIGINT, SIGCHLD}) ::sigaction(s, &dfl, nullptr);
  if (::chdir(dir.c_str()) != 0) _exit(127);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  _exit(127);
}

// Exit code 3 gives 3; death by SIGKILL (9) gives 137.
int Status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Also works on a non-blocking descriptor, waiting for room; on any other error the rest is
// dropped silently.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd out{fd, POLLOUT, 0};
      ::poll(&out, 1, 100);
      continue;
    }
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

int RunOnTerminal(const std::string& dir, const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) ExecIn(dir, args);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return Status(raw);
}

PtyChild StartOnPty(const std::string& dir, const std::vector<std::string>& args) {
  termios mode{};
  ::cfmakeraw(&mode);
  mode.c_cflag |= CREAD;
  ::cfsetispeed(&mode, B38400);
  ::cfsetospeed(&mode, B38400);
  winsize size{25, 80, 0, 0};
  PtyChild child;
  child.Pid = ::forkpty(&child.Master, nullptr, &mode, &size);
  if (child.Pid < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (child.Pid == 0) ExecIn(dir, args);
  ::fcntl(child.Master, F_SETFL, ::fcntl(child.Master, F_GETFL) | O_NONBLOCK);
  ::fcntl(child.Master, F_SETFD, FD_CLOEXEC);
  return child;
}

SocketChild StartOnSocket(const std::string& dir, const std::vector<std::string>& args,
                          int socket) {
  SocketChild child;
  child.Pid = ::fork();
  if (child.Pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child.Pid == 0) {
    ::setsid();
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) & ~O_NONBLOCK);
    // The duplicates lack close-on-exec, so they survive the exec even if the original has it.
    // Standard error stays the host's.
    if (::dup2(socket, STDIN_FILENO) < 0 || ::dup2(socket, STDOUT_FILENO) < 0) _exit(127);
    ExecIn(dir, args);
  }
  // Stays negative where the kernel offers no pidfd; the module runs all the same, and its end
  // must then be found with waitpid.
  child.PidFd = static_cast<int>(::syscall(SYS_pidfd_open, child.Pid, 0));
  if (child.PidFd >= 0) ::fcntl(child.PidFd, F_SETFD, FD_CLOEXEC);
  return child;
}

int RunBridged(const std::string& dir, const std::vector<std::string>& args, int inFd, int outFd) {
  PtyChild child = StartOnPty(dir, args);
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{child.Master, POLLIN, 0}, {inFd, POLLIN, 0}};
    int n = ::poll(fds, inFd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // Input is tested before hang-up, so output still buffered when the module ends is passed on
    // first.
    if (fds[0].revents & POLLIN) {
      ssize_t got = ::read(child.Master, buffer, sizeof buffer);
      if (got > 0) WriteAll(outFd, buffer, static_cast<size_t>(got));
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      break;  // the module has ended and closed its side
    }
    if (inFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(inFd, buffer, sizeof buffer);
      if (got > 0) {
        WriteAll(child.Master, buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        inFd = -1;  // nothing more is typed; the module runs on
      }
    }
  }
  ::close(child.Master);
  int raw = 0;
  while (::waitpid(child.Pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return Status(raw);
}

// Blocks until the child is reaped, giving each signal up to kSignalGraceMs before the next,
// harsher one.
void EndChild(pid_t pid) {
  for (int s : {SIGHUP, SIGTERM, SIGKILL}) {
    ::kill(pid, s);
    for (int waited = 0; waited < kSignalGraceMs; waited += 10) {
      int raw = 0;
      if (::waitpid(pid, &raw, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::waitpid(pid, nullptr, 0);
}

}  // namespace duskhost
