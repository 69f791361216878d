// A visit (or the floor) the bench talks to: on its pseudo-terminals or behind the stand-in
// host's telnet front door; keys in, what comes back gathered.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "hosts.h"
#include "process.h"

namespace bench {

// A visit (or the floor) the bench talks to: keys go to Keys, the answer comes on Answer.
struct Visit {
  Side Kind = Side::Local;
  pid_t Pid = -1;       // the module (found later behind the front door)
  int Terminal = -1;    // the master of the pty the program was started on
  int LineMaster = -1;  // a tty line: the caller's side of the pty named by COM1
  int LineSlave = -1;
  int Keys = -1, Answer = -1;
  int Node = 0;         // behind the front door: the node the host gave the caller
  bool Telnet = false;  // Answer speaks telnet: commands are dropped from Got
  int TelnetState = 0;
  bool Closed = false;
  std::string Got;  // what came on Answer
  size_t Mark = 0;  // Got's size when the last key was sent
  Memory Peak;      // the largest figures sampled
};

// Starts argv on a new 80x25 pty in dir; the pty is both keys and answer.
Visit StartOnPty(const std::vector<std::string>& argv, const std::string& dir);
// A visit of the module in host, node designation, on the given side (not Front); prefix
// goes before the module's command (a tracer).
Visit StartVisit(const Host& host, const std::string& designation, int index, Side side,
                 const std::vector<std::string>& prefix = {});
// Reads everything that is waiting on the visits' descriptors, waiting up to ms for the
// first byte. Console output of tty-line visits is read and dropped.
void Pump(std::vector<Visit*> visits, int ms);
// Until every visit's Got (from its Mark) holds first, then after it then (empty: none).
bool WaitAll(std::vector<Visit*> visits, const std::string& first, const std::string& then,
             double timeout);
void SendKey(Visit& visit, const std::string& key);
void SampleMemory(Visit& visit);
void CloseVisit(Visit& visit);
// An orderly end (SIGTERM, which releases any lock), then the visit is reaped and closed.
void End(Visit& visit);
// One key to one visit: the microseconds until its answer's first byte can be read.
double TimeToAnswer(Visit& visit, const std::string& key);

}  // namespace bench
