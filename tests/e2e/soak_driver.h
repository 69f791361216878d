// The soak: a board of `duskhost serve` with the real module behind it, and scripted telnet
// callers on loopback, each making its visits one after the other on its own node, every
// visit with a player of its own, some of them hanging up at a random moment. Afterwards
// the host files are checked: whole news entries, whole mail items, the daily-play record
// of exactly the players whose visits finished, no lock file, no module process left.
#pragma once

#include <string>
#include <vector>

namespace kvarn::soak {

struct SoakOptions {
  int Nodes = 4;
  int VisitsPerNode = 1;
  double HangUpShare = 0.2;  // of the visits, hung up at a random moment
  unsigned Seed = 1;
  // Instead of random moments: visit v hangs up at step v of its way (the host's questions,
  // the module's start, each story question in turn), the last one during the farewell.
  bool HangUpAtEachStep = false;
  std::string Kvarn;     // the module's binary
  std::string Duskhost;  // the host's binary
};

struct SoakResult {
  int Visits = 0;
  int Finished = 0;     // visits that came back to the host's menu
  int HungUp = 0;       // visits whose caller hung up before the end
  int HungUpLate = 0;   // of those, hung up during the farewell: the record may go either way
  int NewsEntries = 0;  // whole entries found in LOGNOW.TXT
  int MailItems = 0;    // whole items found in the mail files
  double Seconds = 0;   // wall time of the callers
  std::vector<std::string> Faults;  // every broken expectation, one line each
};

SoakResult RunSoak(const SoakOptions& options);

}  // namespace kvarn::soak
