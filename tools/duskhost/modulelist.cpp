/*
 * Reads the module list into entries and turns an entry's command line into an argument vector for
 * starting it.
 */
#include "modulelist.h"

#include <sys/stat.h>

#include <sstream>

#include "files.h"

namespace duskhost {

std::vector<ModuleEntry> ReadModuleList(const std::string& dir) {
  std::vector<std::string> lines;
  for (std::string& line : TextLines(ReadFileBytes(HostFile(dir, "3RDPARTY.DAT")))) {
    // Filtering comes before pairing, so a comment between a command line and its menu line does
    // not shift the pairs.
    if (!line.empty() && line[0] != ';') lines.push_back(std::move(line));
  }
  std::vector<ModuleEntry> entries;
  // A last command line without a menu line is dropped.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) entries.push_back({lines[i], lines[i + 1]});
  return entries;
}

std::vector<std::string> ModuleArguments(const std::string& commandLine,
                                         const std::string& designation) {
  std::string line = commandLine;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  // Trailing blanks must be gone first for this match. With designation "3", "kvarn *" becomes
  // {"kvarn", "3"}.
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, " *") == 0) line.resize(line.size() - 2);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::vector<std::string> args;
  struct stat info {};
  if (::stat(line.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    args.push_back(line);
  } else {
    std::istringstream words(line);
    for (std::string word; words >> word;) args.push_back(word);
  }
  // An empty line gives an empty vector, so the designation cannot end up as the program.
  if (!args.empty()) args.push_back(designation);
  return args;
}

}  // namespace duskhost
