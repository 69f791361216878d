// The sysop's terminal after a visit: the real program is run from a shell on a pseudo-
// terminal, and what the shell prints next must start on a line of its own, in the
// terminal's plain colours, with no status line left under it, however the visit ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

constexpr double kStep = 15.0;  // the story's pauses before the first question, and the farewell

enum class Ending { Answer, TimeLimit, HangUp, Failure };

struct EndingCase {
  const char* Name;
  Ending How;
};

void PrintTo(const EndingCase& ending, std::ostream* out) { *out << ending.Name; }

class LocalScreenEndings : public ::testing::TestWithParam<EndingCase> {};

TEST_P(LocalScreenEndings, TheShellsNextLinesStartCleanBelowTheVisit) {
  HostDir host;
  host.Link("kvarn", KVARN_BINARY);
  std::string players;
  for (int i = 0; i < 6; i++)
    players += PlayerRecordBytes(i == 3 ? "Rowan" : "Player" + std::to_string(i), 2);
  const Ending how = GetParam().How;
  // No player file: the run fails right after the status line is drawn, before any wait.
  if (how != Ending::Failure) host.Write("PLAYER.DAT", players);
  host.Write("KVARN.DTE", std::string(6 * 4, '\0'));
  CallerLine line;
  // Minutes left 0: the time limit has run out at the first question.
  const std::string minutes = how == Ending::TimeLimit ? "0" : "30";
  const std::string port = how == Ending::HangUp ? "1" : "0";
  const std::string speed = how == Ending::HangUp ? "38400" : "0";
  host.Write("KVARN.INI", "COM1 = " + line.SlavePath() + "\n");
  host.Write("INFO.1", "3\r\n3\r\nx\r\nx\r\n" + minutes + "\r\n`0Rowan\r\nAda\r\nQuill\r\n" + port +
                           "\r\n0\r\n" + speed + "\r\nINTERNAL\r\nx\r\nx\r\n");

  // The shell prints a prompt after the module and then a few lines of output.
  PtyProgram shell(
      "/bin/sh", {"-c", "./kvarn 1; printf 'after$ '; sleep 0.2; printf 'one\\ntwo\\n'; sleep 30"},
      {.dir = host.Path()});
  const TerminalScreen& screen = shell.Screen();
  if (how != Ending::Failure) {
    ASSERT_TRUE(shell.WaitForText("Which way, Rowan?", kStep)) << screen.Text();
    ASSERT_TRUE(screen.Contains("KESTROVAN 1.0")) << "no status line\n" << screen.Text();
  }
  if (how == Ending::Answer) shell.Type("t");
  if (how == Ending::HangUp) {
    ASSERT_TRUE(line.WaitFor("Which way, Rowan?", kStep));
    line.HangUp();
  }
  ASSERT_TRUE(shell.WaitForText("two", kStep)) << screen.Text();

  const auto [row, column] = screen.Find("after$ one");
  ASSERT_NE(row, 0) << "the prompt and the next output are not on one clean line\n"
                    << screen.Text();
  EXPECT_EQ(column, 1) << screen.Text();
  EXPECT_EQ(screen.Row(row), "after$ one") << screen.Text();
  EXPECT_EQ(screen.Row(row + 1), "two") << screen.Text();
  EXPECT_FALSE(screen.Contains("KESTROVAN 1.0")) << "the status line is left\n" << screen.Text();
  for (int r = row; r <= row + 1; r++) {
    for (int c = 1; c <= 80; c++) {
      // A blank cell's foreground is not seen; its background and reverse video are.
      const Cell cell = screen.At(r, c);
      const bool blank = cell.Code == 0 || cell.Code == ' ';
      ASSERT_TRUE((blank || (cell.Foreground == 7 && !cell.Bold && !cell.Blink)) &&
                  cell.Background == 0 && !cell.Reverse)
          << "row " << r << " column " << c << ": " << cell.Foreground << " on " << cell.Background
          << "\n"
          << screen.Text();
    }
  }
  if (how == Ending::HangUp) {
    EXPECT_TRUE(screen.Contains("(**CARRIER DROPPED**)"));
  }
  if (how == Ending::TimeLimit) {
    EXPECT_TRUE(screen.Contains("Time Has EXPIRED"));
  }
  if (how == Ending::Failure) {
    EXPECT_NE(shell.Raw().find("KESTROVAN 1.0"), std::string::npos) << "no status line drawn";
    EXPECT_NE(host.Read("DEBUG.MUL").find("PLAYER.DAT"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, LocalScreenEndings,
                         ::testing::Values(EndingCase{"ByAnswer", Ending::Answer},
                                           EndingCase{"ByTimeLimit", Ending::TimeLimit},
                                           EndingCase{"ByHangUp", Ending::HangUp},
                                           EndingCase{"ByFailure", Ending::Failure}),
                         [](const auto& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace kvarn::harness
