// The diagnosis's findings, one a line on standard output, and what its advice needs: how
// old a leftover must be to be one, and a path quoted for the shell.
#pragma once

#include <string>

namespace kvarn {

// A lock is held only while one file is read or written; a waiting node takes one over
// after about 36 seconds. A lock, a take-over's claim or a temporary file older than this
// was left by a run that was killed.
constexpr double kStaleLockSeconds = 60;

enum class Verdict { Ok, Note, Problem };

// The findings, one a line, coloured only on a terminal. Control bytes from the files (a
// name, a log line) are shown escaped, so that nothing read from the disk can drive the
// sysop's terminal.
class Report {
 public:
  explicit Report(bool colour) : colour_(colour) {}

  void Add(Verdict verdict, const std::string& text);
  void Ok(const std::string& text) { Add(Verdict::Ok, text); }
  void Note(const std::string& text) { Add(Verdict::Note, text); }
  void Problem(const std::string& text) { Add(Verdict::Problem, text); }

  int Problems() const { return problems_; }

 private:
  bool colour_;
  int problems_ = 0;
};

// A file's kind ('d', 'l', 'c', 'b', 'p', 's', as FileFacts gives it) as a finding names it:
// "a directory", "a FIFO", ...; "not a regular file" for any other.
const char* KindText(char kind);

// The text as one word of a POSIX shell: in single quotes, each quote in it as '\''
// (o'brien x: 'o'\''brien x').
std::string ShellQuoted(const std::string& text);

}  // namespace kvarn
