/*
 * Judges whether the directory a program was started from can be the host directory, by looking
 * there for either of two host files, and defines the globals that locate both.
 */
#include "hostfiles/programdir.h"

#include "platform/fileinfo.h"
#include "platform/files.h"

namespace kvarn {

std::string ProgramDir;
std::string ProgramFile;

bool HoldsHostFiles(const std::string& dir) {
  for (const char* name : {"3RDPARTY.DAT", "PLAYER.DAT"}) {
    if (FactsOf(ResolvePath(dir + name)).Exists) return true;
  }
  return false;
}

std::string StrayStartProblem(const StartedProgram& started) {
  if (!started.OwnDirectoryThroughPath) return "";
  // Cutting after the last slash keeps it, so /usr/bin/kvarn gives /usr/bin/.
  const std::string dir = started.Path.substr(0, started.Path.rfind('/') + 1);
  if (HoldsHostFiles(dir)) return "";
  return "found through PATH as " + started.Path + ", and the current directory " +
         LogicalCurrentDirectory() + " holds no link to it; its own directory " + dir +
         " holds neither 3RDPARTY.DAT nor PLAYER.DAT, so it is no host directory";
}

}  // namespace kvarn
