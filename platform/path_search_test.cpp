// Tests of the search along PATH against the file layer.
#include "platform/path_search.h"

#include <gtest/gtest.h>

#include "platform/testing.h"

namespace quillon::platform::dos {
namespace {

// Searches two temporary directories, with the file first only in b and then in both, where a wins
// because it is listed earlier. The expected path keeps the upper-case name asked for although b
// stores it in lower case.
TEST(FindInDirectories, FirstDirectoryHoldingTheFileInAnyCase) {
  testing::TempDir a, b;
  testing::WriteFile(b / "scanfile.bat", "");
  EXPECT_EQ(FindInDirectories("SCANFILE.BAT", {a.path(), b.path()}), b / "SCANFILE.BAT");
  testing::WriteFile(a / "SCANFILE.BAT", "");
  EXPECT_EQ(FindInDirectories("SCANFILE.BAT", {a.path(), b.path()}), a / "SCANFILE.BAT");
  EXPECT_EQ(FindInDirectories("OTHER.BAT", {a.path(), b.path()}), "");
  EXPECT_EQ(FindInDirectories("SCANFILE.BAT", {}), "");
}

}  // namespace
}  // namespace quillon::platform::dos
