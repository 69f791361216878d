// The node file in the real program: one past its 64 KiB bound is not read, by a visit or by
// --check, and each names it; one at the bound is read as usual.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "harness/commands.h"
#include "harness/harness.h"

namespace kvarn::harness {
namespace {

// Node 1 of a BBS: player 3, Rowan, a telnet caller at 38400.
const std::string kItems =
    "3\r\n3\r\nx\r\nx\r\n30\r\n`0Rowan\r\nAda\r\nQuill\r\n1\r\n0\r\n38400\r\nTELNET\r\nx\r\nx\r\n";

TEST(NodeFile, OnePastItsBoundIsNamedAndNeverLoaded) {
  struct {
    const char* Name;
    off_t Size;  // the fourteen items, then zeros up to this size
    bool Refused;
  } cases[] = {
      {"at the bound", 65536, false},
      {"a byte past it", 65537, true},
      {"1.5 GB of zeros", 1'500'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    HostDir host;
    host.Link("kvarn", KVARN_BINARY);
    host.Write("PLAYER.DAT", PlayerRecordBytes("Rowan", 2));
    host.Write("INFO.1", kItems);
    ASSERT_EQ(::truncate(host.Path("INFO.1").c_str(), c.Size), 0);  // sparse: no disk used
    const std::string refusal = host.Path("INFO.1") + " is " + std::to_string(c.Size) +
                                " bytes, far more than such a file holds (at most 65536): not read";
    // Under a 1 GB address-space limit a file read whole ends in an allocation failure.
    // AddressSanitizer reserves far more address space than that for its shadow memory, so
    // its builds run without the limit: the refusal's text still shows the file unread.
#if defined(__SANITIZE_ADDRESS__)
    const std::string limit = "cd " + Quoted(host.Path()) + " && ";
#else
    const std::string limit = "ulimit -v 1000000; cd " + Quoted(host.Path()) + " && ";
#endif
    const Captured check = RunCaptured(limit + "./kvarn --check");
    if (!c.Refused) {
      EXPECT_NE(check.Out.find("ok       INFO.1: player 3 (Rowan), speed 38400 accepted"),
                std::string::npos)
          << check.Out;
      continue;
    }
    EXPECT_EQ(check.Status, 1) << check.Out;
    EXPECT_NE(check.Out.find("PROBLEM  INFO.1: the visit ends at once: " + refusal + "\n"),
              std::string::npos)
        << check.Out;
    // The visit a BBS starts (no terminal): it ends at once, the reason in DEBUG.MUL.
    const Captured visit = RunCaptured(limit + "./kvarn 1");
    EXPECT_EQ(visit.Status, 0) << visit.Err;
    EXPECT_EQ(host.Read("DEBUG.MUL").rfind(refusal + " Date >", 0), 0u) << host.Read("DEBUG.MUL");
  }
}

}  // namespace
}  // namespace kvarn::harness
