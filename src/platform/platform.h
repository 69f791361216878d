// The one seam between the module and the machine it runs on. The door layer reaches the
// local screen, the keyboard, the clocks and the line only through a Platform; the real
// program installs the Linux one, unit tests install a fake with an instant clock.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kvarn {

// A run-time failure that no caller handles on the spot (a file that cannot be opened,
// read or deleted). Only main() catches it, and ends the run through ErrorTrap.
struct RuntimeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown by DoorShutdown and caught only by main(): unwinding closes files, releases locks
// and restores the terminal; the program then exits 0.
struct ProgramEnd {};

struct CivilTime {
  int Year = 0, Month = 0, Day = 0;
  int Hour = 0, Minute = 0, Second = 0;
};

// What SerialOpen hands the back-end.
struct LineSettings {
  int ComPort = 0;
  int IrqLine = 0;
  int DataBits = 8;
  int Parity = 0;
  int32_t Speed = 0;
  int FlowControl = 3;
  int UseFossil = 0;
};

// One open line to the caller: a tty device or the connection on standard input/output.
class LineDevice {
 public:
  virtual ~LineDevice() = default;
  // The caller is gone: DCD dropped, or the other side hung up.
  virtual bool CarrierLost() = 0;
  // A received byte waits (never blocks).
  virtual bool ByteWaiting() = 0;
  // The next received byte, 0-255; only after ByteWaiting said yes.
  virtual int ReadByte() = 0;
  // The next key the caller typed: one byte as received, or, for the escape sequence of a
  // terminal's cursor, function or editing key, the byte 0 and the PC scan code (empty for
  // a sequence of no PC key). Empty when nothing waits. A line that knows no sequences
  // gives each byte as a key.
  virtual std::string ReadKey() {
    return ByteWaiting() ? std::string(1, static_cast<char>(ReadByte())) : std::string();
  }
  // Sends from the front of bytes, waiting while flow control holds the line; returns how
  // many bytes went out. 0 means the driver gave up (carrier lost with carrier abort on),
  // or no byte found room within the send patience.
  virtual size_t Send(std::string_view bytes, bool carrierAbort) = 0;
  // The longest each next send may wait for room in all, from its start, before it gives up
  // (negative: no bound).
  virtual void SetSendPatience(double seconds) { (void)seconds; }
  // Releases the device and restores its previous set-up.
  virtual void Close() = 0;
  // The longest a wait may sleep before this line's carrier must be looked at again: 0 when
  // a lost carrier wakes the platform's wait by itself (a hang-up event on the descriptor),
  // otherwise the seconds of the slow look for a device that reports no hang-up.
  virtual double CarrierLookInterval() const = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Seconds since local midnight, with fraction. It does not wrap at midnight: it is the
  // time of day at start plus the monotonic time elapsed since.
  virtual double TimeOfDay() = 0;
  // The local calendar date and wall-clock time, for day numbers and the error log.
  virtual CivilTime LocalNow() = 0;

  // The local console (the sysop's screen): the same ANSI byte stream the caller gets, or
  // direct local-screen writes. Bytes 128-255 are CP437.
  virtual void ConsoleWrite(std::string_view bytes) = 0;
  // Shows each byte's PC glyph on the local console, after what ConsoleWrite was given: the
  // control bytes (0-31, 127) of host data, which must never act on the terminal. The
  // default shows '?' for each.
  virtual void ConsoleWriteGlyphs(std::string_view controls) {
    ConsoleWrite(std::string(controls.size(), '?'));
  }
  // False when local output is discarded (the caller's line is standard input and output
  // and no Console setting names a place): the door layer then gathers none.
  virtual bool LocalScreenShown() { return true; }
  // One key from the local keyboard without waiting: empty, one byte, or byte 0 and a PC
  // scan code for an extended key.
  virtual std::string ReadLocalKey() = 0;

  // Blocks up to the given seconds, returning early when a local key or a line byte may be
  // waiting, the watched line hangs up, or a signal arrived. There is no tick: the seconds
  // are the next deadline that matters to the caller (the time limit's end, a pause's end,
  // a lock retry, the line's CarrierLookInterval). Never spins.
  virtual void WaitForInput(double seconds) = 0;
  // Blocks for the given seconds; wakes early only when an end was requested.
  virtual void Sleep(double seconds) = 0;
  // Blocks up to the given seconds, returning early only when the watched line hangs up or
  // an end was requested. Waiting keys and line bytes do not wake it: they stay for the
  // next question (the lock waits' type-ahead).
  virtual void WaitForHangup(double seconds) = 0;

  // Opens the caller's line; nullptr when the port number names no device (0 or above 4).
  // A device that cannot be opened throws RuntimeFailure.
  virtual std::unique_ptr<LineDevice> OpenLine(const LineSettings& settings) = 0;
  // Tells the platform which line to watch in WaitForInput (nullptr: none).
  virtual void WatchLine(LineDevice* line) = 0;
  // False while the watched line would not take a byte now (flow control holds it, or it
  // is full): what the sysop's screen holds then goes out first, not after the line.
  virtual bool LineTakesBytesNow() { return true; }

  // Why no local key can ever come: standard input is no terminal (/dev/null, a pipe, a
  // file), or the terminal went away without a SIGHUP. "" while a key may still come. A
  // sysop's question that no key can answer must not wait for ever.
  virtual std::string LocalKeysNeverCome() { return ""; }
  // Standard output is no terminal (a pipe, a file): a sysop's command writes its screen's
  // lines there as plain text as well.
  virtual bool StandardOutputTakesPlainLines() { return false; }
  // Standard input is a pipe, a file or a socket, not a terminal: a sysop's answers are its
  // lines (a script's `printf 'y\n' | kvarn UNINSTALL`).
  virtual bool AnswersComeAsLines() { return false; }
  // The next whole line of standard input without its line end (LF or CR LF), waiting for
  // it. False at the end of input, with why no answer can come (a last line without its
  // line end is no answer), or when the run was asked to end (why is then "").
  virtual bool ReadAnswerLine(std::string& line, std::string& why) {
    line.clear();
    why = "standard input is not a terminal";
    return false;
  }

  // Whether the local side has a terminal: its keyboard, or a screen that is one. A visit
  // played on the local side without one can be played by nobody.
  virtual bool LocalSideHasTerminal() { return true; }

  // SIGTERM (or SIGINT) arrived: the run must end.
  virtual bool TerminateRequested() = 0;
  // SIGHUP arrived: the controlling terminal or the caller hung up.
  virtual bool HangupReceived() = 0;

  // Decides where the local side is, once it is known whether the caller's line is standard
  // input/output: then the local console is the Console setting's file or terminal (or
  // nowhere) and there is no local keyboard; otherwise both are the terminal the program was
  // started from. Until it is called, local output is held back.
  virtual void AttachLocalSide(bool lineOnStdio, const std::string& consoleSetting) = 0;

  // The local keyboard's raw mode and the screen's state are put back (idempotent).
  virtual void RestoreTerminal() = 0;
  // Shows or hides the local cursor.
  virtual void SetLocalCursorVisible(bool visible) = 0;
};

// The platform in force. main() installs the Linux one; tests install a fake.
Platform& Sys();
void SetPlatform(Platform* platform);

}  // namespace kvarn
