#include "visit/dispatch.h"

#include <cmath>
#include <exception>

#include "check/check.h"
#include "door/input.h"
#include "door/localscreen.h"
#include "door/open.h"
#include "door/state.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/programdir.h"
#include "install/install.h"
#include "platform/fileinfo.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "platform/settings.h"
#include "visit/visit.h"

namespace kvarn {

namespace {

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

void SeedFromTimeOfDay() {
  SeedRandom(static_cast<uint32_t>(std::fmod(Sys().TimeOfDay(), 86400.0)));
}

// The start-up screen clear, once the local side is known.
void StartLocalSide(bool lineOnStdio) {
  Sys().AttachLocalSide(lineOnStdio, Settings.Console);
  LocalClearScreen();
}

// The settings file's problems, one a line on the local screen.
void ReportSettings(const std::string& problems) {
  size_t start = 0;
  while (start < problems.size()) {
    size_t end = problems.find('\n', start);
    LocalWriteLine(problems.substr(start, end - start));
    start = end + 1;
  }
}

void Dispatch(const std::string& startedAs, const std::string& tail) {
  const std::string upper = Upper(tail);
  SeedFromTimeOfDay();
  const std::string started = StartedProgramPath(startedAs);
  const size_t slash = started.rfind('/');
  ProgramDir = started.substr(0, slash + 1);
  ProgramFile = started.substr(slash + 1);
  std::string settingsProblems;
  const bool sysopCommand = upper.find("UNINSTALL") != std::string::npos ||
                            upper.find("INSTALL") != std::string::npos || upper.empty();
  try {
    LoadSettings(ProgramDir + "KVARN.INI",
                 [&](const std::string& message) { settingsProblems += message + "\n"; });
  } catch (const RuntimeFailure& failure) {
    // A visit ends through the failure path; the sysop's commands use no setting a visit
    // needs, and go on with the defaults after saying so.
    if (!sysopCommand) throw;
    settingsProblems += std::string(failure.what()) + "\n";
  }

  if (sysopCommand) {
    StartLocalSide(false);
    SeedFromTimeOfDay();
    if (upper.empty()) {
      ShowUsage();
      ReportSettings(settingsProblems);
      DoorShutdown();
    }
    ReportSettings(settingsProblems);
    if (upper.find("UNINSTALL") != std::string::npos) UninstallModule();
    InstallModule();
  }

  // A visit: the node file says whether the caller's line is standard input/output, and so
  // where the local screen is. Its reader seeds the generator last.
  ReadNodeFile(NodeFilePath(upper));
  StartLocalSide(DoorLineOnStdio());
  ReportSettings(settingsProblems);
  RunVisit();
}

const char kHelp[] =
    "kvarn - KESTROVAN, the wounded courier: an add-on module for the Duskmoor door game\n"
    "\n"
    "Once a day a player steps from the host game's Other Places menu into the module,\n"
    "finds the wounded courier, may deliver the messages and carry the courier to the\n"
    "healer, and is paid through the host's mail file. The module lives in the host\n"
    "game's directory (the directory of the path it is started by; started by a bare\n"
    "name through PATH, the current directory when it holds this same program, else\n"
    "the program's own directory if it holds the host's 3RDPARTY.DAT or PLAYER.DAT).\n"
    "\n"
    "Usage:\n"
    "  kvarn                 the usage text on the local screen\n"
    "  kvarn INSTALL         adds the module to 3RDPARTY.DAT, the news and the bar, and\n"
    "                        creates KVARN.DTE (run it as the BBS's own user)\n"
    "  kvarn UNINSTALL       takes the module out of 3RDPARTY.DAT and, if you agree,\n"
    "                        erases KVARN.DTE and the program file it was started by\n"
    "  kvarn LOCAL | <node>  a player's visit, started by the host game: reads INFO.0\n"
    "                        or INFO.<node> in the host directory\n"
    "  kvarn --check [DIR]   a read-only diagnosis of the host directory DIR (default:\n"
    "                        the one a visit would use) for the user it runs as;\n"
    "                        exit status 0 when nothing is wrong, 1 otherwise\n"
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
  if (tail == "--help") {
    WriteStandardOutput(kHelp);
    return 0;
  }
  if (tail == "--version") {
    WriteStandardOutput("kvarn " KVARN_VERSION "\n");
    return 0;
  }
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
  return -1;
}

int RefuseStrayStart(int argc, const char* const* argv) {
  if (CommandTail(argc, argv).empty()) return -1;
  const std::string argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "kvarn";
  std::string problem;
  try {
    problem = StrayStartProblem(FindStartedProgram(argv0));
  } catch (const RuntimeFailure&) {
    return -1;  // the run's own failure path says it
  }
  if (problem.empty()) return -1;
  WriteStandardError("kvarn: " + problem + ".\nkvarn: nothing was done. Start it from the host " +
                     "directory, through a link there to this program:\n  cd <host directory> && " +
                     "ln -s " + FindStartedProgram(argv0).Path + " " + argv0 + " && ./" + argv0 +
                     " " + CommandTail(argc, argv) + "\n");
  return 1;
}

std::string CommandTail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; i++) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  if (tail.size() > 127) tail.resize(127);
  return tail;
}

std::string NodeFilePath(const std::string& upperTail) {
  if (upperTail.find("LOCAL") != std::string::npos) return ProgramDir + "INFO.0";
  size_t dot = upperTail.find('.');
  std::string designation =
      TrimBlank(dot == std::string::npos ? upperTail : upperTail.substr(dot + 1));
  // Outside input must not name a file outside the host directory.
  if (designation.find('/') != std::string::npos || designation.find('\0') != std::string::npos ||
      designation == "." || designation == "..") {
    throw RuntimeFailure("refused node designation " + designation);
  }
  return ProgramDir + "INFO." + designation;
}

void ShowUsage() {
  static const struct {
    int Row;
    const char* Text;
  } kUsage[] = {
      {1, "KVARN - ver 1.0 - compiled March, 1996"},
      {5, "KESTROVAN can't be run from the command line..(other than to install,"},
      {6, "or to uninstall with KVARN UNINSTALL)"},
      {8, "To install it, copy KVARN.EXE to your DUSKMOOR directory, and type"},
      {9, "KVARN INSTALL <ENTER>"},
      {11, "KVARN will then be controlled automagically by DUSKMOOR."},
      {13, "If you _really_ want to remove KESTROVAN, type KVARN UNINSTALL <ENTER>"},
  };
  for (const auto& line : kUsage) {
    LocalLocate(line.Row, 1);
    LocalWrite(line.Text);
  }
  LocalWriteLine("");
}

void RunProgram(const std::string& startedAs, const std::string& tail) {
  try {
    try {
      Dispatch(startedAs, tail);
      DoorShutdown();  // every branch ends the program; this is never reached
    } catch (const RuntimeFailure& failure) {
      ErrorTrap(failure.what());
    } catch (const std::exception& failure) {
      ErrorTrap(std::string("run-time failure: ") + failure.what());
    }
  } catch (const ProgramEnd&) {
  }
}

}  // namespace kvarn
