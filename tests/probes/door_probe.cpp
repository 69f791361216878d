// A probe of the door layer on the real Linux platform: sets DoorState from its arguments,
// opens the port the way a visit does, runs one door operation and ends through the
// program's own endings (DoorShutdown, ErrorTrap, main restoring the terminal).
//
//   door_probe COMMAND [speed=N] [fossil=0|1] [port=N] [ansi=0|1] [flow=N] [early=1]
//              [time=SECONDS]
//
// early=1 writes "early text" to the local screen before the local side is attached;
// time= is the caller's time limit (an hour unless given).
//
// Commands:
//   colors     every door colour-code selector, each at its own place (see kSelectors)
//   locate     DoorLocate(3, 0), then "Z"
//   ask:KEYS   one DoorInputLine with the key set KEYS ("ask:" alone: the default set);
//              then shows "KEY=" and the accepted key's bytes in hex
//   keys       shows each key read ("[" hex bytes "]") until "q"
//   expire     a time limit of 0 seconds, then a key question
//   echo       key questions with the default key set, one after the other, until "q"
//   text       the bytes B0 B1 B2 and a line end; with "text:ff" a form feed first, with
//              "text:255" the byte 255 first
//   pause:N    "ready", a pause of N seconds, then "done"
// The working directory's KVARN.INI gives COM1-COM4, Console and Telnet.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "door/input.h"
#include "door/localscreen.h"
#include "door/open.h"
#include "door/output.h"
#include "door/state.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "platform/settings.h"

namespace {

using namespace kvarn;

// The selectors in the order they are laid out: ten to a column, 20 columns apart.
const std::string kSelectors = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ[";

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < bytes.size(); i++) {
    std::snprintf(two, sizeof two, i == 0 ? "%02X" : " %02X", static_cast<unsigned char>(bytes[i]));
    out += two;
  }
  return out;
}

void ShowColors() {
  for (size_t i = 0; i < kSelectors.size(); i++) {
    DoorLocate(static_cast<int16_t>(1 + i % 10), static_cast<int16_t>(1 + (i / 10) * 20));
    std::string s(1, kSelectors[i]);
    DoorPrint("\x03" + s + "sel" + s + "\x03" "0");
  }
  DoorLocate(12, 1);
}

void ReadKeys() {
  DoorPrint("ready");
  DoorNewLine();
  for (;;) {
    std::string key = DoorReadKey();
    if (key.empty()) {
      DoorWait(3600);
      continue;
    }
    std::string shown = "[";  // built piece by piece: GCC 12 misreads "[" + ... (-Wrestrict)
    shown += Hex(key);
    shown += ']';
    DoorPrint(shown);
    if (key == "q") return;
  }
}

void Run(const std::string& command) {
  if (command == "colors") {
    ShowColors();
  } else if (command == "locate") {
    DoorLocate(3, 0);
    DoorPrint("Z");
  } else if (command.rfind("ask:", 0) == 0) {
    DoorPrint("ready");
    std::string key;
    DoorInputLine(" ", "", key, -1, command.substr(4));
    DoorPrint("KEY=" + Hex(key));
    DoorNewLine();
  } else if (command == "keys") {
    ReadKeys();
  } else if (command == "echo") {
    DoorPrint("ready");
    std::string key;
    while (key != "q") DoorInputLine(" ", "", key, -1, "");
  } else if (command == "expire") {
    SetTimeLimit(0);
    std::string key;
    DoorInputLine(" ", "", key, -1, "");
  } else if (command.rfind("pause:", 0) == 0) {
    DoorPrint("ready");
    DoorPause(static_cast<int16_t>(std::atoi(command.c_str() + 6)));
    DoorPrint("done");
  } else if (command.rfind("text", 0) == 0) {
    if (command == "text:ff") DoorPrint("gone\x0c");
    if (command == "text:255") DoorPrint("\xff");
    DoorPrint("\xb0\xb1\xb2");
    DoorNewLine();
  } else {
    throw RuntimeFailure("unknown probe command " + command);
  }
}

int Option(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.rfind(name + "=", 0) == 0) return std::atoi(arg.c_str() + name.size() + 1);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  auto platform = MakeLinuxPlatform();
  SetPlatform(platform.get());
  try {
    try {
      LoadSettings("KVARN.INI", [](const std::string&) {});
      DoorState.AnsiMode = static_cast<int16_t>(Option(argc, argv, "ansi", 1));
      DoorState.PortSpeed = Option(argc, argv, "speed", 0);
      DoorState.ComPort = static_cast<int16_t>(Option(argc, argv, "port", 1));
      DoorState.UseFossil = static_cast<int16_t>(Option(argc, argv, "fossil", 0));
      DoorState.FlowControl = static_cast<int16_t>(Option(argc, argv, "flow", 3));
      DoorState.DataBits = 8;
      SetTimeLimit(Option(argc, argv, "time", 3600));
      if (Option(argc, argv, "early", 0) != 0) LocalWrite("early text");
      Sys().AttachLocalSide(DoorLineOnStdio(), Settings.Console);
      LocalClearScreen();
      DoorOpen();
      Run(argc > 1 ? argv[1] : "");
      DoorShutdown();
    } catch (const RuntimeFailure& failure) {
      ErrorTrap(failure.what());
    }
  } catch (const ProgramEnd&) {
  }
  platform->RestoreTerminal();
  return 0;
}
