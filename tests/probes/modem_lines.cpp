// A serial driver's modem lines for a pseudo-terminal, preloaded into a program under test
// (LD_PRELOAD): the device named by KVARN_TEST_MODEM_DEVICE reports modem lines, with DCD on
// while the file named by KVARN_TEST_CARRIER exists, and it keeps CLOCAL set whatever the
// program asks (as some drivers do): so a DCD drop hangs nothing up and wakes no wait, and
// only a timed look at the carrier can see it. Every other descriptor is left alone.
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

namespace {

int IsTheModem(int fd) {
  const char* device = getenv("KVARN_TEST_MODEM_DEVICE");
  struct stat named, opened;
  if (device == nullptr || stat(device, &named) != 0 || fstat(fd, &opened) != 0) return 0;
  return S_ISCHR(opened.st_mode) && opened.st_rdev == named.st_rdev;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...) = nullptr;
  if (real == nullptr)
    real = reinterpret_cast<int (*)(int, unsigned long, ...)>(dlsym(RTLD_NEXT, "ioctl"));
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (request == TIOCMGET && IsTheModem(fd)) {
    const char* carrier = getenv("KVARN_TEST_CARRIER");
    int bits = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR;
    if (carrier != nullptr && access(carrier, F_OK) == 0) bits |= TIOCM_CAR;
    *static_cast<int*>(argument) = bits;
    return 0;
  }
  return real(fd, request, argument);
}

extern "C" int tcgetattr(int fd, struct termios* mode) {
  static int (*real)(int, struct termios*) = nullptr;
  if (real == nullptr)
    real = reinterpret_cast<int (*)(int, struct termios*)>(dlsym(RTLD_NEXT, "tcgetattr"));
  int result = real(fd, mode);
  if (result == 0 && IsTheModem(fd)) mode->c_cflag |= CLOCAL;
  return result;
}
