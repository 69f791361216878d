/* The floor the latency figures are held against: a program that answers a key on its
 * terminal with one blocking read and one write, nothing else. Its terminal is put in raw
 * mode once, at the start, so the key is not held for a line end and not echoed by the
 * driver. Any arguments (a node designation) are ignored. */
#include <termios.h>
#include <unistd.h>

int main(void) {
  struct termios mode;
  char key;
  if (tcgetattr(0, &mode) == 0) {
    cfmakeraw(&mode);
    tcsetattr(0, TCSANOW, &mode);
  }
  if (write(1, "floor ready\r\n", 13) != 13) return 1;
  while (read(0, &key, 1) == 1) {
    if (write(1, &key, 1) != 1) return 1;
  }
  return 0;
}
