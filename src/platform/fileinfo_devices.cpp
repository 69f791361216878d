// What a device or a FIFO named in a setting would do to a visit, found without disturbing
// it: a serial port is never opened (its kind comes from /sys), a FIFO's readers are looked
// up in /proc.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fileinfo.h"

namespace kvarn {

std::string LineDeviceProblem(const std::string& device) {
  FileFacts facts = FactsOf(device);
  if (!facts.Exists) return "does not exist";
  if (facts.Kind != 'c') return "is not a character device";
  if (!UserMay(device, R_OK | W_OK)) {
    return "cannot be opened for reading and writing by " + EffectiveUserText() + ": " +
           OwnerText(facts);
  }
  const std::string sys = "/sys/dev/char/" + std::to_string(facts.DeviceMajor) + ":" +
                          std::to_string(facts.DeviceMinor);
  if (FactsOf(sys).Exists) {
    const std::string subsystem = RealPath(sys + "/subsystem");
    if (subsystem.substr(subsystem.rfind('/') + 1) != "tty") return "is not a terminal";
    // A serial port's UART type; 0 is none: the port is named but no hardware answers.
    std::string type;
    if (int fd = ::open((sys + "/type").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char text[16] = {};
      if (::read(fd, text, sizeof text - 1) > 0) type = text;
      ::close(fd);
    }
    if (type == "0\n") return "is a serial port with no UART behind it";
    return "";
  }
  // A pseudo-terminal has no modem lines: opening it for reading changes nothing.
  int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("does not open: ") + std::strerror(errno);
  const bool terminal = ::isatty(fd) == 1;
  ::close(fd);
  return terminal ? "" : "is not a terminal";
}

bool FifoHasReader(const std::string& path) {
  const std::string fifo = RealPath(path);
  if (fifo.empty()) return false;
  const std::string self = std::to_string(::getpid());
  for (const auto& pid : DirectoryNames("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fds = "/proc/" + pid + "/fd/";
    for (const auto& fd : DirectoryNames(fds)) {
      // The descriptor's link names the file it has open. Only the link is read: a stat
      // through it would reach the file's own file system, which may not answer (a FUSE
      // mount whose daemon is busy).
      char target[4096];
      const ssize_t length = ::readlink((fds + fd).c_str(), target, sizeof target);
      if (length <= 0 || std::string(target, static_cast<size_t>(length)) != fifo) continue;
      // fdinfo's flags, in octal: anything but write-only reads.
      const std::string info = "/proc/" + pid + "/fdinfo/" + fd;
      int in = ::open(info.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) continue;
      char text[256] = {};
      const ssize_t n = ::read(in, text, sizeof text - 1);
      ::close(in);
      const char* flags = n > 0 ? std::strstr(text, "flags:") : nullptr;
      if (flags != nullptr && (std::strtoul(flags + 6, nullptr, 8) & O_ACCMODE) != O_WRONLY) {
        return true;
      }
    }
  }
  return false;
}

bool IsControllingTerminalDevice(const std::string& path) {
  const FileFacts facts = FactsOf(path);
  return facts.Exists && facts.Kind == 'c' && facts.DeviceMajor == 5 && facts.DeviceMinor == 0;
}

// The seventh field of /proc/self/stat, after the program's name in parentheses (which may
// hold blanks and parentheses itself): the controlling terminal's device, 0 for none.
bool HasControllingTerminal() {
  std::string stat;
  if (int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) stat.append(buffer, static_cast<size_t>(n));
    ::close(fd);
  }
  const size_t name = stat.rfind(')');
  if (name == std::string::npos) return false;
  // ") state ppid pgrp session tty_nr": four fields skipped
  const char* at = stat.c_str() + name + 1;
  for (int field = 0; field < 4; field++) {
    while (*at == ' ') at++;
    while (*at != ' ' && *at != '\0') at++;
  }
  return std::strtol(at, nullptr, 10) != 0;
}

}  // namespace kvarn
