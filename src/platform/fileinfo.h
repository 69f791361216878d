// Facts about files, paths and the running program, read without changing anything: the
// identity of a file, its owner and mode, what this user may do with it, the logical
// current directory. The entry's identity in the module list and `kvarn --check` use them.
// fileinfo.cpp holds the facts of files and users, fileinfo_devices.cpp what a device or
// FIFO in a setting would do, standard_streams.cpp standard output and error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvarn {

struct FileFacts {
  bool Exists = false;
  char Kind = '?';  // 'f' regular, 'd' directory, 'l' symbolic link, 'c' character device,
                    // 'b' block device, 'p' FIFO, 's' socket
  uint32_t Owner = 0, Group = 0;
  uint32_t Mode = 0;  // permission bits
  int64_t Size = 0;
  double AgeSeconds = 0;  // since the last change of the contents
  uint64_t Device = 0, Inode = 0;
  uint32_t DeviceMajor = 0, DeviceMinor = 0;  // of a device file: the device it stands for
};

// What the path names; a symbolic link is followed unless followLink is false.
FileFacts FactsOf(const std::string& path, bool followLink = true);

// The two paths name the same directory entry's file: same device and inode, a symbolic
// link as the last component taken as itself. False when either does not exist.
bool SameEntry(const std::string& a, const std::string& b);
// The two paths reach the same file once every symbolic link is followed.
bool SameFileFollowed(const std::string& a, const std::string& b);

// An absolute path with ".", ".." and repeated slashes resolved as text (no look at the
// disk); a trailing slash is dropped.
std::string LexicallyNormal(const std::string& absolutePath);

// The current directory as the shell spells it: PWD when it is absolute and names the same
// directory as ".", otherwise the physical one. Never ends in "/" (but "/" itself).
std::string LogicalCurrentDirectory();

// The resolved path of the running program's file (/proc/self/exe).
std::string ProgramImagePath();

// Whether the path is on a file system mounted read-only (statvfs's ST_RDONLY).
bool OnReadOnlyFileSystem(const std::string& path);

// What the effective user may do with an existing path: R_OK, W_OK, X_OK bits of access(2).
bool UserMay(const std::string& path, int accessBits);
// "name (uid N)" for the effective user; a user or group name for an id (the number when
// it has none).
std::string EffectiveUserText();
std::string UserName(uint32_t uid);
std::string GroupName(uint32_t gid);
// "owner root, group bbs, mode 0644"
std::string OwnerText(const FileFacts& facts);

// The names in a directory (without "." and ".."), sorted; empty when it cannot be read.
std::vector<std::string> DirectoryNames(const std::string& dir);

// Whether the device can be the caller's line: a terminal this user may open for reading
// and writing. "" when it can; otherwise the reason. A serial port is never opened for it
// (an open and close raise and drop its modem lines): its kind is read from /sys. Only a
// device /sys does not describe (a pseudo-terminal) is opened, for reading, to ask whether
// it is a terminal.
std::string LineDeviceProblem(const std::string& device);

// Whether some process this user can see holds the FIFO open for reading: without one, an
// open for writing without blocking fails.
bool FifoHasReader(const std::string& path);

// The device names the controlling terminal of whoever opens it (/dev/tty, under any name),
// and whether this process has one: a process a daemon starts has none.
bool IsControllingTerminalDevice(const std::string& path);
bool HasControllingTerminal();

// The path with every symbolic link followed ("" when it leads nowhere).
std::string RealPath(const std::string& path);
// The text of the symbolic link path ("" when it is none).
std::string LinkTarget(const std::string& path);

// Standard output and standard error, written whole.
void WriteStandardOutput(std::string_view bytes);
void WriteStandardError(std::string_view bytes);
bool StandardOutputIsTerminal();
bool StandardErrorIsTerminal();
// Standard error is the same open file as standard output (2>&1, one terminal).
bool StandardErrorIsStandardOutput();

// Puts /dev/null on each of standard input, output and error that is closed, before anything
// else is opened: a file the program opens must never become one of them (the wake-up pipe
// taken for the caller's line, a host file written by a line meant for the screen).
void OpenClosedStandardStreams();
// What a standard descriptor (0, 1, 2) holds when it cannot carry anything: "closed at
// start (given /dev/null)" or "/dev/null"; "" otherwise.
std::string StandardStreamEmptiness(int fd);

}  // namespace kvarn
