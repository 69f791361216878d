// What the command line settles before anything is set up: the sysop's options (--help,
// --version, --check), a usage error, and a start outside any host directory.
#include "visit/options.h"

#include <string>

#include "check/check.h"
#include "hostfiles/programdir.h"
#include "platform/fileinfo.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/rights/owner_rights.h"
#include "visit/dispatch.h"

namespace kvarn {

namespace {

const char kHelp[] =
    "kvarn - KESTROVAN, the wounded courier (an add-on module for Duskmoor)\n"
    "\n"
    "Once a day a player steps from the host game's Other Places menu into the\n"
    "module, finds the wounded courier, may deliver the messages and carry the\n"
    "courier to the healer, and is paid through the host's mail file. The module\n"
    "lives in the host game's directory (the directory of the path it is started by;\n"
    "started by a bare name through PATH, the current directory when it holds this\n"
    "same program, else the program's own directory if it holds the host's\n"
    "3RDPARTY.DAT or PLAYER.DAT).\n"
    "\n"
    "Usage:\n"
    "  kvarn                 the usage text on the local screen\n"
    "  kvarn INSTALL         adds the module to 3RDPARTY.DAT, the news and the bar,\n"
    "                        and creates KVARN.DTE (run it as the BBS's own user)\n"
    "  kvarn UNINSTALL       takes the module out of 3RDPARTY.DAT and, if you agree,\n"
    "                        erases KVARN.DTE and the program file it was started by\n"
    "  kvarn LOCAL | <node>  a player's visit, started by the host game: reads INFO.0\n"
    "                        or INFO.<node> in the host directory\n"
    "  kvarn --check [DIR]   a diagnosis of the host directory DIR (default: the one\n"
    "                        a visit would use) for the user it runs as; it changes\n"
    "                        no host file (a trial of the file system uses names of\n"
    "                        its own and removes them); exit status 0 when nothing\n"
    "                        is wrong, 1 otherwise\n"
    "  kvarn --help          this text\n"
    "  kvarn --version       the version\n"
    "\n"
    "KVARN.INI (optional, in the host directory; lines Key = Value, ';' comments):\n"
    "  BBSName = <name>      the board's name in the farewell line (default: the BBS)\n"
    "  COM1 .. COM4 = <dev>  the tty device of each serial port (comm type INTERNAL);\n"
    "                        default /dev/ttyS0 .. /dev/ttyS3\n"
    "  Console = <path>      where the local screen goes when standard input/output\n"
    "                        carries the caller's line\n"
    "  Telnet = auto|on|off  whether the line on standard input/output speaks telnet\n"
    "                        (default auto: on for a socket)\n"
    "  Inactivity = <min>    a question that no key reaches for this many minutes\n"
    "                        ends the visit as the time limit does (default 4, 0 off)\n"
    "\n"
    "A visit that ends early leaves one line with the reason in DEBUG.MUL, in the\n"
    "working directory the module was started in (normally the host directory).\n"
    "See kvarn(6).\n";

const char kUsageError[] =
    "usage: kvarn [INSTALL | UNINSTALL | LOCAL | <node>]\n"
    "       kvarn --check [DIR] | --help | --version\n";

}  // namespace

int RunSysopOption(int argc, const char* const* argv) {
  const std::string tail = CommandTail(argc, argv);
  // The whole tail must match: "--help x" is no request for help and falls through to the
  // unknown-option branch, status 2.
  if (tail == "--help") {
    WriteStandardOutput(kHelp);
    return 0;
  }
  if (tail == "--version") {
    WriteStandardOutput("kvarn " KVARN_VERSION "\n");
    return 0;
  }
  // Tested on argv rather than on the tail, which is joined by blanks and cut at 127 bytes: a
  // directory with a blank in its name, or a long one, reaches RunCheck unchanged. argc is 2 for
  // --check alone, 3 with a directory, and 4 is already an error.
  if (argc >= 2 && std::string(argv[1]) == "--check") {
    if (argc > 3) {
      WriteStandardError(std::string("kvarn: --check takes one directory at most\n") + kUsageError);
      return 2;
    }
    return RunCheck(argv[0] != nullptr ? argv[0] : "kvarn", argc == 3 ? argv[2] : "");
  }
  // No node designation starts with "--": a mistyped option would otherwise be taken as a
  // node, and its visit would end at once with a line in DEBUG.MUL and nothing on the screen.
  if (tail.compare(0, 2, "--") == 0) {
    WriteStandardError("kvarn: unknown option " + tail + "\n" + kUsageError);
    return 2;
  }
  // INSTALL, LOCAL, a node or an empty tail end up here. compare clamps its length, so a tail
  // shorter than two characters just fails to match.
  return -1;
}

int RefuseStrayStart(int argc, const char* const* argv) {
  // With an empty tail Dispatch shows the usage text and shuts down, so it needs no host
  // directory.
  if (CommandTail(argc, argv).empty()) return -1;
  // A std::string must not be built from a null pointer, and argv[0] is null when argc is 0.
  const std::string argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "kvarn";
  std::string problem;
  try {
    // On a RuntimeFailure here main goes on to RunProgram, which hands such failures to ErrorTrap.
    problem = StrayStartProblem(FindStartedProgram(argv0));
  } catch (const RuntimeFailure&) {
    return -1;  // the run's own failure path says it
  }
  if (problem.empty()) return -1;
  // The advice is a command line to paste. For "kvarn INSTALL" found at /usr/bin/kvarn it ends in
  // "ln -s /usr/bin/kvarn kvarn && ./kvarn INSTALL"; started by that path, the program takes the
  // link's directory as the host directory.
  WriteStandardError("kvarn: " + problem + ".\nkvarn: nothing was done. Start it from the host " +
                     "directory, through a link there to this program:\n  cd <host directory> && " +
                     "ln -s " + FindStartedProgram(argv0).Path + " " + argv0 + " && ./" + argv0 +
                     " " + CommandTail(argc, argv) + "\n");
  return 1;
}

int TakeHostOwnersRights(int argc, const char* const* argv, std::string& note) {
  const std::string argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "kvarn";
  std::string problem;
  try {
    const std::string started = StartedProgramPath(argv0);
    note = TakeHostOwnerRights(started.substr(0, started.rfind('/') + 1), "kvarn");
    return -1;
  } catch (const RuntimeFailure& failure) {
    if (!RunsAsRoot()) return -1;  // the run's own failure path says it
    problem = failure.what();
  } catch (const std::runtime_error& failure) {
    problem = failure.what();
  }
  WriteStandardError("kvarn: " + problem + "\nkvarn: nothing was done.\n");
  return 1;
}

}  // namespace kvarn
