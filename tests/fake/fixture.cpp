/*
 * Gives each test its own temporary host directory and start values, then undoes both. SetUp
 * installs the fake before it resets the program's records, and TearDown closes the serial line
 * while that fake is still installed. The file helpers work in binary, so bytes are kept exactly.
 */
#include "fake/fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "door/open.h"
#include "door/serial/serial.h"
#include "door/state.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/player.h"
#include "hostfiles/programdir.h"
#include "platform/random.h"
#include "platform/settings.h"
#include "story/story.h"

namespace kvarn::testing {

void FakePlatformTest::SetUp() {
  char pattern[] = "/tmp/kvarn-unit-XXXXXX";
  char* made = mkdtemp(pattern);
  // A failed assertion returns from SetUp here, before any global is touched.
  ASSERT_NE(made, nullptr);
  dir = made;
  SetPlatform(&fake);
  ResetDoorState();
  ResetNodeInfo();
  ResetStoryState();
  PlayerValues = {};
  PlayerBuffer = {};
  Settings = {};
  SetRandomSource({});
  ProgramDir = dir + "/";
  ProgramFile = "kvarn";
}

void FakePlatformTest::TearDown() {
  // The serial driver is process-wide: a line left open would outlive this test's fake.
  SerialClose();
  SetPlatform(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void FakePlatformTest::WriteHostFile(const std::string& name, const std::string& bytes) const {
  std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string FakePlatformTest::ReadHostFile(const std::string& name) const {
  std::ifstream in(Path(name), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void FakePlatformTest::OpenRemoteLine() {
  DoorState.PortSpeed = 2400;
  DoorState.ComPort = 1;
  DoorOpen();
}

bool FakePlatformTest::HostFileExists(const std::string& name) const {
  return std::filesystem::exists(Path(name));
}

size_t FakePlatformTest::OpenDescriptors() {
  size_t n = 0;
  // The count includes the descriptor the iterator itself opens on the directory, so compare two
  // counts with each other rather than with a fixed number.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

}  // namespace kvarn::testing
