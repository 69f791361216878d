#include "check/root_runs.h"

#include "hostfiles/programdir.h"
#include "platform/fileinfo.h"
#include "platform/rights/owner_rights.h"

namespace kvarn {

namespace {

// Where the link leads once every link is followed; for a link to a missing file, where
// that file would be made.
std::string LeadsTo(const std::string& dir, const std::string& link) {
  const std::string real = RealPath(link);
  if (!real.empty()) return real;
  const std::string target = LinkTarget(link);
  if (target.empty()) return "";
  return LexicallyNormal(target[0] == '/' ? target : dir + target);
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<RootRunFinding> RootRunFindings(const std::string& programDir) {
  std::vector<RootRunFinding> findings;
  if (!RunsAsRoot()) return findings;
  const FileFacts dir = FactsOf(programDir);
  const std::string owner = UserName(dir.Owner);
  if (dir.Owner != 0) {
    findings.push_back({false, "the host directory belongs to " + owner +
                                   ", the user its nodes run as: INSTALL, UNINSTALL and visits "
                                   "started as root here run with " + owner + "'s rights (uid " +
                                   std::to_string(dir.Owner) + "); this diagnosis keeps root's"});
  }
  const std::string real = RealPath(programDir);
  for (const std::string& name : DirectoryNames(programDir)) {
    const std::string path = programDir + name;
    // The program's own link is only run, never written.
    if (FactsOf(path, false).Kind != 'l' || name == ProgramFile) continue;
    const std::string to = LeadsTo(programDir, path);
    if (to.empty() || to == real || to.compare(0, real.size() + 1, real + "/") == 0) continue;
    const FileFacts reached = FactsOf(to);
    if (reached.Kind == 'd') continue;
    const uint32_t whose = reached.Exists ? reached.Owner : FactsOf(ParentOf(to)).Owner;
    std::string text = name + " is a symbolic link leading out of the host directory, to " + to +
                       (reached.Exists ? " (" + UserName(whose) + "'s)"
                                       : " (missing; a run makes it in " + ParentOf(to) + ", " +
                                             UserName(whose) + "'s)");
    // A link into another user's files in a directory that is not root's: the owner planted
    // it, or a run as root would once have written there with root's rights.
    const bool foreign = dir.Owner != 0 && whose != dir.Owner;
    if (foreign) {
      text += ": a run here writes it only as far as " + owner + " may";
    }
    findings.push_back({foreign, text});
  }
  return findings;
}

}  // namespace kvarn
