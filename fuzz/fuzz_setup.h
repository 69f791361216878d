// Shared set-up of the fuzz targets: the fake platform and every global record at its
// start values, run once per input.
#pragma once

#include "door/state.h"
#include "fake/fake_platform.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/player.h"
#include "platform/platform.h"

namespace kvarn::fuzzing {

inline testing::FakePlatform& FreshPlatform() {
  static testing::FakePlatform* fake = nullptr;
  delete fake;
  fake = new testing::FakePlatform();
  SetPlatform(fake);
  ResetDoorState();
  ResetNodeInfo();
  PlayerValues = {};
  PlayerBuffer = {};
  return *fake;
}

}  // namespace kvarn::fuzzing
