// A record read for a later write: one open for reading and writing gives the size and the
// record; bytes past the end read as zero; a file that cannot be written is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fake/fixture.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace kvarn::testing {
namespace {

class RecordForUpdateTest : public FakePlatformTest {};

TEST_F(RecordForUpdateTest, SizeAndRecordWithZerosPastTheEnd) {
  struct {
    const char* Name;
    bool Present;
    std::string Contents;
    int64_t Offset;
    int64_t Size;
    std::string Record;
  } cases[] = {
      {"missing", false, "", 0, -1, std::string(4, '\0')},
      {"inside", true, "abcdefgh", 4, 8, "efgh"},
      {"partly past the end", true, "abcdef", 4, 6, std::string("ef\0\0", 4)},
      {"wholly past the end", true, "ab", 8, 2, std::string(4, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::remove(Path("kvarn.dte").c_str());
    if (c.Present) WriteHostFile("kvarn.dte", c.Contents);
    std::string record = "old";
    EXPECT_EQ(ReadRecordForUpdate(Path("KVARN.DTE"), c.Offset, 4, record), c.Size);
    EXPECT_EQ(record, c.Record);
    EXPECT_EQ(HostFileExists("kvarn.dte"), c.Present);  // nothing is created
  }
}

TEST_F(RecordForUpdateTest, ANameThatDoesNotOpenForWritingIsRefused) {
  // A directory in the file's place exists, but does not open for reading and writing.
  ASSERT_EQ(::mkdir(Path("kvarn.dte").c_str(), 0755), 0);
  std::string record;
  EXPECT_THROW(ReadRecordForUpdate(Path("KVARN.DTE"), 0, 4, record), RuntimeFailure);
}

}  // namespace
}  // namespace kvarn::testing
