/*
 * Puts text on the screen and reads it back through At, RowText, WhereX and WhereY. Rows and
 * columns count from 1, while the strings from RowText are indexed from 0. The screen is state
 * shared by the calls, so the fixture forgets it before each test. The last two tests look at it
 * from outside, through the file WriteScreenFile makes and the history that Clear leaves behind.
 */
#include "platform/screen.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/testing.h"

namespace quillon::platform::screen {
namespace {

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { ForgetScreenState(); }
};

TEST_F(ScreenTest, DirectWritesKeepTheCursorAndWrapLinearly) {
  GotoXY(5, 3);
  WriteAt(20, 1, 0x0C, "Error");
  // The screen is 80 columns wide: a, b and c fill columns 78 to 80 of row 20, and d and e go on
  // at columns 1 and 2 of row 21.
  WriteAt(20, 78, 0x0F, "abcde");
  EXPECT_EQ(WhereX(), 5);
  EXPECT_EQ(WhereY(), 3);
  EXPECT_EQ(RowText(20).substr(0, 5), "Error");
  EXPECT_EQ(At(20, 1).attr, 0x0C);
  EXPECT_EQ(RowText(20).substr(77), "abc");
  EXPECT_EQ(RowText(21).substr(0, 2), "de");
  EXPECT_EQ(At(21, 2), (Cell{'e', 0x0F}));
  WriteAt(25, 80, 0x0F, "xyz");  // stops at the end of the screen
  EXPECT_EQ(At(25, 80).ch, 'x');
}

TEST_F(ScreenTest, TeletypeControlsAndScrolling) {
  SetAttribute(0x1E);
  Write("ab\bc\r\nline2");
  EXPECT_EQ(RowText(1).substr(0, 3), "ac ");
  EXPECT_EQ(RowText(2).substr(0, 5), "line2");
  EXPECT_EQ(At(1, 1).attr, 0x1E);
  EXPECT_EQ(WhereX(), 6);
  // The cursor is on row 2, so 23 line feeds reach row 25 and the 24th scrolls once, which lifts
  // line2 from row 2 to row 1.
  for (int i = 0; i < 24; ++i) Write("\r\n");
  EXPECT_EQ(WhereY(), 25);
  EXPECT_EQ(RowText(1).substr(0, 5), "line2");  // the first row scrolled off the top
  EXPECT_EQ(At(25, 1).attr, 0x1E);             // new lines take the current attribute
  GotoXY(79, 25);
  Write("xyz");  // wraps and scrolls
  EXPECT_EQ(RowText(24).substr(78), "xy");
  EXPECT_EQ(RowText(25).substr(0, 1), "z");
  Clear(0x07);
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 1);
  EXPECT_EQ(At(24, 79), (Cell{' ', 0x07}));
}

TEST_F(ScreenTest, Cp437GlyphsAsUtf8) {
  EXPECT_EQ(Cp437ToUtf8('A'), "A");
  EXPECT_EQ(Cp437ToUtf8(0x01), "\u263A");
  EXPECT_EQ(Cp437ToUtf8(0x1A), "\u2192");
  EXPECT_EQ(Cp437ToUtf8(0x7F), "\u2302");
  EXPECT_EQ(Cp437ToUtf8(0x80), "\u00C7");
  EXPECT_EQ(Cp437ToUtf8(0xC9), "\u2554");
  EXPECT_EQ(Cp437ToUtf8(0xDB), "\u2588");
  EXPECT_EQ(Cp437ToUtf8(0xFF), "\u00A0");
}

TEST_F(ScreenTest, ScreenFileHoldsTextAttributesAndCursor) {
  testing::TempDir dir;
  WriteAt(1, 1, 0x4F, "\xC9\xCD");
  GotoXY(3, 2);
  ASSERT_TRUE(WriteScreenFile(dir / "s.txt"));
  std::string f = testing::ReadFile(dir / "s.txt");
  // The row comes first in the file, although GotoXY takes the column first.
  EXPECT_EQ(f.substr(0, 11), "cursor 2 3\n");
  EXPECT_NE(f.find("text|\u2554\u2550" + std::string(78, ' ') + "|\n"), std::string::npos);
  // Two written cells, then the 07 of a cell nobody wrote to.
  EXPECT_NE(f.find("attr|4F4F07"), std::string::npos);
}

// QUILLON_SCREEN_HISTORY: each screen cleared with something on it, in the screen file's
// form, oldest first; a blank screen cleared adds nothing.
TEST_F(ScreenTest, HistoryKeepsEveryScreenThatIsCleared) {
  testing::TempDir dir;
  const std::string history = dir / "history.txt";
  ::setenv("QUILLON_SCREEN_HISTORY", history.c_str(), 1);
  WriteAt(20, 1, 0x0F, "first message");
  Clear();
  Clear();  // blank: nothing kept
  WriteAt(12, 8, 0x0C, "second");
  Clear(0x07);
  ::unsetenv("QUILLON_SCREEN_HISTORY");
  WriteAt(1, 1, 0x07, "not kept");
  Clear();
  std::string f = testing::ReadFile(history);
  size_t first = f.find("first message");
  size_t second = f.find("second");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(f.find("not kept"), std::string::npos);
  size_t screens = 0;
  // A kept screen starts with its cursor line, so counting those lines counts the screens.
  for (size_t at = f.find("cursor "); at != std::string::npos; at = f.find("cursor ", at + 1)) ++screens;
  EXPECT_EQ(screens, 2u);
}

}  // namespace
}  // namespace quillon::platform::screen
