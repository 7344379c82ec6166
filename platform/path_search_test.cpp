// Tests of the search along PATH against the file layer.
#include "platform/path_search.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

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

// Dates the directory's last change back to 1990, as one untouched for years: a change
// after it always moves the directory's time, however coarse the file system's clock.
void Settle(const std::string& directory) {
  timespec times[2] = {{631152000, 0}, {631152000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, directory.c_str(), times, 0), 0);
}

// A directory's listing is kept, yet every search sees the batch file as it is now: made,
// renamed to another case or removed between two searches, as DOS would find it.
TEST(FindInDirectories, KeptListingFollowsTheDirectory) {
  TrustListingsAfterForTests(0);
  testing::TempDir a, b;
  const std::vector<std::string> dirs{a.path(), b.path()};
  auto settled = [&] {
    Settle(a.path());
    Settle(b.path());
  };
  settled();
  EXPECT_EQ(FindInDirectories("SCANFILE.BAT", dirs), "");
  testing::WriteFile(b / "scanfile.bat", "");
  EXPECT_EQ(FindInDirectories("SCANFILE.BAT", dirs), b / "SCANFILE.BAT");
  settled();
  testing::WriteFile(a / "ScanFile.Bat", "");
  EXPECT_EQ(FindInDirectories("SCANFILE.BAT", dirs), a / "SCANFILE.BAT");
  settled();
  ASSERT_EQ(std::remove((a / "ScanFile.Bat").c_str()), 0);
  EXPECT_EQ(FindInDirectories("SCANFILE.BAT", dirs), b / "SCANFILE.BAT");
  settled();
  ASSERT_EQ(std::rename((b / "scanfile.bat").c_str(), (b / "SCANFILE.bat").c_str()), 0);
  EXPECT_EQ(FindInDirectories("SCANFILE.BAT", dirs), b / "SCANFILE.BAT");
  settled();
  ASSERT_EQ(std::remove((b / "SCANFILE.bat").c_str()), 0);
  EXPECT_EQ(FindInDirectories("SCANFILE.BAT", dirs), "");
  // A directory of that name is not the batch file.
  settled();
  ASSERT_EQ(::mkdir((b / "scanfile.bat").c_str(), 0755), 0);
  EXPECT_EQ(FindInDirectories("SCANFILE.BAT", dirs), "");
  TrustListingsAfterForTests(-1);
}

TEST(FindInDirectories, UnchangedDirectoryIsListedOnce) {
  TrustListingsAfterForTests(0);
  testing::TempDir a;
  for (int i = 0; i < 50; ++i) testing::WriteFile(a / ("f" + std::to_string(i)), "");
  Settle(a.path());
  const uint64_t before = ListingsMadeForTests();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(FindInDirectories("SCANFILE.BAT", {a.path()}), "");
  EXPECT_EQ(ListingsMadeForTests() - before, 1u);
  // A directory changed a moment ago is listed at every search: its times could still
  // hide a change made in the same tick.
  TrustListingsAfterForTests(-1);
  testing::WriteFile(a / "new", "");
  const uint64_t fresh = ListingsMadeForTests();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FindInDirectories("SCANFILE.BAT", {a.path()}), "");
  EXPECT_EQ(ListingsMadeForTests() - fresh, 3u);
}

}  // namespace
}  // namespace quillon::platform::dos
