// What `kvarn --check` run as root adds: whose rights a run started as root in the host
// directory has (its owner's, the user the nodes run as, when that is not root), and each
// directory entry that is a symbolic link leading out of the directory, with whose file it
// reaches. The diagnosis itself keeps root's rights: it writes nothing.
#pragma once

#include <string>
#include <vector>

namespace kvarn {

struct RootRunFinding {
  bool Problem = false;  // otherwise a note
  std::string Text;
};

// programDir ends in "/". Nothing when the diagnosis does not run as root.
std::vector<RootRunFinding> RootRunFindings(const std::string& programDir);

}  // namespace kvarn
