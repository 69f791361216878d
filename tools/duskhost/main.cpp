// duskhost: a stand-in for the Duskmoor host game, to try a module with. It keeps the
// player, node, mail and module-list files in the host's layouts and starts modules the
// way the host does.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "platform/rights/owner_rights.h"
#include "world.h"

namespace {

const char kUsage[] =
    "usage: duskhost new DIR [--kvarn PATH]\n"
    "       duskhost play DIR [--player N] [--node N]\n"
    "       duskhost serve DIR [--listen ADDRESS:PORT] [--nodes N] [--line pty|socket]\n";

// Status 2 marks a bad command line; an exception caught in main ends with 1.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Help that was asked for goes to standard output with status 0, unlike the same usage text after
// a mistake.
int Help() {
  std::fputs(
      "duskhost - a stand-in Duskmoor host game to try add-on modules with\n"
      "\n",
      stdout);
  std::fputs(kUsage, stdout);
  std::fputs(
      "\n"
      "  new    makes a host world in DIR: a dozen players, their mail files, the news,\n"
      "         and the module (PATH, or the kvarn beside duskhost) linked and installed\n"
      "  play   one visit: pick a player (or --player N), then Other Places; a local\n"
      "         game, or with --node N the visit of a BBS caller on node N, whose\n"
      "         line is standard input and output (a BBS runs it as a door)\n"
      "  serve  a telnet front door on loopback (default 127.0.0.1:2323) for up to N\n"
      "         callers at once (default 8); a stand-in for trying the module, not a BBS\n"
      "\n"
      "See duskhost(6).\n",
      stdout);
  return 0;
}

bool Executable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

// The module beside us: in the build tree (build/tools/duskhost/duskhost, build/kvarn) or
// installed (bin/duskhost, bin/kvarn); then $KVARN, then the PATH.
std::string FindKvarn(const std::string& given) {
  // A given path or a non-empty $KVARN is returned unchecked; only the candidates after them are
  // tested for being executable.
  if (!given.empty()) return given;
  if (const char* env = std::getenv("KVARN"); env != nullptr && *env != '\0') return env;
  char self[4096];
  // readlink writes no terminating NUL, so one byte is kept free and the terminator is set at n.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    // Cutting at the last slash turns "/b/tools/duskhost/duskhost" into "/b/tools/duskhost", from
    // where "/../../kvarn" reaches "/b/kvarn".
    dir.resize(dir.rfind('/'));
    for (const std::string& candidate : {dir + "/kvarn", dir + "/../../kvarn"}) {
      if (Executable(candidate)) return candidate;
    }
  }
  if (const char* path = std::getenv("PATH")) {
    std::string list = path;
    // For "/a:/b" the entries start at 0 and 3; after the last one start is 6, past the size of 5,
    // and the loop ends.
    for (size_t start = 0; start <= list.size();) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string candidate = list.substr(start, end - start) + "/kvarn";
      // An empty entry has end equal to start and is skipped, so "/kvarn" in the root is not tried
      // for it.
      if (end > start && Executable(candidate)) return candidate;
      start = end + 1;
    }
  }
  return "";
}

// The directory whose owner's rights a run as root takes: the world's, or for a new world
// not there yet, the one it is made in ("" when that is missing too: nothing can be made).
std::string DecidingDirectory(const std::string& command, const std::string& dir) {
  struct stat info {};
  // For play and serve the first test decides alone: dir comes back whether or not it exists.
  if (command != "new" || ::stat(dir.c_str(), &info) == 0) return dir;
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  // "world" gives ".", "/world" gives "/", and "/srv/world/", its trailing slash already dropped,
  // gives "/srv".
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  return ::stat(parent.c_str(), &info) == 0 ? parent : "";
}

int Number(const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // Only a whole decimal from 1 to 9999 passes; "", "12x", "0" and "10000" all give -1. A value
  // too big for long is clamped by strtol and fails the range test as well.
  return end != text && *end == '\0' && value > 0 && value < 10000 ? static_cast<int>(value) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the argument count, which would otherwise turn a lone --help into a usage error.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    return Help();
  if (argc < 3) return Usage();
  std::string command = argv[1], dir = argv[2];
  std::string kvarn, listen = "127.0.0.1:2323";
  // Number never yields 0, so a player or node of 0 means the option was not given; Play asks for
  // the player then.
  int player = 0, nodes = 8, node = 0;
  duskhost::ModuleLine line = duskhost::ModuleLine::Pty;
  for (int i = 3; i < argc; i++) {
    std::string option = argv[i];
    // Every option takes a value, so an option standing last is a usage error.
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    // Each option is tied to its command: "play DIR --nodes 4" matches no branch and ends in the
    // usage text.
    if (option == "--kvarn" && command == "new") {
      kvarn = value;
    } else if (option == "--player" && command == "play") {
      if ((player = Number(value)) < 0) return Usage();
    } else if (option == "--node" && command == "play") {
      if ((node = Number(value)) < 0) return Usage();
    } else if (option == "--listen" && command == "serve") {
      listen = value;
    } else if (option == "--nodes" && command == "serve") {
      if ((nodes = Number(value)) < 0) return Usage();
    } else if (option == "--line" && command == "serve" && std::strcmp(value, "pty") == 0) {
      line = duskhost::ModuleLine::Pty;
    } else if (option == "--line" && command == "serve" && std::strcmp(value, "socket") == 0) {
      line = duskhost::ModuleLine::Socket;
    } else {
      return Usage();
    }
  }
  // The loop lets an unknown command without options through, so it is refused here, before the
  // rights step or any world file.
  if (command != "new" && command != "play" && command != "serve") return Usage();
  try {
    // Before any file of the world is touched.
    const std::string deciding = DecidingDirectory(command, dir);
    const std::string note =
        deciding.empty() ? "" : kvarn::TakeHostOwnerRights(deciding, "duskhost");
    // Standard error, because in play standard output can be the caller's line.
    if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
    if (command == "new") return duskhost::NewWorld(dir, FindKvarn(kvarn));
    if (command == "play") return duskhost::Play(dir, player, node);
    if (command == "serve") return duskhost::Serve(dir, listen, nodes, line);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "duskhost: %s\n", failure.what());
    return 1;
  }
  // The command was checked before the try block, so this only gives the function a return on
  // every path.
  return Usage();
}
