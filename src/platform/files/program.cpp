// The path the program was started by, and how it was found.
#include <string>

#include "platform/fileinfo.h"
#include "platform/files.h"
#include "platform/files/common.h"
#include "platform/platform.h"

namespace kvarn {

using namespace files;

StartedProgram FindStartedProgram(const std::string& argv0) {
  if (argv0.find('/') != std::string::npos) {
    if (argv0[0] == '/') return {argv0, "started as " + argv0};
    // Made absolute from the directory as the sysop spells it, so the module's entry keeps
    // an alias directory's name.
    std::string rest = argv0;
    while (rest.compare(0, 2, "./") == 0) rest.erase(0, rest.find_first_not_of('/', 2));
    const std::string cwd = LogicalCurrentDirectory();
    return {cwd + (cwd.back() == '/' ? "" : "/") + rest,
            "started as " + argv0 + ", in the current directory " + cwd};
  }
  const std::string image = ProgramImagePath();
  if (image.empty()) Fail("cannot find the program's path", "/proc/self/exe");
  // A bare name was found through PATH. As DOS runs the current directory's copy first, a
  // file of that name here (in any case) that is this same program, or a link to it, makes
  // the current directory the host directory.
  if (!argv0.empty()) {
    const std::string cwd = LogicalCurrentDirectory();
    const std::string here = ResolvePath(cwd + (cwd.back() == '/' ? "" : "/") + argv0);
    if (SameFileFollowed(here, image)) {
      return {here, "started as " + argv0 + " through PATH; the current directory holds " +
                        here.substr(here.rfind('/') + 1) + ", this same program"};
    }
  }
  return {image,
          "started as " + argv0 + " through PATH; the current directory holds no " +
              "file of that name that is this program, so the program's own directory",
          true};
}

std::string StartedProgramPath(const std::string& argv0) { return FindStartedProgram(argv0).Path; }

}  // namespace kvarn
