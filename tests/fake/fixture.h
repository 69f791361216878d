// The fixture of the unit tests: a fake platform installed, every global record of the
// program back at its start values, and a fresh temporary host directory as ProgramDir.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake/fake_platform.h"
#include "platform/platform.h"

namespace kvarn::testing {

class FakePlatformTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Full path of a file in the host directory.
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  void WriteHostFile(const std::string& name, const std::string& bytes) const;
  std::string ReadHostFile(const std::string& name) const;
  bool HostFileExists(const std::string& name) const;
  // Opens a remote visit's line: port 1 at 2400 bits per second.
  void OpenRemoteLine();
  // How many descriptors the test's process has open.
  static size_t OpenDescriptors();

  FakePlatform fake;
  std::string dir;  // the temporary host directory, without a trailing "/"
};

// Runs f, which must end the program (DoorShutdown throws ProgramEnd).
#define EXPECT_ENDS(statement) EXPECT_THROW(statement, ::kvarn::ProgramEnd)

}  // namespace kvarn::testing
