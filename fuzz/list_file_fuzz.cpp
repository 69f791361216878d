// The module-list reader on arbitrary file contents (a byte 1 stands for the module's own
// command line, so entries turn up often). No byte before a Ctrl-Z is lost or gained
// except the line ends; lines hold no line end; a list written back reads the same; no
// command line of the module (under any spelling) survives its removal, and every other
// line keeps its order.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_setup.h"
#include "hostfiles/programdir.h"
#include "install/install.h"
#include "install/listfile.h"
#include "platform/files.h"
#include "temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvarn;
  fuzzing::FreshPlatform();
  const std::string& dir = fuzzing::FuzzDir();
  ProgramFile = "KVARN";
  const std::string command = ModuleCommandLine();
  std::string bytes;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 1) {
      bytes += command;
    } else {
      bytes += static_cast<char>(data[i]);
    }
  }
  const std::string name = dir + "3RDPARTY.DAT";
  OverwriteFile(name, bytes);
  std::vector<std::string> lines = ReadListFile(name);

  std::string joined;
  for (const auto& line : lines) {
    if (line.find_first_of("\r\n\x1a") != std::string::npos) std::abort();
    joined += line;
  }
  std::string expected = bytes.substr(0, bytes.find('\x1a'));
  std::erase_if(expected, [](char c) { return c == '\r' || c == '\n'; });
  if (joined != expected) std::abort();

  const std::vector<std::string> all = lines;
  DropEmptyLines(lines);
  std::vector<std::string> nonEmpty;
  for (const auto& line : all) {
    if (!line.empty()) nonEmpty.push_back(line);
  }
  if (lines != nonEmpty) std::abort();

  WriteListFile(name, lines);
  if (ReadListFile(name) != lines) std::abort();
  std::string written;
  for (const auto& line : lines) written += line + "\r\n";
  if (ReadWholeFile(name) != written) std::abort();

  std::vector<std::string> kept = lines;
  RemoveModuleEntries(kept);
  if (HoldsModuleEntry(kept)) std::abort();
  if (!HoldsModuleEntry(lines) && kept != lines) std::abort();
  // What is left is the rest of the list in its order: at most one line after each
  // command line goes with it.
  size_t at = 0, removed = 0;
  for (const auto& line : lines) {
    if (at < kept.size() && kept[at] == line) {
      at++;
    } else {
      removed++;
    }
  }
  // The entry is found under any spelling of the program's path ("//", "/./", "dir/../"),
  // so the command lines are the ones the list reader takes for it; the exact spelling is
  // always one of them.
  size_t commands = 0;
  for (const auto& line : lines) {
    if (line == command && !IsModuleCommandLine(line)) std::abort();
    commands += IsModuleCommandLine(line);
  }
  if (at != kept.size() || removed < commands || removed > 2 * commands) std::abort();
  return 0;
}
