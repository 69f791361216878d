// How the story's screens reach each side: everything shown between two waits goes out in
// one write per side, so a screen costs one write per pause, not one per text part.
#include <gtest/gtest.h>

#include <numeric>

#include "story_fixture.h"

namespace kvarn::testing {
namespace {

TEST_F(StoryTest, TheTitleScreenTakesOneWritePerPauseAndTheAnswerOne) {
  SetPlayer(2, 0, 0);
  DoorState.PortSpeed = 2400;
  DoorState.ComPort = 1;
  NodeInfo.PortText = "1";
  NodeInfo.ConnectSpeed = 2400;
  // Long after the title's pauses, the visit waits at its question: count, then answer.
  size_t consoleWrites = 0, lineWrites = 0;
  std::string lineAtQuestion;
  fake.After(60, [&] {
    consoleWrites = fake.consoleTimes.size();
    lineWrites = fake.line->sendCalls.size();
    lineAtQuestion = fake.line->sent;
    fake.TypeRemote("T");
  });
  Visit();
  EXPECT_TRUE(lineAtQuestion.ends_with("Which way, Rowan? ")) << lineAtQuestion;
  // The status line before the title (1), the four pauses and the question (5).
  EXPECT_LE(consoleWrites, 6u);
  EXPECT_LE(lineWrites, 5u);
  // The answer up to the farewell's pause, then the last screen at the end.
  EXPECT_EQ(fake.line->sendCalls.size() - lineWrites, 2u);
  EXPECT_EQ(fake.line->sent.size(),
            std::accumulate(fake.line->sendCalls.begin(), fake.line->sendCalls.end(), size_t{0}));
}

}  // namespace
}  // namespace kvarn::testing
