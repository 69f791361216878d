// The node files' part of the diagnosis: each INFO.<node> read with the visit's own reader,
// and what its visit would do with the port, the speed and the comm type it gives.
#include "check/nodefiles.h"

#include <unistd.h>

#include <string>

#include "door/open.h"
#include "door/state.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/programdir.h"
#include "platform/ascii.h"
#include "platform/fileinfo.h"
#include "platform/platform.h"
#include "platform/settings.h"

namespace kvarn {

namespace {

bool NamesNodeFile(const std::string& name) { return AsciiUpper(name.substr(0, 5)) == "INFO."; }

void NodeFile(Report& report, const std::string& name) {
  const std::string path = ProgramDir + name;
  const FileFacts facts = FactsOf(path);
  if (!facts.Exists) {
    report.Problem(name + " is a symbolic link to a file that does not exist");
    return;
  }
  // Never read a FIFO or a device: the diagnosis must not block on it.
  if (facts.Kind != 'f') {
    report.Problem(name + " is " + KindText(facts.Kind) +
                   ", not a regular file: its visit ends at once");
    return;
  }
  if (!UserMay(path, R_OK)) {
    report.Problem(name + " cannot be read by " + EffectiveUserText() + ": " + OwnerText(facts));
    return;
  }
  NodeInfoRecord info;
  int16_t port = 0;
  try {
    info = ReadNodeInfo(path);
    SecondsAllowed(info);
    port = ComPortOf(info);
  } catch (const RuntimeFailure& failure) {
    report.Problem(name + ": the visit ends at once: " + failure.what());
    return;
  }
  const std::string who =
      name + ": player " + std::to_string(info.PlayerIndex) + " (" + info.PlayerName + "), ";
  if (info.ConnectSpeed == 0) {
    report.Ok(who +
              "a local game (speed 0): no line is opened, it is played at the terminal it is "
              "started from (started without one, it ends at once)");
    return;
  }
  if (!SpeedAccepted(info.ConnectSpeed)) {
    report.Problem(who + "speed " + std::to_string(info.ConnectSpeed) +
                   " is refused: the visit ends with \"Invalid Baudrate Error!\" in DEBUG.MUL");
    return;
  }
  const std::string speed = "speed " + std::to_string(info.ConnectSpeed) + " accepted, ";
  if (port < 1 || port > 4) {
    // A caller's speed and no port: a slip in the host's set-up. The caller sees nothing.
    report.Problem(who + speed + "port " + info.PortText + " opens no line: the visit is " +
                   "played on the local side, unseen by the caller, and started as a BBS " +
                   "starts a door (no terminal) it ends at once (DEBUG.MUL: \"nobody can play\")");
    return;
  }
  if (TrimBlank(info.CommType) != "INTERNAL") {
    report.Ok(who + speed + "comm type " + info.CommType +
              ": the caller's line is standard input/output");
    return;
  }
  // The device comes from KVARN.INI or the defaults, never from the node file's text.
  const std::string& device = Settings.ComDevice[port - 1];
  const std::string problem = LineDeviceProblem(device);
  if (problem.empty()) {
    report.Ok(who + speed + "serial port " + std::to_string(port) + " is " + device +
              ", which opens");
  } else {
    report.Problem(who + speed + "serial port " + std::to_string(port) + " is " + device +
                   ", which " + problem);
  }
}

}  // namespace

void ReportNodeFiles(Report& report) {
  int count = 0;
  for (const auto& name : DirectoryNames(ProgramDir)) {
    if (!NamesNodeFile(name)) continue;
    count++;
    NodeFile(report, name);
  }
  if (count == 0)
    report.Note("no node files INFO.<node> (the host writes one before it starts a visit)");
}

}  // namespace kvarn
