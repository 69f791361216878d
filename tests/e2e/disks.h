// What the tests of the real program on other disks share: a small host world for Rowan's
// local visit, and files read and written whole.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness/harness.h"

namespace kvarn::harness::disks {

namespace fs = std::filesystem;

inline constexpr double kStep = 10.0;  // the longest stretch of pauses between two questions is ~6 s

inline const std::string kComment = ";Duskmoor 3rd party data file\r\n";
inline const std::string kMenu = "`0L`2et's `0W`2ander `0T`2he `0F`2orest\r\n";

// Six players; player 3 is Rowan.
inline std::string Players() {
  std::string all;
  for (int i = 0; i < 6; i++)
    all += i == 3 ? PlayerRecordBytes("Rowan", 2)
                  : PlayerRecordBytes("`%Player" + std::to_string(i), 1);
  return all;
}

inline const std::string kLocalNode =
    "3\r\n3\r\nx\r\nx\r\n30\r\n`0Rowan\r\nAda\r\nQuill\r\n0\r\n0\r\n0\r\nINTERNAL\r\nx\r\nx\r\n";

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command quietly; true when it succeeded.
inline bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The daily-play record of eight players, none of whom has played today.
inline std::string NobodyPlayedToday() {
  std::string records;
  for (int i = 0; i < 8; i++) records += Le32(34700);
  return records;
}

// A host world ready for Rowan's local visit: the program copied in (exFAT holds no
// symbolic links), the players, the node file and the daily-play record.
inline void PutVisitWorld(const std::string& dir) {
  fs::copy_file(KVARN_BINARY, dir + "/kvarn");
  WriteFile(dir + "/PLAYER.DAT", Players());
  WriteFile(dir + "/INFO.0", kLocalNode);
  WriteFile(dir + "/KVARN.DTE", NobodyPlayedToday());
}

// The names the directory holds, as it spells them.
inline std::string Listing(const std::string& dir) {
  std::string names;
  for (const auto& e : fs::directory_iterator(dir)) names += e.path().filename().string() + " ";
  return names;
}
inline bool HasName(const std::string& dir, const std::string& name) {
  return (" " + Listing(dir)).find(" " + name + " ") != std::string::npos;
}

// Plays the paying way home: help the courier, deliver, head home.
inline void PlayHome(PtyProgram& run) {
  const TerminalScreen& screen = run.Screen();
  auto answer = [&](const std::string& text, const std::string& key) {
    ASSERT_TRUE(run.WaitForText(text, kStep)) << text << "\n" << screen.Text();
    run.Type(key);
  };
  answer("Which way, Rowan?", "h");
  answer("Your wish Rowan?", "s");
  answer("<MORE>", " ");
  ASSERT_TRUE(run.WaitForText("messages to deliver...", kStep)) << screen.Text();
  answer("<MORE>", " ");
  answer("Your wish Rowan?", "h");
  ASSERT_TRUE(run.WaitForText("And what happens to horse thieves in this realm?", kStep))
      << screen.Text();
  answer("<MORE>", " ");
}

}  // namespace kvarn::harness::disks
