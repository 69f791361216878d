// The host's module list 3RDPARTY.DAT: CR LF lines; the module's entry is its command line
// followed by its menu line.
#include "install/listfile.h"

#include "hostfiles/programdir.h"
#include "install/install.h"
#include "platform/fileinfo.h"
#include "platform/files.h"
#include "platform/files/bounded.h"
#include "platform/platform.h"

namespace kvarn {

const std::string ModuleMenuLine = "`0L`2et's `0W`2ander `0T`2he `0F`2orest";

std::string ModuleCommandLine() { return ProgramDir + ProgramFile + " *"; }

std::string ListFileName() { return ProgramDir + "3rdparty.dat"; }

std::string ReadListBytes(const std::string& name) {
  return ReadWholeFileBounded(name, kListFileLimit);
}

std::vector<std::string> ReadListFile(const std::string& name) {
  std::string text = ReadListBytes(name);
  size_t end = text.find('\x1a');  // Ctrl-Z ends a DOS text file
  if (end != std::string::npos) text.resize(end);
  // Every line is kept, however long the list: the host's lines are never dropped.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t stop = text.find_first_of("\r\n", start);
    if (stop == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, stop - start));
    // CR LF, or a bare LF or CR from an editor of another system, ends one line.
    start =
        stop + ((text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

void DropEmptyLines(std::vector<std::string>& lines) {
  std::erase_if(lines, [](const std::string& line) { return line.empty(); });
}

bool IsModuleCommandLine(const std::string& line) {
  static const std::string kTail = " *";
  if (line.size() <= kTail.size() ||
      line.compare(line.size() - kTail.size(), kTail.size(), kTail) != 0) {
    return false;
  }
  if (line == ModuleCommandLine()) return true;
  // The program may be spelt another way: through an alias directory, with "/./",
  // "dir/../dir/" or "//". Only an absolute path can name it.
  const std::string listed = line.substr(0, line.size() - kTail.size());
  const std::string own = ProgramDir + ProgramFile;
  if (listed[0] != '/' || own.empty() || own[0] != '/') return false;
  return LexicallyNormal(listed) == LexicallyNormal(own) || SameEntry(listed, own);
}

bool HoldsModuleEntry(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (IsModuleCommandLine(line)) return true;
  }
  return false;
}

void RemoveModuleEntries(std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); i++) {
    if (IsModuleCommandLine(lines[i])) {
      i++;  // the line after the command line is the entry's menu line
      continue;
    }
    kept.push_back(std::move(lines[i]));
  }
  lines = std::move(kept);
}

void WriteListFile(const std::string& name, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  // Never a list that this program's own reader would refuse: the module could then no
  // longer be uninstalled, nor a visit find its entry.
  if (static_cast<int64_t>(text.size()) > kListFileLimit) {
    throw RuntimeFailure("cannot write " + ResolvePath(name) + ": the new list would be " +
                         std::to_string(text.size()) +
                         " bytes, more than a module list may hold (at most " +
                         std::to_string(kListFileLimit) + "); it is left as it was");
  }
  // Never rewritten in place: a crash or a full disk leaves the old list or the new, whole.
  ReplaceFile(name, text);
}

}  // namespace kvarn
