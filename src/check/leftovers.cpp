/*
 * Lists the host directory, picks out leftovers by the shape of their names alone, and judges each
 * by its kind and age. A name is first tried as a take-over claim, then as a rewrite's temporary
 * file; others are passed over. The file's contents are not read, and nothing is removed: a
 * finding that calls for removal carries the quoted command for it.
 */
#include "check/leftovers.h"

#include <algorithm>

#include "hostfiles/programdir.h"
#include "platform/fileinfo.h"
#include "platform/rounding.h"

namespace kvarn {

namespace {

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// The size test must come first: for a shorter text the subtraction would wrap round and compare
// would throw. StartsWith needs none, since compare cuts its range to the text's length.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Looks at the characters in [from, to). An empty range fails, so a temporary's name without pid
// digits does not match.
bool AllOf(const std::string& text, size_t from, size_t to, bool (*good)(char)) {
  if (from >= to) return false;
  for (size_t i = from; i < to; i++) {
    if (!good(text[i])) return false;
  }
  return true;
}

// ".kvarn-" digits "-" 16 hex digits ".tmp"
bool IsRewriteTemporary(const std::string& name) {
  static const std::string kStart = ".kvarn-", kEnd = ".tmp";
  if (!StartsWith(name, kStart) || !EndsWith(name, kEnd)) return false;
  // In ".kvarn-42-0123456789abcdef.tmp" the second dash is at 9 and the ending at 26, which is 9 +
  // 17: the dash and 16 digits. Upper-case hex digits do not match.
  const size_t dash = name.find('-', kStart.size());
  const size_t stop = name.size() - kEnd.size();
  return dash != std::string::npos && stop == dash + 17 &&
         AllOf(name, kStart.size(), dash, [](char c) { return c >= '0' && c <= '9'; }) &&
         AllOf(name, dash + 1, stop, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The lock's name in ".kvarn-takeover-<lock>.tmp", or "" for another name.
std::string ClaimedLock(const std::string& name) {
  // A name with nothing between start and ending names no lock and gives "" too, which the caller
  // takes as no claim.
  static const std::string kStart = ".kvarn-takeover-", kEnd = ".tmp";
  if (!StartsWith(name, kStart) || !EndsWith(name, kEnd) ||
      name.size() <= kStart.size() + kEnd.size()) {
    return "";
  }
  return name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size());
}

// The facts are those of the name itself, so a symbolic link gets a plain rm, which removes the
// link and not what it leads to.
std::string RemoveCommand(const std::string& path, const FileFacts& facts) {
  return (facts.Kind == 'd' ? "rm -r " : "rm ") + ShellQuoted(path);
}

}  // namespace

void ReportLeftovers(Report& report) {
  for (const auto& name : DirectoryNames(ProgramDir)) {
    const std::string lock = ClaimedLock(name);
    const bool temporary = lock.empty() && IsRewriteTemporary(name);
    if (lock.empty() && !temporary) continue;
    const std::string path = ProgramDir + name;
    const FileFacts facts = FactsOf(path, false);
    if (!facts.Exists) continue;  // gone since the listing: its run ended
    // A time stamp ahead of the clock shows as 0 s. The rounded age is for the text only: 60.3 s
    // prints as 60 but counts as stale below, while exactly 60 does not.
    const long age = RoundHalfAway(std::max(0.0, facts.AgeSeconds));
    const std::string what = temporary ? "temporary file " + path : "take-over claim " + path;
    // Kind is tested before age, so a directory or link under such a name is a problem however
    // young it is.
    if (facts.Kind != 'f') {
      report.Problem(what + " is " + (facts.Kind == 'd' ? "a directory" : "not a regular file") +
                     (temporary ? ": left in a rewrite's place; "
                                : ": no stale lock " + lock + " can be taken over while it is " +
                                      "there, and every visit that finds one waits about 36 s " +
                                      "and then ends; ") +
                     "remove it: " + RemoveCommand(path, facts));
    } else if (facts.AgeSeconds > kStaleLockSeconds) {
      report.Problem(what + " is " + std::to_string(age) + " s old: " +
                     (temporary ? "left by a run that was killed while it rewrote a file (it " +
                                      std::string("holds a copy nothing reads)")
                                : "left by a run killed while it took over the lock " + lock +
                                      " (every visit that finds that lock stale waits a round " +
                                      "of 36 s more for it)") +
                     ". Remove it while no node is in use: " + RemoveCommand(path, facts));
    } else {
      report.Note(what + " (" + std::to_string(age) + " s old): a node is " +
                  (temporary ? "rewriting a file" : "taking over the lock " + lock) + " now");
    }
  }
}

}  // namespace kvarn
