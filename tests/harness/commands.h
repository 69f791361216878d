// A command line run by the shell with no input, what it printed kept apart from what it
// looks at.
//
// Example:
//   kvarn::harness::Captured run = kvarn::harness::RunCaptured("'" + kvarn + "' --chek");
//   EXPECT_EQ(run.Status, 2);
//   EXPECT_NE(run.Err.find("usage"), std::string::npos);
#pragma once

#include <string>

namespace kvarn::harness {

struct Captured {
  int Status = -1;  // the exit status; -1 when it ended by a signal
  std::string Out, Err;
};

// Runs commandLine with standard input /dev/null and its standard output and error in files
// beside the test (not in the directories the command may look at). Files it writes are
// held to 16 MiB: a program that writes without end fails instead of filling the disk.
Captured RunCaptured(const std::string& commandLine);

// text in single quotes for the shell (text holds no single quote: test paths do not).
std::string Quoted(const std::string& text);

}  // namespace kvarn::harness
