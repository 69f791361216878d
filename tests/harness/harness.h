// Screen and end-to-end test harness: runs a program on a new 80x25 pseudo-terminal,
// renders what it sends with libvterm, and lets a test type keys, wait for texts, look at
// rows, characters and PC colours, and collect the exit status. Also: a second pty pair that
// stands for a caller's line, and temporary host directories.
//
// Example:
//   kvarn::harness::HostDir host;
//   host.Write("KVARN.INI", "COM1 = " + line.SlavePath() + "\n");
//   kvarn::harness::PtyProgram run(KVARN_BINARY, {"LOCAL"}, {.dir = host.Path()});
//   ASSERT_TRUE(run.WaitForText("KVARN - ver 1.0"));
//   EXPECT_EQ(run.Screen().Row(1), "KVARN - ver 1.0 - compiled March, 1996");
//   EXPECT_EQ(run.Screen().At(1, 1).Foreground, 7);
//   run.Type("h");
//   EXPECT_EQ(run.WaitForExit(), 0);
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace kvarn::harness {

// Seconds a wait gives a program by default before the test fails.
constexpr double kDefaultTimeout = 5.0;

// One character cell as shown: PC colours (foreground 0-15 with bold or a bright colour as
// 8-15, background 0-15), reverse video already applied.
struct Cell {
  std::string Text;   // the character as UTF-8 ("" for an empty cell)
  uint32_t Code = 0;  // its code point (0 for an empty cell)
  int Foreground = 7;
  int Background = 0;
  bool Bold = false;
  bool Blink = false;
  bool Reverse = false;
};

// An 80x25 terminal screen fed with bytes (libvterm).
class TerminalScreen {
 public:
  TerminalScreen(int rows = 25, int columns = 80);
  ~TerminalScreen();
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;

  void Feed(std::string_view bytes);
  // Row text (rows from 1), trailing blanks removed, UTF-8.
  std::string Row(int row) const;
  // The cell at row and column (from 1).
  Cell At(int row, int column) const;
  // The whole screen, rows joined with "\n" (for failure messages).
  std::string Text() const;
  // Where the text first appears: {row, column} from 1, or {0, 0}.
  std::pair<int, int> Find(const std::string& text) const;
  bool Contains(const std::string& text) const { return Find(text).first != 0; }
  // The cursor position (from 1).
  int CursorRow() const;
  int CursorColumn() const;
  // Bytes the terminal answered (replies to queries), taken once.
  std::string TakeReplies();

 private:
  int rows_, columns_;
  VTerm* vt_;
  VTermScreen* screen_;
  std::string replies_;
  friend void OnTerminalOutput(const char*, size_t, void*);
};

struct RunOptions {
  std::string dir;                  // working directory ("" = the test's own)
  std::vector<std::string> env;     // "NAME=value" set on top of the test's environment
  std::string stdioPath;            // when set: stdin and stdout are this device, not the terminal
  int stdinFd = -1, stdoutFd = -1;  // when set: stdin / stdout are these descriptors of the
                                    // test's (a socket, a pipe end), sharing their flags
  int rows = 25, columns = 80;
};

// A program on its own pseudo-terminal. The destructor kills it if it still runs.
class PtyProgram {
 public:
  PtyProgram(const std::string& program, const std::vector<std::string>& args,
             const RunOptions& options = {});
  ~PtyProgram();
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  // Types keys (bytes as a terminal sends them: "\x1b[A" is the Up key).
  void Type(const std::string& keys);
  // Reads what the program sent for up to seconds (returns early when it closed the terminal).
  void Pump(double seconds);
  // Pumps until the text is on the screen; false after the timeout.
  bool WaitForText(const std::string& text, double timeout = kDefaultTimeout);
  // Pumps until the raw output holds the bytes; false after the timeout.
  bool WaitForBytes(const std::string& bytes, double timeout = kDefaultTimeout);
  // Waits for the end, pumping its output: the exit status, 128 + signal number when a
  // signal killed it, or -1 when it still runs after the timeout.
  int WaitForExit(double timeout = kDefaultTimeout);
  bool Exited() const { return exited_; }
  // Closes the terminal's master side: the program's terminal hangs up.
  void HangUp();
  void Signal(int number) const;
  // The terminal is in raw mode (no echo, no line editing); false once it is closed.
  bool TerminalIsRaw() const;
  pid_t Pid() const { return pid_; }

  const TerminalScreen& Screen() const { return screen_; }
  // Every byte the program wrote to its terminal.
  const std::string& Raw() const { return raw_; }

 private:
  // Reads what is there, waiting up to timeoutMs; true when bytes came.
  bool ReadOnce(int timeoutMs);
  void Drain();
  bool Reap(bool block);

  pid_t pid_ = -1;
  int master_ = -1;
  bool drained_ = false;  // the terminal's slave side is closed: nothing more can come
  int pidfd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  TerminalScreen screen_;
  std::string raw_;
};

// A pseudo-terminal pair standing for a caller's line: the test keeps the master (the
// caller's side), the program opens the slave by its path (COM1 in KVARN.INI) or gets it as
// standard input/output (RunOptions::stdioPath).
class CallerLine {
 public:
  CallerLine();
  ~CallerLine();
  CallerLine(const CallerLine&) = delete;
  CallerLine& operator=(const CallerLine&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  int Master() const { return master_; }
  // Sends bytes as the caller's keys.
  void Send(const std::string& bytes);
  // Reads what the program sent for up to seconds.
  void Pump(double seconds);
  // Pumps until the received bytes hold the text; false after the timeout.
  bool WaitFor(const std::string& bytes, double timeout = kDefaultTimeout);
  // Every byte received from the program so far.
  const std::string& Received() const { return received_; }
  // The caller hangs up: the master side is closed.
  void HangUp();

 private:
  bool ReadOnce(int timeoutMs);

  int master_ = -1;
  int slaveHold_ =
      -1;  // keeps the slave open so the master reads nothing until the program opens it
  std::string slavePath_;
  std::string received_;
};

// A temporary host directory, removed with everything in it at the end.
class HostDir {
 public:
  HostDir();
  ~HostDir();
  HostDir(const HostDir&) = delete;
  HostDir& operator=(const HostDir&) = delete;

  // The directory, without a trailing "/".
  const std::string& Path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const;
  // The file's bytes ("" when missing).
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;
  // A symbolic link name -> target inside the directory (the way a sysop installs kvarn).
  void Link(const std::string& name, const std::string& target) const;

 private:
  std::string path_;
};

// Seconds of the monotonic clock.
double Now();

// Today's day number (days since 30 December 1899, local calendar), worked out apart from
// the module's own reckoning so that tests can check the daily-play records it writes.
int TodayDayNumber();

// A 32-bit number as the host's files hold it (little-endian), as in KVARN.DTE's records.
std::string Le32(int32_t value);

// One 236-byte PLAYER.DAT record holding a name, level, sex and horse; the rest zeros.
std::string PlayerRecordBytes(const std::string& name, int16_t level, uint8_t sex = 0,
                              int16_t horse = 0);

// The host files of a visit by player 3 (Rowan) of six, all at level 2, who has not played
// today: PLAYER.DAT, and KVARN.DTE with eight records of the install day.
void WriteVisitHostFiles(const HostDir& host);

}  // namespace kvarn::harness
