// The diagnosis runs the visit's own lookups and readers (the case-blind lookup, the
// settings reader, the node file reader, the module list reader) and reports what they
// find; where a visit would write, it asks the system whether this user could.
#include "check/check.h"
#include "check/root_runs.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <vector>

#include "check/filesystem.h"
#include "check/leftovers.h"
#include "check/nodefiles.h"
#include "check/report.h"
#include "door/open.h"
#include "door/state.h"
#include "hostfiles/locks.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/programdir.h"
#include "install/install.h"
#include "install/listfile.h"
#include "platform/ascii.h"
#include "platform/fileinfo.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/rounding.h"
#include "platform/settings.h"

namespace kvarn {

namespace {

// The log excerpt is limited twice: at most this many lines are shown, picked from at most the
// last kDebugLogTail bytes, so a huge log is not read whole.
constexpr size_t kDebugLogLines = 5;
constexpr int64_t kDebugLogTail = 8192;
// A lock dated later than this machine's clock by more than a share's rounding of times.
constexpr double kFutureSlackSeconds = 5;

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name comes back whole.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// How a visit or INSTALL uses a host file.
enum class Use { Read, ReadWrite, Append, Rewrite };

// The words are participles because HostFile sets them after "can be" and "cannot be".
const char* UseText(Use use) {
  switch (use) {
    case Use::Read:
      return "read";
    case Use::ReadWrite:
      return "read and written";
    case Use::Append:
      return "appended to";
    case Use::Rewrite:
      return "rewritten";
  }
  // Reached only by a value outside the enum; the switch names all four uses.
  return "";
}

// "PLAYER.DAT: /srv/dm/player.dat" - the spelling found on disk, when it differs.
std::string Named(const std::string& canonical, const std::string& found) {
  return canonical + ": " + found;
}

// The findings about one host directory. The methods work on the globals ProgramDir and
// ProgramFile, which RunCheck must have set, and write what they find to the shared report.
// Directory has to run before the methods that judge files for writing, since it records the
// read-only device that ReadOnlyHere compares with. The report is held by reference and must
// outlive this object.
class HostCheck {
 public:
  HostCheck(Report& report, std::string image) : report_(report), image_(std::move(image)) {}

  void Directory() {
    // ProgramDir ends in a slash, which is cut off here: "/srv/dm/" becomes "/srv/dm". The root is
    // the one-character case and stays "/".
    const std::string dir =
        ProgramDir.size() > 1 ? ProgramDir.substr(0, ProgramDir.size() - 1) : "/";
    // The read-only file system is tested before the permissions, so that the owner and mode of
    // the directory are not blamed for a refusal they did not cause.
    if (OnReadOnlyFileSystem(dir)) {
      // One cause, said once: the files on it are not judged by their owners and modes.
      readOnlyDevice_ = FactsOf(dir).Device;
      report_.Problem(dir + " is on a read-only file system (EROFS): no lock file, KVARN.DTE, " +
                      "news, bar or mail line and no list rewrite can be written there, and " +
                      "every visit ends at once; mount it read-write");
    } else if (!UserMay(dir, W_OK | X_OK)) {
      // Creating a file in a directory takes both write and search permission on it, hence the two
      // bits asked for above.
      report_.Problem(
          "this user cannot create files in " + dir +
          " (lock files, new news, bar or mail files and the list's rewrite need it): " +
          OwnerText(FactsOf(dir)));
    } else {
      report_.Ok("files can be created in " + dir + " (lock files, new host files)");
    }
  }

  // One host file: found under which spelling, and whether this user can use it as a visit
  // or INSTALL does. Returns whether it exists as a regular file.
  bool HostFile(const std::string& canonical, Use use, bool required,
                const std::string& missingText) {
    // The canonical name may be on disk in another case, so the facts and permissions below are
    // those of the spelling that ResolvePath gives.
    const std::string found = ResolvePath(ProgramDir + canonical);
    const FileFacts facts = FactsOf(found);
    if (!facts.Exists) {
      // The facts above follow links, these do not. A name that exists only in the second view is
      // a link whose target is gone, which deserves a different message from a missing file.
      if (FactsOf(found, false).Exists) {
        report_.Problem(Named(canonical, found) +
                        " is a symbolic link to a file that does not exist");
      } else if (required) {
        report_.Problem(canonical + ": missing from " + ProgramDir + " (" + missingText + ")");
      } else {
        // A file that is not required is made later by INSTALL or a visit, so its absence is a
        // note and does not count as a problem.
        report_.Note(canonical + ": missing (" + missingText + ")");
      }
      return false;
    }
    if (facts.Kind != 'f') {
      report_.Problem(Named(canonical, found) + " is " + KindText(facts.Kind) +
                      ", not a regular file: a run that needs it ends at once");
      return false;
    }
    // Reading is the starting case. Append asks for write permission alone, so a file that can be
    // written but not read still passes, while ReadWrite and Rewrite need both.
    int bits = R_OK;
    if (use == Use::ReadWrite || use == Use::Rewrite) bits = R_OK | W_OK;
    if (use == Use::Append) bits = W_OK;
    if ((bits & W_OK) != 0 && ReadOnlyHere(found, facts, Named(canonical, found))) {
      // The result tells whether a regular file is there, not whether it is usable. The caller
      // relies on this to go on to ModuleEntry even after a permission problem.
      return true;
    }
    if (!UserMay(found, bits)) {
      report_.Problem(Named(canonical, found) + " cannot be " + UseText(use) + " by " +
                      EffectiveUserText() + ": " + OwnerText(facts));
      return true;
    }
    report_.Ok(Named(canonical, found) + " can be " + UseText(use));
    return true;
  }

  // Goes through slots 0 to 99 and names a file only when something is wrong with it. The good
  // ones are summed up in a single line at the end, and missing ones are passed over in silence.
  void MailFiles() {
    int present = 0, refused = 0;
    for (int slot = 0; slot < 100; slot++) {
      const std::string canonical = "MAIL" + std::to_string(slot) + ".DAT";
      const std::string found = ResolvePath(ProgramDir + canonical);
      const FileFacts facts = FactsOf(found);
      if (!facts.Exists) continue;
      present++;
      if (facts.Kind != 'f') {
        report_.Problem(Named(canonical, found) + " is " + KindText(facts.Kind) +
                        ", not a regular file");
        refused++;
      } else if (ReadOnlyHere(found, facts, Named(canonical, found))) {
        // ReadOnlyHere may have added no finding of its own, when the device is the host
        // directory's. Counting the file as refused still keeps the summary from claiming that it
        // can be appended to.
        refused++;
      } else if (!UserMay(found, W_OK)) {
        report_.Problem(Named(canonical, found) + " cannot be appended to by " +
                        EffectiveUserText() + ": " + OwnerText(facts));
        refused++;
      }
    }
    if (refused == 0) {
      report_.Ok("MAIL<n>.DAT: " + std::to_string(present) + " present" +
                 (present > 0 ? ", each can be appended to" : ""));
    }
  }

  // Looks for this module's entry in the module list in two passes. The first judges the entries
  // that IsModuleCommandLine accepts; the second runs only when there were none, and looks for an
  // entry with the same file name in another place, to give a more telling message than "no
  // entry".
  void ModuleEntry() {
    const std::string list = ResolvePath(ListFileName());
    const FileFacts facts = FactsOf(list);
    if (!facts.Exists || facts.Kind != 'f' || !UserMay(list, R_OK)) return;  // said above
    const std::vector<std::string> lines = ReadListFile(list);
    bool found = false;
    for (size_t i = 0; i < lines.size(); i++) {
      if (!IsModuleCommandLine(lines[i])) continue;
      found = true;
      // Cuts the two-character " *" ending off the command line, so that "/srv/dm/KVARN *" leaves
      // the path "/srv/dm/KVARN".
      const std::string program = lines[i].substr(0, lines[i].size() - 2);
      if (!SameFileFollowed(program, image_)) {
        // Tells three cases apart: an empty result is reported as a program that does not exist, a
        // result equal to the path means a different file stands there, and anything else is where
        // the links lead.
        const std::string leads = RealPath(program);
        report_.Problem("entry \"" + lines[i] + "\" in " + BaseName(list) +
                        " does not lead to this program (" + image_ + "): " +
                        (leads.empty()      ? program + " does not exist"
                         : leads == program ? "it is another file"
                                            : "it leads to " + leads));
      } else if (!UserMay(program, X_OK)) {
        report_.Problem("entry \"" + lines[i] + "\" names this program, but " +
                        EffectiveUserText() + " cannot run it: " + OwnerText(FactsOf(program)));
      } else {
        report_.Ok("entry \"" + lines[i] + "\" in " + BaseName(list) +
                   " names this program and can be run");
      }
      // The menu line must directly follow the command line. The index test comes first because
      // the entry may be the last line of the list.
      if (i + 1 >= lines.size() || lines[i + 1] != ModuleMenuLine) {
        report_.Note("the entry's menu line is not the module's own");
      }
    }
    // An entry that was found but judged bad also ends the method here, as its problem has already
    // been reported.
    if (found) return;
    for (const auto& line : lines) {
      // More than two characters means that a path is left in front of the " *". File names are
      // compared in upper case, so "kvarn" and "KVARN" count as the same program name.
      if (line.size() > 2 && line.compare(line.size() - 2, 2, " *") == 0 &&
          AsciiUpper(BaseName(line.substr(0, line.size() - 2))) == AsciiUpper(ProgramFile)) {
        report_.Problem("entry \"" + line + "\" in " + BaseName(list) + " names another " +
                        ProgramFile + ", not " + ProgramDir + ProgramFile);
        return;
      }
    }
    report_.Problem("no entry for " + ProgramDir + ProgramFile + " in " + BaseName(list) +
                    ": run it with INSTALL in " + ProgramDir);
  }

  void SettingsFile() {
    const std::string path = ResolvePath(ProgramDir + "KVARN.INI");
    const FileFacts facts = FactsOf(path);
    if (!facts.Exists) {
      // The settings file is optional, so its absence is a good finding, not a note.
      report_.Ok("KVARN.INI: none, every setting has its default");
      return;
    }
    if (facts.Kind != 'f') {
      report_.Problem(Named("KVARN.INI", path) + " is " + KindText(facts.Kind) +
                      ", not a regular file");
      return;
    }
    if (!UserMay(path, R_OK)) {
      report_.Problem(Named("KVARN.INI", path) + " cannot be read by " + EffectiveUserText() +
                      ": " + OwnerText(facts));
      return;
    }
    // Counts the findings made in this method alone, so that the closing "no problems" line does
    // not depend on what other parts put in the report.
    int problems = 0;
    // This has to come before the device checks: they read Settings and SettingsKeyLines, the
    // values and the line numbers of the keys. The callback turns each complaint of the reader
    // into a problem.
    LoadSettings(path, [&](const std::string& message) {
      report_.Problem(message);
      problems++;
    });
    for (int port = 1; port <= 4; port++) {
      const auto line = SettingsKeyLines.find("COM" + std::to_string(port));
      // A port without a line in the file is skipped, so defaults are not judged and the message
      // has a line number to name.
      if (line == SettingsKeyLines.end()) continue;
      // Ports count from 1 and the array from 0: COM1 is ComDevice[0], COM4 is ComDevice[3].
      const std::string& device = Settings.ComDevice[port - 1];
      const std::string problem = LineDeviceProblem(device);
      if (!problem.empty()) {
        report_.Problem("KVARN.INI line " + std::to_string(line->second) + ": COM" +
                        std::to_string(port) + " device " + device + " " + problem);
        problems++;
      }
    }
    if (const auto line = SettingsKeyLines.find("CONSOLE");
        line != SettingsKeyLines.end() && !Settings.Console.empty()) {
      const std::string problem = ConsoleProblem(Settings.Console);
      if (!problem.empty()) {
        report_.Problem("KVARN.INI line " + std::to_string(line->second) + ": Console " +
                        Settings.Console + " cannot be opened: " + problem);
        problems++;
      }
    }
    if (problems == 0) report_.Ok(Named("KVARN.INI", path) + ": no problems");
  }

  // Examines the lock of each shared file: five fixed names and 100 mail slots. What stands at the
  // lock's name is judged first by kind, then by whether it can be opened, and last by age, since
  // an age means something only for a real lock file.
  void LockFiles() {
    std::vector<std::string> shared = {"PLAYER.DAT", "KVARN.DTE", "LogNow.TXT", "DarkBar.TXT",
                                       "3rdparty.dat"};
    for (int slot = 0; slot < 100; slot++) shared.push_back("MAIL" + std::to_string(slot) + ".DAT");
    int present = 0;
    for (const auto& name : shared) {
      const std::string lock = LockFileName(ProgramDir + name);
      // Links are not followed here, so a link to nothing counts as present and is reported
      // instead of being passed over as no lock.
      FileFacts facts = FactsOf(lock, false);
      if (!facts.Exists) continue;
      present++;
      // A lock is a regular file that a visit opens for reading and writing when it finds it.
      // Anything else in its place ends every visit that uses the file at once (a dangling
      // link, after the wait for it).
      if (facts.Kind == 'l') {
        const FileFacts target = FactsOf(lock);
        if (!target.Exists) {
          report_.Problem("lock file " + lock + " is a symbolic link to nothing: no lock can be " +
                          "made or taken over there, and every visit that uses " + name +
                          " ends after waiting for it. Remove it: rm " + ShellQuoted(lock));
          continue;
        }
        if (target.Kind != 'f') {
          report_.Problem("lock file " + lock + " is a symbolic link to " + KindText(target.Kind) +
                          ": every visit that uses " + name + " ends at once. Remove it: rm " +
                          ShellQuoted(lock));
          continue;
        }
        // A link to a regular file works as a lock. From here on the owner, device and age are
        // those of the target.
        facts = target;
      } else if (facts.Kind != 'f') {
        report_.Problem("lock file " + lock + " is " + KindText(facts.Kind) +
                        ", not a lock: every visit that uses " + name + " ends at once");
        continue;
      }
      if (ReadOnlyHere(lock, facts, "lock file " + lock)) continue;
      if (!UserMay(lock, R_OK | W_OK)) {
        report_.Problem("lock file " + lock + " cannot be opened for reading and writing by " +
                        EffectiveUserText() + " (" + OwnerText(facts) +
                        "): every visit that finds it there ends at once");
        continue;
      }
      // A lock dated slightly ahead of the clock has a negative age. It is raised to 0 for the
      // messages, so an age of -3 s is within the slack and is shown as 0 s.
      const long age = RoundHalfAway(std::max(0.0, facts.AgeSeconds));
      if (facts.AgeSeconds < -kFutureSlackSeconds) {
        // No run made it at that time: a clock jumped back, or another machine's is ahead.
        const time_t now = std::time(nullptr);
        // The age is negative here, so subtracting it moves forward in time: with an age of -90 s
        // the date shown is now + 90 s, and the text says 90 s ahead.
        report_.Problem("lock file " + lock + " is dated " +
                        LocalTimeText(now - static_cast<time_t>(RoundHalfAway(facts.AgeSeconds))) +
                        ", " + std::to_string(RoundHalfAway(-facts.AgeSeconds)) +
                        " s ahead of this machine's clock (" + LocalTimeText(now) +
                        "): its age cannot be told, and every visit that uses " + name +
                        " waits about 36 s and then takes it over. Remove it while no node is " +
                        "in use: rm " + ShellQuoted(lock));
      } else if (facts.AgeSeconds > kStaleLockSeconds) {
        report_.Problem("lock file " + lock + " is " + std::to_string(age) +
                        " s old: stale (left by a run that " +
                        "was killed; every node waits about 36 s for it). Remove it while no node "
                        "is in use: rm " +
                        ShellQuoted(lock));
      } else {
        // Neither ahead of the clock nor past the stale limit, the lock is what a running visit
        // leaves while it works on the file, so this is only a note.
        report_.Note("lock file " + lock + " (" + std::to_string(age) +
                     " s old): a node is using " + name + " now");
      }
    }
    if (present == 0) report_.Ok("no lock files");
  }

  // Shows the end of the debug log from two places, the current directory and the host directory.
  // The lines are passed on as notes without being judged, so old log entries do not change the
  // result of the check.
  void DebugLog() {
    std::vector<std::string> logs = {ResolvePath("DEBUG.MUL")};
    const std::string inHost = ResolvePath(ProgramDir + "DEBUG.MUL");
    // When the check is run inside the host directory both names lead to the same entry, which
    // would otherwise be shown twice.
    if (!SameEntry(logs[0], inHost)) logs.push_back(inHost);
    for (const auto& log : logs) {
      const FileFacts facts = FactsOf(log);
      if (!facts.Exists) continue;
      if (facts.Kind != 'f') {
        report_.Problem(log + " is " + KindText(facts.Kind) +
                        ", not a regular file: nothing can be logged");
        continue;
      }
      if (!UserMay(log, R_OK)) {
        report_.Note(log + " cannot be read by " + EffectiveUserText() + ": " + OwnerText(facts));
        continue;
      }
      // A log of 10000 bytes is read from offset 1808, which gives its last 8192 bytes. For one of
      // 3000 bytes the difference is negative and is raised to 0, so it is read whole.
      const int64_t from = std::max<int64_t>(0, facts.Size - kDebugLogTail);
      const std::string tail = ReadRecord(log, from, static_cast<size_t>(facts.Size - from));
      std::vector<std::string> lines;
      size_t start = 0;
      while (start < tail.size()) {
        size_t end = tail.find('\n', start);
        // A last line without a line end runs to the end of the text. The start then becomes size
        // + 1, which ends the loop.
        if (end == std::string::npos) end = tail.size();
        std::string line = tail.substr(start, end - start);
        // Takes off the CR of a CR LF line end. A line that held nothing else is then empty and is
        // not counted among the lines shown.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
      }
      if (from > 0 && !lines.empty()) lines.erase(lines.begin());  // cut through its middle
      if (lines.empty()) continue;
      report_.Note(log + ", the last " + std::to_string(std::min(lines.size(), kDebugLogLines)) +
                   " lines:");
      // Of 12 lines the loop shows indexes 7 to 11. The size is compared before subtracting
      // because it is unsigned: with 3 lines, 3 - 5 would wrap to a huge number and nothing would
      // be shown.
      for (size_t i = lines.size() > kDebugLogLines ? lines.size() - kDebugLogLines : 0;
           i < lines.size(); i++) {
        report_.Note("  " + lines[i]);
      }
    }
  }

 private:
  // "2027-01-04 16:00:00", the machine's local time.
  static std::string LocalTimeText(time_t when) {
    tm local{};
    localtime_r(&when, &local);
    // The format gives 19 characters and a terminating null, well within the buffer.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
  }

  // A file that must be written, on a read-only file system: said once for the host
  // directory's, once for each other one (a link out of it); true when the file was judged
  // so and no other finding is due.
  bool ReadOnlyHere(const std::string& path, const FileFacts& facts, const std::string& named) {
    if (!OnReadOnlyFileSystem(path)) return false;
    // Directory has already reported this file system, so the caller is told to stop without a
    // second finding.
    if (facts.Device == readOnlyDevice_) return true;
    report_.Problem(named + " is on a read-only file system (EROFS): it cannot be written");
    return true;
  }

  // The Console setting opens for appending without waiting, created when missing. A FIFO
  // that nobody reads refuses the open, and the visit ends at once.
  static std::string ConsoleProblem(const std::string& path) {
    // Returns an empty text when nothing speaks against opening the path; otherwise a phrase that
    // SettingsFile puts after "cannot be opened:". The tests run from the special device to an
    // existing file, then to a missing one that would have to be created.
    const FileFacts facts = FactsOf(path);
    // /dev/tty is another terminal in each process, and none in one a daemon starts.
    if (IsControllingTerminalDevice(path)) {
      return std::string("it is the terminal of whoever starts the visit, and a BBS run as a ") +
             "daemon has none: every visit it starts ends at once" +
             (HasControllingTerminal() ? "" : " (this run has none either)") +
             ". Name the terminal itself (what `tty` prints there)";
    }
    if (facts.Exists) {
      if (facts.Kind == 'd') return "it is a directory";
      if (facts.Kind == 's') return "it is a socket: every visit that uses it ends at once";
      if (!UserMay(path, W_OK))
        return "not writable by " + EffectiveUserText() + ": " + OwnerText(facts);
      // Tested after the write permission, so a FIFO this user may not write to is reported for
      // its owner and mode, not for a missing reader.
      if (facts.Kind == 'p' && !FifoHasReader(path)) {
        return "it is a FIFO that no process (that this user can see) reads: every visit that "
               "uses it ends at once";
      }
      return "";
    }
    const size_t slash = path.rfind('/');
    // The directory that would hold the new file: "log" gives ".", "/log" gives "/", and
    // "/var/dm/log" gives "/var/dm".
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (!FactsOf(dir).Exists) return "missing, and its directory " + dir + " does not exist";
    if (!UserMay(dir, W_OK | X_OK))
      return "missing, and " + dir + " does not let this user create it";
    return "";
  }

  Report& report_;
  std::string image_;
  // All bits set stands for "not read-only". Zero would be a poorer mark, since a file's device
  // number could equal it and ReadOnlyHere would then stay silent about that file.
  uint64_t readOnlyDevice_ = ~uint64_t{0};  // the host directory's, when read-only
};

}  // namespace

// Runs the whole diagnosis and returns 0 when the report holds no problem, otherwise 1. It first
// settles which program was started and which directory is the host's, and sets ProgramFile and
// ProgramDir from that. A failure there returns early, because the later parts would have nothing
// to judge. After that each part runs as its own step, whatever the earlier ones found.
int RunCheck(const std::string& startedAs, const std::string& dir) {
  Report report(StandardOutputIsTerminal());
  const std::string image = ProgramImagePath();
  StartedProgram started;
  try {
    started = FindStartedProgram(startedAs);
  } catch (const RuntimeFailure& failure) {
    report.Problem(failure.what());
    return 1;
  }
  std::string host;
  std::string why;
  // The name as started is taken first. With a DIR argument it may be replaced below by the
  // spelling found in that directory.
  ProgramFile = BaseName(started.Path);
  if (dir.empty()) {
    host = started.Path.substr(0, started.Path.rfind('/'));
    why = started.Reason;
  } else {
    // A relative DIR is completed from the current directory. Trailing slashes are then removed,
    // so "/srv/dm//" becomes "/srv/dm", while a lone "/" is kept.
    host = dir[0] == '/' ? dir : LogicalCurrentDirectory() + "/" + dir;
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    why = "given on the command line";
  }
  // File names are joined to ProgramDir directly throughout, so it must end in a slash. The root
  // already is one and gets no second.
  ProgramDir = host + (host == "/" ? "" : "/");
  if (host.empty()) ProgramDir = "/";
  const FileFacts facts = FactsOf(host);
  if (!facts.Exists || facts.Kind != 'd') {
    report.Problem("host directory " + host + " (" + why + ") is not a directory");
    return 1;
  }
  if (!dir.empty()) {
    // The program's file in DIR, in any case, when it is this program (the entry names it).
    const std::string here = ResolvePath(ProgramDir + ProgramFile);
    if (SameFileFollowed(here, image)) ProgramFile = BaseName(here);
  }
  // Asked only when no DIR was given: a directory named on the command line is the user's own
  // choice and does not depend on how the program was started.
  if (const std::string stray = dir.empty() ? StrayStartProblem(started) : ""; !stray.empty()) {
    // No host directory to judge: the program's own is not one.
    report.Problem("host directory " + ProgramDir + ": " + stray +
                   ": INSTALL, UNINSTALL and visits started so refuse to run. Name the host " +
                   "directory: " + BaseName(startedAs) + " --check DIR, or run it there as " +
                   "./" + ProgramFile + " --check (through its link to this program)");
    WriteStandardOutput("1 problem found.\n");
    return 1;
  }
  report.Ok("host directory " + ProgramDir + " (" + why + ")");
  report.Ok("running as " + EffectiveUserText());

  HostCheck check(report, image);
  // A reader's failure (a file that cannot be read after all) is one finding; the rest of
  // the diagnosis goes on.
  auto step = [&](const std::function<void()>& part) {
    // The catch takes any std::exception, not just RuntimeFailure. Findings a part made before it
    // failed stay in the report; only the rest of that part is lost.
    try {
      part();
    } catch (const std::exception& failure) {
      report.Problem(failure.what());
    }
  };
  // First of the steps, because it records the read-only device on which the file checks after it
  // rely.
  step([&] { check.Directory(); });
  step([&] {
    CheckFileSystem(host, report);
  });
  step([&] {
    check.HostFile("PLAYER.DAT", Use::Read, true,
                   "the host's player file; every visit ends at once");
  });
  step([&] {
    check.HostFile("KVARN.DTE", Use::ReadWrite, false,
                   "INSTALL creates it; a visit makes it when it can");
  });
  step(
      [&] { check.HostFile("LogNow.TXT", Use::Append, false, "the first news entry creates it"); });
  step([&] { check.HostFile("DarkBar.TXT", Use::Append, false, "INSTALL's bar lines create it"); });
  step([&] {
    // The entry is looked for only when the list exists as a regular file; otherwise HostFile has
    // already said what is wrong.
    if (check.HostFile("3rdparty.dat", Use::Rewrite, true,
                       "the host's module list; INSTALL offers to create it")) {
      check.ModuleEntry();
    }
  });
  step([&] { check.MailFiles(); });
  step([&] { check.SettingsFile(); });
  step([&] { check.LockFiles(); });
  step([&] { ReportLeftovers(report); });
  step([&] { ReportNodeFiles(report); });
  step([&] { check.DebugLog(); });
  step([&] {
    for (const RootRunFinding& finding : RootRunFindings(ProgramDir)) {
      // The finding itself decides its weight: as a problem it can turn the result to 1, as a note
      // it is only shown.
      report.Add(finding.Problem ? Verdict::Problem : Verdict::Note, finding.Text);
    }
  });

  if (report.Problems() == 0) {
    WriteStandardOutput("Nothing wrong found.\n");
    return 0;
  }
  WriteStandardOutput(std::to_string(report.Problems()) +
                      (report.Problems() == 1 ? " problem" : " problems") + " found.\n");
  return 1;
}

}  // namespace kvarn
