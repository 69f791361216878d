// The file system finding names the mount and its verdict; the trial says only what one
// machine saw, never what another machine would.
#include "check/filesystem.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "hostfiles/filesystems.h"
#include "platform/fileinfo.h"
#include "platform/filesystem.h"

namespace kvarn {

namespace {

FindingKind KindOf(LockHolding holding) {
  switch (holding) {
    case LockHolding::Holds:
      return FindingKind::Ok;
    case LockHolding::CannotHold:
      return FindingKind::Problem;
    case LockHolding::HoldsWithOption:
    case LockHolding::NotTried:
      break;
  }
  return FindingKind::Note;
}

void ReportTrial(const std::string& dir, const AddFinding& add) {
  const ProbeResult probe = ProbeDirectory(dir);
  if (!probe.Tried) {
    add(FindingKind::Problem, "a new file could not be made in " + dir + ": " + probe.NotTried);
    return;
  }
  // What went as a visit needs it, in one line; then each thing that did not.
  const std::string on = "on this machine alone, " + dir + "'s file system ";
  std::vector<std::string> did;
  std::vector<std::pair<FindingKind, std::string>> otherwise;
  if (probe.SecondMakerRefused) {
    did.push_back("refuses a second exclusive create of a name");
  } else {
    otherwise.emplace_back(FindingKind::Problem,
                           on + "let a second exclusive create of a name succeed: no lock can "
                                "hold there");
  }
  if (probe.LinkMade) {
    did.push_back("makes hard links");
  } else {
    otherwise.emplace_back(FindingKind::Note, on + "makes no hard links (" + probe.LinkRefused +
                                                  "): new files are taken by an exclusive open "
                                                  "instead");
  }
  if (probe.AppendAppended) {
    did.push_back("appends in append mode");
  } else {
    otherwise.emplace_back(FindingKind::Note, on + "does not append in append mode (" +
                                                  probe.AppendRefused +
                                                  "): appends are written at the file's end "
                                                  "instead");
  }
  if (probe.RenameReplaced) {
    did.push_back("renames a file over a name");
  } else {
    otherwise.emplace_back(FindingKind::Problem, on + "could not rename a file over a name (" +
                                                     probe.RenameRefused +
                                                     "): rewriting the module list fails");
  }
  if (!did.empty()) {
    std::string line = on;
    for (size_t i = 0; i < did.size(); i++) line += (i == 0 ? "" : ", ") + did[i];
    add(FindingKind::Ok, line + " (what another machine sees cannot be tried from here)");
  }
  for (const auto& [kind, text] : otherwise) add(kind, text);
  for (const std::string& name : probe.LeftBehind) {
    add(FindingKind::Problem, "the check's own trial file " + name + " could not be removed");
  }
}

}  // namespace

void CheckFileSystem(const std::string& dir, const AddFinding& add) {
  const FileSystemJudgement judgement = JudgeFileSystem(dir, true);
  if (!judgement.Mount.Found) {
    add(FindingKind::Note, "the file system of " + dir + " is not known: " + judgement.Text);
  } else {
    add(KindOf(judgement.Holding), "file system " + judgement.Name() + ", " +
                                       judgement.Mount.Source + " on " +
                                       judgement.Mount.MountPoint + ": " + judgement.Text);
  }
  if (UserMay(dir, W_OK | X_OK)) ReportTrial(dir, add);
}

}  // namespace kvarn
