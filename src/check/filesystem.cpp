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

// An option that would make locks hold and a holding that was not tried both come out as a note,
// so neither adds to the report's problem count; only a known failure to hold does.
Verdict KindOf(LockHolding holding) {
  switch (holding) {
    case LockHolding::Holds:
      return Verdict::Ok;
    case LockHolding::CannotHold:
      return Verdict::Problem;
    case LockHolding::HoldsWithOption:
    case LockHolding::NotTried:
      break;
  }
  return Verdict::Note;
}

// Turns one probe of dir into findings: a single ok line for all that worked, then a line of its
// own for each step that failed. When the probe could not make its first file there is nothing to
// sort, and that one problem ends it.
void ReportTrial(const std::string& dir, Report& report) {
  const ProbeResult probe = ProbeDirectory(dir);
  if (!probe.Tried) {
    report.Add(Verdict::Problem, "a new file could not be made in " + dir + ": " + probe.NotTried);
    return;
  }
  // What went as a visit needs it, in one line; then each thing that did not.
  const std::string on = "on this machine alone, " + dir + "'s file system ";
  // Each row holds both wordings of one result. Otherwise is a problem where nothing stands in for
  // the failed step, and a note where the text names what is done instead. Did and Not are
  // fragments that must read on from the text in on.
  const struct {
    bool Went;
    const char* Did;
    Verdict Otherwise;
    std::string Not;
  } trials[] = {
      {probe.SecondMakerRefused, "refuses a second exclusive create of a name", Verdict::Problem,
       "let a second exclusive create of a name succeed: no lock can hold there"},
      {probe.LinkMade, "makes hard links", Verdict::Note,
       "makes no hard links (" + probe.LinkRefused +
           "): new files are taken by an exclusive open instead"},
      {probe.AppendAppended, "appends in append mode", Verdict::Note,
       "does not append in append mode (" + probe.AppendRefused +
           "): appends are written at the file's end instead"},
      {probe.RenameReplaced, "renames a file over a name", Verdict::Problem,
       "could not rename a file over a name (" + probe.RenameRefused +
           "): rewriting the module list fails"},
  };
  std::vector<std::string> did;
  std::vector<std::pair<Verdict, std::string>> otherwise;
  for (const auto& trial : trials) {
    if (trial.Went) {
      did.push_back(trial.Did);
    } else {
      otherwise.emplace_back(trial.Otherwise, on + trial.Not);
    }
  }
  // With only hard links refused, the ok line joins the other three fragments with commas and one
  // note follows. When every step failed there is no ok line at all.
  if (!did.empty()) {
    std::string line = on;
    for (size_t i = 0; i < did.size(); i++) line += (i == 0 ? "" : ", ") + did[i];
    report.Add(Verdict::Ok, line + " (what another machine sees cannot be tried from here)");
  }
  for (const auto& [kind, text] : otherwise) report.Add(kind, text);
  for (const std::string& name : probe.LeftBehind) {
    report.Add(Verdict::Problem, "the check's own trial file " + name + " could not be removed");
  }
}

}  // namespace

void CheckFileSystem(const std::string& dir, Report& report) {
  const FileSystemJudgement judgement = JudgeFileSystem(dir, true);
  // An unknown mount is a note whatever Holding says, and the trial below is still made.
  if (!judgement.Mount.Found) {
    report.Add(Verdict::Note, "the file system of " + dir + " is not known: " + judgement.Text);
  } else {
    report.Add(KindOf(judgement.Holding), "file system " + judgement.Name() + ", " +
                                              judgement.Mount.Source + " on " +
                                              judgement.Mount.MountPoint + ": " + judgement.Text);
  }
  // Making and removing names in a directory takes both write and search permission. Lacking
  // either, the trial is left out without a finding.
  if (UserMay(dir, W_OK | X_OK)) ReportTrial(dir, report);
}

}  // namespace kvarn
