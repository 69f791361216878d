// The case-blind lookup: a host file is the directory entry whose name matches ignoring
// ASCII case, the exact spelling first.
//
// Its cost does not grow with the directory. An entry whose letters are all of one case is
// found by looking its upper- and lower-case spelling up directly; only an entry of mixed
// case ("LogNow.TXT", "Kvarn.Dtx") needs the listing, and the listing keeps only those.
// The directory is read whole once, at the first lookup of a name that is absent in all
// three spellings (a lock that is free), and then kept true: by the kernel's change events
// on a local file system, otherwise by reading it again whenever its modification time
// has changed, or was too recent to be trusted (FAT keeps it to 2 seconds; a change in
// the same interval as the reading leaves it unchanged).
#include "platform/files/lookup.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/files/common.h"

namespace kvarn {

namespace {

// A listing is trusted again only when the directory's times had been seen unchanged for
// longer than this before it was read: a later change then happens this much later on the
// file system's own clock, and gets another time on any file system (FAT keeps it to 2
// seconds). The file system's clock may be set differently from this machine's (an exFAT
// disk keeps local time, a server its own): only the time that passed is compared.
constexpr int64_t kCoarsestTimeNs = 2'000'000'000;
// Directories with a listing kept at once (the host directory, the working directory).
constexpr size_t kListingsKept = 8;

uint64_t directoryReads = 0;
bool followChanges = true;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string Folded(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = AsciiUpper(c);
  return folded;
}

std::string LowerCase(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = Lower(c);
  return lower;
}

// A name with letters of both cases: the only kind the direct looks cannot find.
bool MixedCase(std::string_view name) {
  bool upper = false, lower = false;
  for (char c : name) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
  }
  return upper && lower;
}

int Letters(std::string_view name) {
  int letters = 0;
  for (char c : name) letters += (AsciiUpper(c) >= 'A' && AsciiUpper(c) <= 'Z') ? 1 : 0;
  return letters;
}

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The mixed-case entries of one directory, by their upper-case spelling.
struct Listing {
  std::string Dir;
  bool Read = false;
  int Watch = -1;  // the inotify watch, -1 when changes are not followed
  // Without a watch: the directory as it was when read, and whether that may be trusted.
  bool Settled = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  int64_t ModifiedNs = 0, ChangedNs = 0;
  int64_t KeySeenNs = 0;  // when these times were first seen (this machine's monotonic clock)
  std::unordered_multimap<std::string, std::string> Mixed;
};

std::vector<Listing> listings;
int notifyFd = -1;
bool notifyTried = false;

// File systems whose every change the kernel reports here: local disks and memory. A
// network or FUSE file system may be changed by another machine, unseen.
bool ReportsEveryChange(const std::string& dir) { return files::OnLocalDisk(dir); }

void Forget(Listing& listing) {
  if (listing.Watch >= 0 && notifyFd >= 0) ::inotify_rm_watch(notifyFd, listing.Watch);
  listing.Watch = -1;
  listing.Read = false;
  listing.Mixed.clear();
}

void Remove(Listing& listing, const std::string& name) {
  auto [first, last] = listing.Mixed.equal_range(Folded(name));
  for (auto it = first; it != last; ++it) {
    if (it->second == name) {
      listing.Mixed.erase(it);
      return;
    }
  }
}

void Add(Listing& listing, const std::string& name) {
  if (!MixedCase(name)) return;
  Remove(listing, name);  // a name is held once, however often it was reported
  listing.Mixed.emplace(Folded(name), name);
}

// Applies the changes the kernel has reported since the last look.
void TakeChanges() {
  if (notifyFd < 0) return;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(notifyFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Changes were lost: every listing is read again when next needed.
        for (Listing& l : listings) l.Read = false;
        continue;
      }
      for (Listing& l : listings) {
        if (l.Watch != event->wd) continue;
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          // The directory itself went: nothing it held is known any more.
          if (event->mask & IN_IGNORED) l.Watch = -1;
          l.Read = false;
          l.Mixed.clear();
        } else if (event->len > 0) {
          const std::string name(event->name);
          if (event->mask & (IN_CREATE | IN_MOVED_TO)) Add(l, name);
          if (event->mask & (IN_DELETE | IN_MOVED_FROM)) Remove(l, name);
        }
      }
    }
  }
}

// The change events' one instance, taken once: a user's instances are few (shared by every
// program the user runs), and without one the modification times serve.
void TakeNotifyInstance() {
  if (notifyTried) return;
  notifyTried = true;
  notifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

// Starts following the directory's changes, before it is read, so none falls between.
void Follow(Listing& listing) {
  if (!followChanges || listing.Watch >= 0 || !ReportsEveryChange(listing.Dir)) return;
  TakeNotifyInstance();
  if (notifyFd < 0) return;  // no instance left (the user's limit): the fallback serves
  listing.Watch = ::inotify_add_watch(notifyFd, listing.Dir.c_str(),
                                      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
}

int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds(now);
}

bool SameDirectory(const Listing& listing, const struct stat& info) {
  return info.st_dev == listing.Device && info.st_ino == listing.Inode &&
         Nanoseconds(info.st_mtim) == listing.ModifiedNs &&
         Nanoseconds(info.st_ctim) == listing.ChangedNs;
}

void ReadListing(Listing& listing, bool follow = true) {
  // The times the last reading found, and since when they had been seen.
  const bool seenBefore = listing.KeySeenNs != 0;
  Listing before;
  before.Device = listing.Device;
  before.Inode = listing.Inode;
  before.ModifiedNs = listing.ModifiedNs;
  before.ChangedNs = listing.ChangedNs;
  before.KeySeenNs = listing.KeySeenNs;
  Forget(listing);
  if (follow) Follow(listing);
  const int64_t now = MonotonicNs();
  struct stat info;
  if (::stat(listing.Dir.c_str(), &info) != 0) return;
  DIR* dir = ::opendir(listing.Dir.c_str());
  if (dir == nullptr) return;
  directoryReads++;
  while (dirent* entry = ::readdir(dir)) Add(listing, entry->d_name);
  ::closedir(dir);
  listing.Read = true;
  listing.Device = info.st_dev;
  listing.Inode = info.st_ino;
  listing.ModifiedNs = Nanoseconds(info.st_mtim);
  listing.ChangedNs = Nanoseconds(info.st_ctim);
  // Times unchanged since the last reading were first seen then; others are first seen now.
  listing.KeySeenNs = seenBefore && SameDirectory(before, info) ? before.KeySeenNs : now;
  listing.Settled = now - listing.KeySeenNs > kCoarsestTimeNs;
}

// Whether a listing read before still tells the directory as it is now.
bool StillTrue(Listing& listing) {
  if (!listing.Read) return false;
  if (listing.Watch >= 0) return true;
  if (!listing.Settled) return false;
  struct stat info;
  return ::stat(listing.Dir.c_str(), &info) == 0 && SameDirectory(listing, info);
}

Listing& ListingOf(const std::string& dir) {
  TakeChanges();
  for (Listing& l : listings) {
    if (l.Dir == dir) return l;
  }
  if (listings.size() >= kListingsKept) {
    Forget(listings.front());
    listings.erase(listings.begin());
  }
  listings.push_back(Listing{});
  listings.back().Dir = dir;
  return listings.back();
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::string ResolvePath(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return path;
  if (Exists(path)) return path;  // the exact spelling exists
  const std::string upper = Folded(name);
  if (upper != name && Exists(prefix + upper)) return prefix + upper;
  const std::string lower = LowerCase(name);
  if (lower != name && lower != upper && Exists(prefix + lower)) return prefix + lower;
  // With fewer than two letters every spelling has been looked at.
  if (Letters(name) < 2) return path;
  if (dir[0] != '/') {
    // A relative directory may be another one after a change of the working directory:
    // read every time, kept for nothing (only the error log is named so).
    Listing once;
    once.Dir = dir;
    ReadListing(once, false);
    auto found = once.Mixed.find(upper);
    return found == once.Mixed.end() ? path : prefix + found->second;
  }
  Listing& listing = ListingOf(dir);
  if (!StillTrue(listing)) ReadListing(listing);
  auto found = listing.Mixed.find(upper);
  if (found == listing.Mixed.end()) return path;
  return prefix + found->second;
}

namespace lookup {

uint64_t DirectoryReads() { return directoryReads; }

void FollowChanges(bool on) {
  followChanges = on;
  ForgetListings();
  if (on && notifyFd < 0) {
    notifyTried = false;  // asked again: one may have been freed since
    TakeNotifyInstance();
  }
}

void ForgetListings() {
  for (Listing& l : listings) Forget(l);
  listings.clear();
  TakeChanges();  // the removed watches' last events
}

}  // namespace lookup

}  // namespace kvarn
