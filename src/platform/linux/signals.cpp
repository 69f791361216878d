#include "platform/linux/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace kvarn::linuxsys {

namespace {

int wakePipe[2] = {-1, -1};
volatile sig_atomic_t terminateFlag = 0;
volatile sig_atomic_t hangupFlag = 0;

void OnSignal(int number) {
  int saved = errno;
  if (number == SIGHUP) {
    hangupFlag = 1;
  } else {
    terminateFlag = 1;
  }
  if (wakePipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(wakePipe[1], &byte, 1);  // a full pipe already wakes the poll
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

void InstallSignalHandlers() {
  if (wakePipe[0] < 0 && ::pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    wakePipe[0] = wakePipe[1] = -1;
  }
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);

  action.sa_handler = OnSignal;
  // No SA_RESTART: a call that blocks (an open, a write to a stuck device) returns EINTR,
  // so a hang-up or the sysop's SIGTERM ends the run wherever it waits. Every write loop
  // takes up a short write where it stopped.
  action.sa_flags = 0;
  for (int number : {SIGHUP, SIGTERM, SIGINT}) sigaction(number, &action, nullptr);
}

int SignalWakeFd() { return wakePipe[0]; }

void DrainSignalWake() {
  if (wakePipe[0] < 0) return;
  char sink[64];
  while (::read(wakePipe[0], sink, sizeof sink) > 0) {
  }
}

bool TerminateSignalled() { return terminateFlag != 0; }

bool HangupSignalled() { return hangupFlag != 0; }

}  // namespace kvarn::linuxsys
