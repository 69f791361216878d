// A sysop's answers from a standard input that is no terminal: whole lines of a pipe, a
// file or a socket, read without blocking the run's endings.
#pragma once

#include <string>

namespace kvarn::linuxsys {

// Whether standard input is a pipe, a regular file or a socket.
bool StandardInputGivesLines();

class AnswerLines {
 public:
  // The next whole line (its LF or CR LF taken off), waiting for it; a termination request
  // or a hang-up wakes the wait. False at the end of input, with why, or on such a signal.
  bool Next(std::string& line, std::string& why);

 private:
  std::string pending_;
  bool ended_ = false;
};

}  // namespace kvarn::linuxsys
