// Captures the screens of one local visit for the README: runs `duskhost play` on an 80x25
// pseudo-terminal, answers each question, and at each stop writes what the terminal shows
// (rendered by libvterm) as an ANSI file that a renderer turns into a PNG.
//   screenshots-capture OUTDIR DUSKHOST WORLD
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vterm.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct Stop {
  const char* WaitFor;  // text in the output since the last key
  const char* Shot;     // file name of the screen, or nullptr
  const char* Keys;     // what the player types then
};

// Lady Isolde (level 11, a woman, a horse) helps, delivers, and pays the healer.
const Stop kVisit[] = {
    {"Where to?", "other-places", "1\r"},
    {"Which way, ", "title", "h"},
    {"Your wish ", "encounter", "s"},
    {"<MORE>", "saddlebag", " "},
    {"<MORE>", "deliveries", " "},
    {"Your wish ", nullptr, "g"},
    {"Your wish ", "healer", "p"},
    {"<MORE>", "paid", " "},
    {"charm\x1b", "back-at-the-host", nullptr},
};

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

int PcColour(VTermState* state, VTermScreen* screen, VTermColor colour, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) {
    return foreground ? 7 : 0;
  }
  int index = -1;
  if (VTERM_COLOR_IS_INDEXED(&colour)) {
    index = colour.indexed.idx;
  } else {
    for (int i = 0; i < 16 && index < 0; i++) {
      VTermColor entry;
      vterm_state_get_palette_color(state, i, &entry);
      vterm_screen_convert_color_to_rgb(screen, &entry);
      if (entry.rgb.red == colour.rgb.red && entry.rgb.green == colour.rgb.green &&
          entry.rgb.blue == colour.rgb.blue) {
        index = i;
      }
    }
  }
  if (index < 0 || index > 15) return foreground ? 7 : 0;
  return kAnsiOfPc[index & 7] + (index >= 8 ? 8 : 0);
}

// The screen as ANSI text: every row placed with a cursor move, colours as SGR.
std::string ScreenAsAnsi(VTerm* vt, VTermScreen* screen) {
  VTermState* state = vterm_obtain_state(vt);
  std::string out = "\x1b[0m\x1b[2J";
  for (int row = 0; row < 25; row++) {
    out += "\x1b[" + std::to_string(row + 1) + ";1H";
    int last = -1;
    for (int col = 0; col < 79; col++) {  // the 80th column would wrap in the renderer
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen, {row, col}, &cell);
      int fg = PcColour(state, screen, cell.fg, true) | (cell.attrs.bold ? 8 : 0);
      int bg = PcColour(state, screen, cell.bg, false);
      if (cell.attrs.reverse) std::swap(fg, bg);
      int attr = fg | (bg << 4);
      if (attr != last) {
        out += std::string("\x1b[0;") + (fg >= 8 ? "1;" : "") +
               std::to_string(30 + kAnsiOfPc[fg & 7]) + ";" +
               std::to_string(40 + kAnsiOfPc[bg & 7]) + "m";
        last = attr;
      }
      uint32_t c = cell.chars[0];
      out += c >= 32 && c < 127 ? static_cast<char>(c) : ' ';
    }
  }
  return out + "\x1b[0m";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: screenshots-capture OUTDIR DUSKHOST WORLD\n");
    return 2;
  }
  const std::string outDir = argv[1];
  winsize size{25, 80, 0, 0};
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    setenv("TERM", "ansi", 1);
    setenv("LANG", "C", 1);
    execl(argv[2], argv[2], "play", argv[3], "--player", "6", nullptr);
    _exit(127);
  }
  VTerm* vt = vterm_new(25, 80);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);

  std::string fresh;
  auto pump = [&](double seconds) {
    const double until = Now() + seconds;
    for (;;) {
      int left = static_cast<int>((until - Now()) * 1000);
      if (left <= 0) return true;
      pollfd in{master, POLLIN, 0};
      if (poll(&in, 1, left) <= 0) return true;
      char buffer[4096];
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) return false;
      vterm_input_write(vt, buffer, static_cast<size_t>(n));
      fresh.append(buffer, static_cast<size_t>(n));
    }
  };
  int shots = 0;
  for (const Stop& stop : kVisit) {
    const double until = Now() + 30;
    bool open = true;
    while (fresh.find(stop.WaitFor) == std::string::npos) {
      if (Now() > until || !open) {
        std::fprintf(stderr, "screenshots-capture: no \"%s\" on the screen\n", stop.WaitFor);
        kill(pid, SIGKILL);
        return 1;
      }
      open = pump(0.05);  // what came with the end of the program still counts
    }
    pump(0.3);  // let the screen settle
    vterm_screen_flush_damage(screen);
    if (stop.Shot != nullptr) {
      std::ofstream(outDir + "/" + stop.Shot + ".ans", std::ios::binary)
          << ScreenAsAnsi(vt, screen);
      shots++;
    }
    fresh.clear();
    if (stop.Keys != nullptr) {
      ssize_t ignored = write(master, stop.Keys, std::string(stop.Keys).size());
      (void)ignored;
    }
  }
  pump(1.0);
  close(master);
  waitpid(pid, nullptr, 0);
  vterm_free(vt);
  std::printf("%d screens captured\n", shots);
  return 0;
}
