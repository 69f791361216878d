// The fixture of the story tests: a player in a host directory with PLAYER.DAT, a local
// visit with an hour on the clock, scripted random draws and keys, and readers for what the
// visit leaves behind (screens, mail items, the daily-play record).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "door/input.h"
#include "door/state.h"
#include "fake/fixture.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/player.h"
#include "platform/random.h"
#include "platform/settings.h"
#include "story/story.h"
#include "story_screen.h"
#include "visit/visit.h"

namespace kvarn::testing {

constexpr int32_t kToday = 46378;  // 22 December 2026, the fake platform's date
constexpr int kPlayer = 3;         // the visiting player's index

// The fraction that makes a draw of 1 to n give k.
inline double Pick(int k, int n) { return (k - 0.5) / n; }

inline std::string Le32(int32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; i++)
    bytes[i] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xff);
  return bytes;
}

// One 236-byte PLAYER.DAT record.
inline std::string PlayerRecordBytes(const std::string& name, int16_t level = 1, uint8_t sex = 0,
                                     int16_t horse = 0, int nameLength = -1) {
  std::string record(kPlayerRecordSize, '\0');
  record[0] = static_cast<char>(nameLength < 0 ? name.size() : nameLength);
  record.replace(1, std::min<size_t>(name.size(), 20), name.substr(0, 20));
  record[127] = static_cast<char>(level & 0xff);
  record[128] = static_cast<char>((level >> 8) & 0xff);
  record[162] = static_cast<char>(sex);
  record[180] = static_cast<char>(horse & 0xff);
  record[181] = static_cast<char>((horse >> 8) & 0xff);
  return record;
}

inline std::string PayItem(int gold) {
  return "You seem to have a nice days pay....\r\n`G" + std::to_string(gold) + "\r\n";
}
inline std::string ExperienceItem(int experience) {
  return "You seem to have a little more experience....\r\n`E" + std::to_string(experience) +
         "\r\n";
}
inline std::string CharmItem(int charm) {
  return "You seem to have a little more charm....\r\n`}" + std::to_string(charm) + "\r\n";
}

class StoryTest : public FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    SetTimeLimit(3600);
    DoorState.AnsiMode = 1;
    NodeInfo.PlayerIndex = kPlayer;
    NodeInfo.PlayerNameCoded = "`0Rowan";
    NodeInfo.PlayerName = "Rowan";
    NodeInfo.FirstName = "Ada";
    NodeInfo.LastName = "Quill";
    NodeInfo.PortText = "0";
    Settings.BBSName = "Hollow Oak BBS";
    SetPlayer(1, 0, 0);
  }
  void TearDown() override {
    SetRandomSource({});
    FakePlatformTest::TearDown();
  }

  // PLAYER.DAT with slots 0-11 named Player0..Player11, the visitor's record as given.
  void SetPlayer(int16_t level, uint8_t sex, int16_t horse) {
    std::string all;
    for (int i = 0; i < 12; i++) {
      all += i == kPlayer ? PlayerRecordBytes("Rowan", level, sex, horse)
                          : PlayerRecordBytes("Player" + std::to_string(i));
    }
    WriteHostFile("PLAYER.DAT", all);
  }
  void SetRecord(int index, const std::string& record) {
    std::string all = ReadHostFile("PLAYER.DAT");
    if (all.size() < static_cast<size_t>(index + 1) * kPlayerRecordSize) {
      all.resize(static_cast<size_t>(index + 1) * kPlayerRecordSize, '\0');
    }
    all.replace(static_cast<size_t>(index) * kPlayerRecordSize, kPlayerRecordSize, record);
    WriteHostFile("PLAYER.DAT", all);
  }
  void Remove(const std::string& name) const { std::filesystem::remove(Path(name)); }
  void Mail(int slot, const std::string& bytes = "Waiting mail\r\n") {
    WriteHostFile("MAIL" + std::to_string(slot) + ".DAT", bytes);
  }

  // The random fractions in order; a draw beyond them fails the test.
  void Script(std::vector<double> fractions) {
    auto queue = std::make_shared<std::deque<double>>(fractions.begin(), fractions.end());
    SetRandomSource([queue] {
      // Thrown through the story, so a draw loop cannot spin on a missing fraction.
      if (queue->empty()) throw std::logic_error("a random draw more than scripted");
      double r = queue->front();
      queue->pop_front();
      return r;
    });
  }
  // Each character one key from the local keyboard.
  void Keys(const std::string& keys) {
    for (char c : keys) fake.TypeLocal(std::string(1, c));
  }

  void Visit() { EXPECT_ENDS(RunVisit()); }
  // Another visit in the same test, as on another day: the program's story state and the
  // daily-play file start afresh, the screen output is forgotten.
  void NextVisit() {
    ResetStoryState();
    Remove("KVARN.DTE");
    fake.console.clear();
    fake.consoleTimes.clear();
  }

  std::vector<TextScreen> LocalScreens() const { return Screens(fake.console); }
  std::string DailyRecord(int index = kPlayer) const {
    std::string all = ReadHostFile("KVARN.DTE");
    if (all.size() < static_cast<size_t>(index + 1) * 4) return "(short file)";
    return all.substr(static_cast<size_t>(index) * 4, 4);
  }
  std::string OwnMail() const { return ReadHostFile("MAIL" + std::to_string(kPlayer) + ".DAT"); }
};

}  // namespace kvarn::testing
