/*
 * Runs a shell command with its output sent to files in a temporary directory, then reads them
 * back before that directory is removed on return.
 */
#include "harness/commands.h"

#include <sys/wait.h>

#include <cstdlib>

#include "harness/harness.h"

namespace kvarn::harness {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

Captured RunCaptured(const std::string& commandLine) {
  HostDir capture;
  const std::string out = capture.Path("out"), err = capture.Path("err");
  const int status = std::system(
      ("ulimit -f 32768; " + commandLine + " >" + Quoted(out) + " 2>" + Quoted(err) + " </dev/null")
          .c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, capture.Read("out"), capture.Read("err")};
}

}  // namespace kvarn::harness
