// A private directory for the fuzz targets that read real files, made once per process
// and removed at its exit; ProgramDir points at it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "hostfiles/programdir.h"

namespace kvarn::fuzzing {

inline const std::string& FuzzDir() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvarn-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    static std::string removed = pattern;
    std::atexit([] { std::filesystem::remove_all(removed); });
    return pattern + "/";
  }();
  ProgramDir = dir;
  return dir;
}

}  // namespace kvarn::fuzzing
