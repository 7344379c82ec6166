// The harness itself: a BBS from the sysop tool, a checked store and a screen file read back.
#include "tests/harness.h"

#include <gtest/gtest.h>

namespace quillon::scenario {
namespace {

TEST(Harness, BbsFromTheSysopToolAndItsStores) {
  Bbs bbs;
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  EXPECT_TRUE(std::filesystem::exists(bbs / "MAKEWILD.DAT"));
  EXPECT_TRUE(std::filesystem::is_directory(bbs.node() + "EP"));
  EXPECT_EQ(bbs.CheckStore("ALLFILES"), "");
  EXPECT_EQ(bbs.CheckStore("ALLUSERS"), "");
  // A store that is not there is reported, not called clean.
  EXPECT_NE(bbs.CheckStore("NOSUCH"), "");
}

TEST(Harness, ScreenFileOfARun) {
  Bbs bbs;
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  platform::testing::WriteFile(bbs / "SHOW.SCR", "\x1b[1;33mHello there\x1b[0m\r\n\x1a");
  Result r = bbs.Run("quillon", {"show", bbs / "SHOW.SCR"}, "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.screen.ok);
  EXPECT_EQ(r.screen.Row(1), "Hello there");
  EXPECT_EQ(r.screen.Attr(1, 1), 0x0E);
  EXPECT_FALSE(r.screen.Shows("Goodbye"));
}

}  // namespace
}  // namespace quillon::scenario
