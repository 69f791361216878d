// `duskhost new` and `duskhost play` on a terminal: the demo world has the module installed,
// a local visit runs from the "Other Places" menu, and the host reads the player's mail and
// the news afterwards.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

TEST(DuskhostPlay, ALocalVisitFromOtherPlacesThenTheMailAndTheNews) {
  HostDir host;
  std::string world = host.Path("world");
  std::string make = std::string(DUSKHOST_BINARY) + " new " + world + " --kvarn " + KVARN_BINARY +
                     " </dev/null >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // A second world in the same place is refused, and the first stays as it is.
  const std::string news = host.Read("world/LOGNOW.TXT") + "  a sysop's own line\r\n";
  host.Write("world/LOGNOW.TXT", news);
  EXPECT_NE(std::system((make + " 2>/dev/null").c_str()), 0);
  EXPECT_EQ(host.Read("world/LOGNOW.TXT"), news);
  EXPECT_EQ(host.Read("world/3RDPARTY.DAT"),
            ";Duskmoor 3rd party data file\r\n" + world +
                "/kvarn *\r\n`0L`2et's `0W`2ander `0T`2he `0F`2orest\r\n");

  // Mara the Bold (record 2) has a letter waiting, with colour codes in it.
  PtyProgram run(DUSKHOST_BINARY, {"play", world, "--player", "2"});
  ASSERT_TRUE(run.WaitForText("Where to?")) << run.Screen().Text();
  auto [row, column] = run.Screen().Find("Let's Wander The Forest");
  ASSERT_NE(row, 0) << run.Screen().Text();
  EXPECT_EQ(run.Screen().At(row, column).Foreground, 10);     // `0
  EXPECT_EQ(run.Screen().At(row, column + 1).Foreground, 2);  // `2
  run.Type("1\r");
  ASSERT_TRUE(run.WaitForText("Which way, Mara the Bold?")) << run.Screen().Text();
  EXPECT_EQ(run.Screen().Row(25).find("Mara Quillon (Mara the Bold) on port 0 at 0"), 1u);
  run.Type("t");
  ASSERT_EQ(run.WaitForExit(10.0), 0) << run.Screen().Text();

  const std::string& shown = run.Raw();
  EXPECT_NE(shown.find("You have mail:"), std::string::npos);
  EXPECT_NE(shown.find("Meet me at the bar tonight"), std::string::npos);
  EXPECT_NE(shown.find("The day's news:"), std::string::npos);
  EXPECT_NE(shown.find("Mara \x1b[0;32mthe Bold\x1b[0;32m: 2300 gold"), std::string::npos);
  EXPECT_FALSE(host.Exists("world/MAIL1.DAT"));
  EXPECT_TRUE(host.Exists("world/MAIL4.DAT"));  // another player's mail waits on
  // The node file of a local game: player index 1, speed 0.
  std::string node = host.Read("world/INFO.0");
  EXPECT_EQ(node.substr(0, 3), "1\r\n");
  EXPECT_NE(node.find("\r\n0\r\nLOCAL\r\n"), std::string::npos) << node;
}

}  // namespace
}  // namespace kvarn::harness
