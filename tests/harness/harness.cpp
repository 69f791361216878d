/*
 * Runs a program on a pseudo-terminal and renders what it prints, so that tests can look at single
 * cells, wait for text and type keys. Nothing is read in the background: output moves only while a
 * test is inside one of the pump or wait calls, which end in ReadOnce, where the bytes go both to
 * a raw log and to the libvterm screen. Answers the emulated terminal owes travel back the same
 * way. A second pseudo-terminal plays the caller's serial line and keeps its bytes unrendered. A
 * temporary directory with byte-exact file builders supplies the files around the program.
 */
#include "harness/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/cp437.h"

namespace kvarn::harness {

// Monotonic, so a deadline built from it does not move when the wall clock is set.
double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

namespace {

// The text comes from errno, so this has to follow the failing call directly.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Rounds up, because the wait loops take 0 to mean the deadline has passed: 0.0004 s left gives 1,
// not 0.
int MsLeft(double until) {
  double left = until - Now();
  return left <= 0 ? 0 : static_cast<int>(std::ceil(left * 1000.0));
}

// The masters are non-blocking, so a write may take only part of the bytes or none. A full queue
// is waited on in poll and the rest is sent from where it stopped.
void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd out = {fd, POLLOUT, 0};
      ::poll(&out, 1, 1000);
    } else {
      Fail("write to pty");
    }
  }
}

// PC colour number of an ANSI colour 0-7.
constexpr int kPcOfAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

// ---- TerminalScreen ----

void OnTerminalOutput(const char* bytes, size_t length, void* user) {
  // libvterm calls this while it parses input, for instance to answer a cursor position request.
  // The bytes are only queued here, since the screen has no descriptor; PtyProgram::ReadOnce sends
  // them on.
  static_cast<TerminalScreen*>(user)->replies_.append(bytes, length);
}

TerminalScreen::TerminalScreen(int rows, int columns) : rows_(rows), columns_(columns) {
  vt_ = vterm_new(rows, columns);
  vterm_set_utf8(vt_, 1);
  // libvterm keeps this address, so the object must not move once it is constructed.
  vterm_output_set_callback(vt_, OnTerminalOutput, this);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_reset(screen_, 1);
}

// The screen and state layers belong to vt_ and are freed with it.
TerminalScreen::~TerminalScreen() { vterm_free(vt_); }

void TerminalScreen::Feed(std::string_view bytes) {
  if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen_);
}

// Rows and columns count from 1, and a position outside the screen gives a default Cell. Colours
// come back as PC numbers 0-15, with bold and reverse already applied.
Cell TerminalScreen::At(int row, int column) const {
  Cell cell;
  if (row < 1 || row > rows_ || column < 1 || column > columns_) return cell;
  VTermScreenCell raw{};
  VTermPos pos{row - 1, column - 1};
  vterm_screen_get_cell(screen_, pos, &raw);
  if (raw.chars[0] != 0) {
    cell.Code = raw.chars[0];
    // A cell can hold a base character followed by combining marks: Text gets them all, Code only
    // the first.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && raw.chars[i] != 0; i++)
      AppendUtf8(cell.Text, raw.chars[i]);
  }
  cell.Bold = raw.attrs.bold != 0;
  cell.Blink = raw.attrs.blink != 0;
  cell.Reverse = raw.attrs.reverse != 0;

  // The palette's first 16 colours identify an RGB colour again.
  auto pcColour = [&](VTermColor colour, bool foreground) {
    // Asked first, because a default colour also carries an ordinary index or RGB value besides
    // its flag.
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) {
      return foreground ? 7 : 0;
    }
    int index = -1;
    if (VTERM_COLOR_IS_INDEXED(&colour)) {
      index = colour.indexed.idx;
    } else {
      for (int i = 0; i < 16 && index < 0; i++) {
        VTermColor entry;
        vterm_state_get_palette_color(vterm_obtain_state(vt_), i, &entry);
        vterm_screen_convert_color_to_rgb(screen_, &entry);
        if (entry.rgb.red == colour.rgb.red && entry.rgb.green == colour.rgb.green &&
            entry.rgb.blue == colour.rgb.blue) {
          index = i;
        }
      }
    }
    // Entries above the first 16 and RGB values that match no palette entry count as the default
    // colour.
    if (index < 0 || index > 15) return foreground ? 7 : 0;
    // ANSI and PC numbering swap red and blue: index 1 becomes 4, and its bright form 9 becomes 4
    // + 8 = 12.
    return kPcOfAnsi[index & 7] + (index >= 8 ? 8 : 0);
  };
  int fg = pcColour(raw.fg, true);
  // Bold selects the bright half: bold on ANSI 3 gives 6 | 8 = 14. An already bright colour stays
  // as it is.
  if (cell.Bold) fg |= 8;
  int bg = pcColour(raw.bg, false);
  // Swapped after bold is applied, so bold reversed default text reads as 0 on 15.
  if (cell.Reverse) std::swap(fg, bg);
  cell.Foreground = fg;
  cell.Background = bg;
  return cell;
}

// Trailing blanks are dropped while leading and inner ones stay, so a blank row is the empty
// string. The variable kept is the length in bytes up to the last visible cell.
std::string TerminalScreen::Row(int row) const {
  std::string text;
  size_t kept = 0;
  for (int column = 1; column <= columns_; column++) {
    Cell cell = At(row, column);
    text += cell.Text.empty() ? std::string(" ") : cell.Text;
    if (!cell.Text.empty() && cell.Text != " ") kept = text.size();
  }
  text.resize(kept);
  return text;
}

std::string TerminalScreen::Text() const {
  std::string all;
  for (int row = 1; row <= rows_; row++) all += Row(row) + "\n";
  return all;
}

// Gives the first match within a single row, counted from 1, or {0, 0} when there is none.
std::pair<int, int> TerminalScreen::Find(const std::string& text) const {
  for (int row = 1; row <= rows_; row++) {
    // Columns are counted in cells: walk the row cell by cell.
    std::string line;
    std::vector<int> columnAt;
    for (int column = 1; column <= columns_; column++) {
      Cell cell = At(row, column);
      std::string shown = cell.Text.empty() ? std::string(" ") : cell.Text;
      // One entry per byte turns the byte offset from find into a column: after a two-byte
      // character in column 1, offset 2 maps to column 2.
      for (size_t i = 0; i < shown.size(); i++) columnAt.push_back(column);
      line += shown;
    }
    size_t at = line.find(text);
    if (at != std::string::npos) return {row, columnAt[at]};
  }
  return {0, 0};
}

int TerminalScreen::CursorRow() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.row + 1;
}

int TerminalScreen::CursorColumn() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.col + 1;
}

// The swap empties the queue, so each reply is handed out once.
std::string TerminalScreen::TakeReplies() {
  std::string taken;
  taken.swap(replies_);
  return taken;
}

// ---- PtyProgram ----

PtyProgram::PtyProgram(const std::string& program, const std::vector<std::string>& args,
                       const RunOptions& options)
    : screen_(options.rows, options.columns) {
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.columns);
  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argvText, which must not change from here to the exec.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child's environment is made here, before the fork: a test with other threads may
  // fork while one of them holds the allocator's or the environment's lock, and the child
  // must then call nothing that takes them (setenv and putenv do).
  std::vector<std::string> envText;
  // Expects NAME=value. The key keeps its "=", so TERM= does not replace TERMINFO=.
  auto setEntry = [&envText](const std::string& entry) {
    const std::string key = entry.substr(0, entry.find('=') + 1);
    for (auto& e : envText) {
      if (e.compare(0, key.size(), key) == 0) {
        e = entry;
        return;
      }
    }
    envText.push_back(entry);
  };
  for (char** e = environ; *e != nullptr; e++) envText.emplace_back(*e);
  setEntry("TERM=xterm");
  // Applied after TERM, so a test can choose another terminal type.
  for (const auto& entry : options.env) setEntry(entry);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) Fail("forkpty");
  if (pid_ == 0) {
    // The child: only async-signal-safe calls until the exec.
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) _exit(126);
    // Only input and output move to the other device; standard error stays on the pseudo-terminal.
    // The descriptors below are applied later and so win over this path.
    if (!options.stdioPath.empty()) {
      int fd = open(options.stdioPath.c_str(), O_RDWR | O_NOCTTY);
      if (fd < 0) _exit(126);
      dup2(fd, 0);
      dup2(fd, 1);
      if (fd > 1) close(fd);
    }
    if (options.stdinFd >= 0) dup2(options.stdinFd, 0);
    if (options.stdoutFd >= 0) dup2(options.stdoutFd, 1);
    // An ignored signal stays ignored across exec, so the default is restored in case the test
    // process ignores it.
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and buffered output copied from the test process. WaitForExit
    // then reports 127 for a failed exec and 126 for a failed setup step.
    _exit(127);
  }
  // ReadOnce reads until EAGAIN, which would block forever on a blocking descriptor.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // A program started later must not inherit this master: an extra copy would keep the terminal
  // alive after HangUp.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
#ifdef SYS_pidfd_open
  // The descriptor becomes readable when the program ends, which wakes poll. If the call fails it
  // is -1 and WaitForExit looks at short intervals instead.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
#endif
}

// The blocking reap after the kill leaves no zombie behind.
PtyProgram::~PtyProgram() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  if (master_ >= 0) ::close(master_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

void PtyProgram::Type(const std::string& keys) {
  if (master_ < 0) return;
  WriteAll(master_, keys);
}

// Waits up to timeoutMs for output, then takes everything available. True means bytes arrived;
// false can mean a timeout, a closed terminal or the program's end, so callers ask Reap to tell
// them apart.
bool PtyProgram::ReadOnce(int timeoutMs) {
  if (master_ < 0 || drained_) {
    // Nothing more can come from the terminal: wait for the end of the program instead.
    if (!exited_ && timeoutMs > 0) {
      // With no process descriptor the count is 0 and poll is a plain sleep.
      struct pollfd fd = {pidfd_, POLLIN, 0};
      ::poll(&fd, pidfd_ >= 0 ? 1 : 0, timeoutMs);
    }
    return false;
  }
  struct pollfd fds[2] = {{master_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
  // Once the program is reaped its descriptor stays readable and would end every wait at once, so
  // it is left out.
  int ready = ::poll(fds, pidfd_ >= 0 && !exited_ ? 2 : 1, timeoutMs);
  if (ready <= 0) return false;
  bool got = false;
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n > 0) {
        raw_.append(chunk, static_cast<size_t>(n));
        screen_.Feed(std::string_view(chunk, static_cast<size_t>(n)));
        got = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      // EIO: every slave descriptor is closed (the program has ended or closed it). The
      // master stays open so the terminal's modes can still be looked at.
      drained_ = true;
      break;
    }
    std::string replies = screen_.TakeReplies();
    if (!replies.empty() && !drained_) WriteAll(master_, replies);
  }
  return got;
}

// Reads at least once, so 0 seconds collects what is already waiting. Returns early when the
// program ends.
void PtyProgram::Pump(double seconds) {
  const double until = Now() + seconds;
  for (;;) {
    int ms = MsLeft(until);
    ReadOnce(ms);
    if (ms == 0 || Reap(false)) break;
  }
  Drain();
}

void PtyProgram::Drain() {
  while (ReadOnce(0)) {
  }
}

// The master reports the modes the program set on its side. Both line editing and echo must be
// off; after HangUp the answer is false.
bool PtyProgram::TerminalIsRaw() const {
  termios mode{};
  if (master_ < 0 || ::tcgetattr(master_, &mode) != 0) return false;
  return (mode.c_lflag & (ICANON | ECHO)) == 0;
}

bool PtyProgram::WaitForText(const std::string& text, double timeout) {
  const double until = Now() + timeout;
  for (;;) {
    if (screen_.Contains(text)) return true;
    int ms = MsLeft(until);
    if (ms == 0) return false;
    // The end is checked only when nothing was read, and output can still be queued after the
    // exit, hence the drain before the last look.
    if (!ReadOnce(ms) && Reap(false)) {
      Drain();
      return screen_.Contains(text);
    }
  }
}

// Searches everything printed since the start, including bytes that came before this call or were
// since erased from the screen.
bool PtyProgram::WaitForBytes(const std::string& bytes, double timeout) {
  const double until = Now() + timeout;
  for (;;) {
    if (raw_.find(bytes) != std::string::npos) return true;
    int ms = MsLeft(until);
    if (ms == 0) return false;
    if (!ReadOnce(ms) && Reap(false)) {
      Drain();
      return raw_.find(bytes) != std::string::npos;
    }
  }
}

// waitpid yields a status only once, so it is kept and later calls answer from exited_. Death by a
// signal is reported as 128 plus its number: SIGKILL gives 137.
bool PtyProgram::Reap(bool block) {
  if (exited_) return true;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (done != pid_) return false;
  exited_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// Keeps reading while it waits, since a program blocked on a full terminal queue could not exit.
// -1 means the time ran out.
int PtyProgram::WaitForExit(double timeout) {
  const double until = Now() + timeout;
  for (;;) {
    if (Reap(false)) {
      Drain();
      return status_;
    }
    int ms = MsLeft(until);
    if (ms == 0) return -1;
    // Without a process descriptor the end is looked for every 10 ms.
    ReadOnce(pidfd_ >= 0 ? ms : std::min(ms, 10));
  }
}

// Closing the master hangs up the program's terminal. Marking it drained makes later reads wait
// only for the program's end.
void PtyProgram::HangUp() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  drained_ = true;
}

void PtyProgram::Signal(int number) const {
  // A reaped process number may already belong to another process, so it is not signalled.
  if (!exited_ && pid_ > 0) ::kill(pid_, number);
}

// ---- CallerLine ----

CallerLine::CallerLine() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) Fail("posix_openpt");
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) Fail("ptsname");
  slavePath_ = name;
  // Holding the slave open keeps reads on the master from failing while the program has not opened
  // the line or has closed it again.
  slaveHold_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slaveHold_ < 0) Fail("open " + slavePath_);
  // Raw from the start: nothing the caller types is echoed before the program sets the line up.
  termios mode{};
  tcgetattr(slaveHold_, &mode);
  cfmakeraw(&mode);
  tcsetattr(slaveHold_, TCSANOW, &mode);
}

CallerLine::~CallerLine() {
  HangUp();
  if (slaveHold_ >= 0) ::close(slaveHold_);
}

void CallerLine::Send(const std::string& bytes) {
  if (master_ >= 0) WriteAll(master_, bytes);
}

bool CallerLine::ReadOnce(int timeoutMs) {
  if (master_ < 0) return false;
  struct pollfd fd = {master_, POLLIN, 0};
  if (::poll(&fd, 1, timeoutMs) <= 0) return false;
  char chunk[4096];
  bool got = false;
  for (;;) {
    ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n > 0) {
      received_.append(chunk, static_cast<size_t>(n));
      got = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return got;
}

// Unlike PtyProgram::Pump this runs for the whole time unless the line is hung up, and 0 seconds
// reads nothing.
void CallerLine::Pump(double seconds) {
  const double until = Now() + seconds;
  for (int ms = MsLeft(until); ms > 0 && master_ >= 0; ms = MsLeft(until)) ReadOnce(ms);
}

bool CallerLine::WaitFor(const std::string& bytes, double timeout) {
  const double until = Now() + timeout;
  for (;;) {
    if (received_.find(bytes) != std::string::npos) return true;
    int ms = MsLeft(until);
    if (ms == 0 || master_ < 0) return false;
    ReadOnce(ms);
  }
}

void CallerLine::HangUp() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  // The held slave is let go as well, so the program sees the hang-up and nothing else.
  if (slaveHold_ >= 0) ::close(slaveHold_);
  slaveHold_ = -1;
}

// ---- HostDir ----

HostDir::HostDir() {
  // mkdtemp writes the unique name into this array, so tests running in parallel get separate
  // directories.
  char pattern[] = "/tmp/kvarn-host-XXXXXX";
  char* made = mkdtemp(pattern);
  if (made == nullptr) Fail("mkdtemp");
  path_ = made;
}

HostDir::~HostDir() {
  std::error_code ignored;
  // Errors are dropped because a destructor must not throw. A name made by Link goes as a link;
  // its target stays.
  std::filesystem::remove_all(path_, ignored);
}

void HostDir::Write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + Path(name));
}

// A missing file reads as empty; Exists tells the two apart.
std::string HostDir::Read(const std::string& name) const {
  std::ifstream in(Path(name), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool HostDir::Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }

void HostDir::Link(const std::string& name, const std::string& target) const {
  std::filesystem::create_symlink(target, Path(name));
}

// Days from 30 December 1899 to today's local date, so 1 January 1900 would be 2. Counting
// calendar dates rather than seconds keeps clock changes out of it.
int TodayDayNumber() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  using namespace std::chrono;
  auto today = sys_days(year(local.tm_year + 1900) / (local.tm_mon + 1) / local.tm_mday);
  return static_cast<int>((today - sys_days(year(1899) / 12 / 30)).count());
}

// Lowest byte first: 34700 is 0x878C and becomes 8C 87 00 00.
std::string Le32(int32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; i++)
    bytes[i] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xff);
  return bytes;
}

// The name follows its length byte and must end before offset 127, where the level starts, low
// byte first: 30000 is 0x7530 and is stored as 30 75.
std::string PlayerRecordBytes(const std::string& name, int16_t level, uint8_t sex, int16_t horse) {
  std::string record(236, '\0');
  record[0] = static_cast<char>(name.size());
  record.replace(1, name.size(), name);
  record[127] = static_cast<char>(level & 0xff);
  record[128] = static_cast<char>((level >> 8) & 0xff);
  record[162] = static_cast<char>(sex);
  record[180] = static_cast<char>(horse & 0xff);
  return record;
}

// Rowan is the record at index 3, counted from 0; the day entries are four bytes each.
void WriteVisitHostFiles(const HostDir& host) {
  std::string players;
  for (int i = 0; i < 6; i++) players += PlayerRecordBytes(i == 3 ? "Rowan" : "Player", 2);
  host.Write("PLAYER.DAT", players);
  std::string days;
  for (int i = 0; i < 8; i++) days += Le32(34700);
  host.Write("KVARN.DTE", days);
}

}  // namespace kvarn::harness
