// The window kit: frames at their places and attributes, centred texts, removal restoring the
// screen, the current window, the cursor and the heap refusal.
#include "platform/window.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/heap.h"
#include "platform/screen.h"

namespace quillon::platform::window {
namespace {

namespace scr = platform::screen;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    heap::Reset(1u << 20);
    scr::ForgetScreenState();
    ResetWindowsForTests();
  }
  void TearDown() override { ResetWindowsForTests(); }

  // A screen whose every cell differs from its neighbours, so a misplaced restore shows.
  static void FillPattern() {
    for (int row = 1; row <= scr::kRows; ++row) {
      for (int column = 1; column <= scr::kColumns; ++column) {
        char ch = static_cast<char>('A' + (row * 7 + column) % 26);
        scr::WriteAt(row, column, static_cast<uint8_t>((row + column) & 0x7F), std::string(1, ch));
      }
    }
  }

  static std::string Cells(int row, int column, int length) {
    return scr::RowText(row).substr(static_cast<size_t>(column - 1), static_cast<size_t>(length));
  }
  static bool AttrRun(int row, int column, int length, uint8_t attr) {
    for (int c = column; c < column + length; ++c) {
      if (scr::At(row, c).attr != attr) return false;
    }
    return true;
  }
};

TEST_F(WindowTest, FrameAndInnerAreaAtTheirPlacesAndAttributes) {
  FillPattern();
  Window* w = Open(19, 10, 61, 14, Attributes{49, 50, 51}, "Hi");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Current(), w);
  // Corners and lines in the frame attribute; the header centred on the top line.
  EXPECT_EQ(scr::At(10, 19), (scr::Cell{kTopLeft, 50}));
  EXPECT_EQ(scr::At(10, 61), (scr::Cell{kTopRight, 50}));
  EXPECT_EQ(scr::At(14, 19), (scr::Cell{kBottomLeft, 50}));
  EXPECT_EQ(scr::At(14, 61), (scr::Cell{kBottomRight, 50}));
  EXPECT_EQ(scr::At(12, 19), (scr::Cell{kVertical, 50}));
  EXPECT_EQ(scr::At(12, 61), (scr::Cell{kVertical, 50}));
  EXPECT_EQ(scr::At(14, 40), (scr::Cell{kHorizontal, 50}));
  // Inner width 41: "Hi" starts 19 cells in.
  EXPECT_EQ(Cells(10, 39, 2), "Hi");
  EXPECT_TRUE(AttrRun(10, 39, 2, 51));
  EXPECT_EQ(scr::At(10, 38), (scr::Cell{kHorizontal, 50}));
  for (int row = 11; row <= 13; ++row) {
    EXPECT_EQ(Cells(row, 20, 41), std::string(41, ' '));
    EXPECT_TRUE(AttrRun(row, 20, 41, 49)) << row;
  }
  // Nothing outside the window changed.
  EXPECT_NE(scr::At(12, 18).attr, 49);
  EXPECT_NE(scr::At(12, 62).attr, 49);
  EXPECT_NE(scr::At(9, 30).attr, 50);
  EXPECT_NE(scr::At(15, 30).attr, 50);
  const Area a = InnerArea();
  EXPECT_EQ(a.left, 20);
  EXPECT_EQ(a.top, 11);
  EXPECT_EQ(a.right, 60);
  EXPECT_EQ(a.bottom, 13);
}

TEST_F(WindowTest, CentredTextsOnWindowRowsWithoutMovingTheCursor) {
  scr::GotoXY(3, 4);
  ASSERT_NE(Open(9, 8, 71, 16, Attributes{31, 31, 31}), nullptr);
  // Inner columns 10 to 70 (61 cells); row 1 is screen row 9.
  struct Case {
    int row;
    std::string text;
    int screen_row, column;
  } cases[] = {
      {1, "abc", 9, 39},                           // (61 - 3) / 2 = 29 cells in
      {4, "PASSWORD.TXT File Completed", 12, 27},  // (61 - 27) / 2 = 17
      {7, std::string(61, 'x'), 15, 10},
      {3, std::string(50, ' '), 11, 15},
  };
  for (const Case& c : cases) {
    WriteCentred(c.row, 27, c.text);
    EXPECT_EQ(Cells(c.screen_row, c.column, static_cast<int>(c.text.size())), c.text) << c.row;
    EXPECT_TRUE(AttrRun(c.screen_row, c.column, static_cast<int>(c.text.size()), 27)) << c.row;
  }
  // A text wider than the window is cut at its inner edge; the frame stays.
  WriteCentred(2, 27, std::string(70, 'y'));
  EXPECT_EQ(Cells(10, 10, 61), std::string(61, 'y'));
  EXPECT_EQ(scr::At(10, 71).ch, kVertical);
  EXPECT_EQ(scr::At(10, 9).ch, kVertical);
  EXPECT_EQ(scr::WhereX(), 3);
  EXPECT_EQ(scr::WhereY(), 4);
}

TEST_F(WindowTest, RowsPastTheWindowLieBelowItAndStopAtTheScreen) {
  ASSERT_NE(Open(19, 10, 61, 14, Attributes{49, 49, 49}), nullptr);
  const std::string text = "     No records available      ";
  WriteCentred(12, 30, text);  // inner top 11: screen row 22, (41 - 31) / 2 = 5 in
  EXPECT_EQ(Cells(22, 25, 31), text);
  EXPECT_TRUE(AttrRun(22, 25, 31, 30));
  const auto before = scr::Contents();
  WriteCentred(16, 30, "off the screen");  // row 26
  WriteCentred(0, 30, "above the window");
  EXPECT_EQ(scr::Contents(), before);
}

TEST_F(WindowTest, RemovalRestoresWhatEachWindowCoveredAndTheCurrentWindow) {
  FillPattern();
  const auto original = scr::Contents();
  Window* title = Open(9, 8, 71, 16, Attributes{31, 31, 31});
  ASSERT_NE(title, nullptr);
  WriteCentred(1, 27, "title");
  const auto with_title = scr::Contents();
  Window* status = Open(19, 10, 61, 14, Attributes{49, 49, 49});
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Current(), status);
  WriteCentred(2, 49, "status");
  Remove(status);
  EXPECT_EQ(scr::Contents(), with_title);
  EXPECT_EQ(Current(), title);
  Remove(title);
  EXPECT_EQ(scr::Contents(), original);
  EXPECT_EQ(Current(), nullptr);
  Remove(title);  // a second removal is ignored
  Remove(nullptr);
  EXPECT_EQ(scr::Contents(), original);
}

TEST_F(WindowTest, TheCurrentWindowFallsBackPastARemovedOneAndCanBeTheWholeScreen) {
  Window* a = Open(1, 1, 10, 5, Attributes{});
  Window* b = Open(20, 1, 30, 5, Attributes{});
  Window* c = Open(40, 1, 50, 5, Attributes{});
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  Remove(b);  // not current: c stays, and falls back to a
  EXPECT_EQ(Current(), c);
  Remove(c);
  EXPECT_EQ(Current(), a);
  UseFullScreen();
  EXPECT_EQ(Current(), nullptr);
  const Area full = InnerArea();
  EXPECT_EQ(full.left, 1);
  EXPECT_EQ(full.top, 1);
  EXPECT_EQ(full.right, 80);
  EXPECT_EQ(full.bottom, 25);
  WriteCentred(25, 30, "end");  // centred on the whole screen's last row
  EXPECT_EQ(Cells(25, 39, 3), "end");
  GotoXY(1, 18);
  EXPECT_EQ(scr::WhereX(), 1);
  EXPECT_EQ(scr::WhereY(), 18);
  Select(a);
  GotoXY(2, 3);  // inside a's frame
  EXPECT_EQ(scr::WhereX(), 3);
  EXPECT_EQ(scr::WhereY(), 4);
  Remove(a);
  EXPECT_EQ(Current(), nullptr);
}

TEST_F(WindowTest, PlacesThatAreNoWindowAreRefused) {
  const auto before = scr::Contents();
  struct Place {
    int left, top, right, bottom;
  } places[] = {{0, 1, 10, 5}, {1, 0, 10, 5}, {70, 1, 81, 5}, {1, 20, 10, 26},
                {5, 5, 6, 10}, {5, 5, 10, 6}, {10, 5, 5, 10}};
  for (const Place& p : places) {
    EXPECT_EQ(Open(p.left, p.top, p.right, p.bottom, Attributes{}), nullptr) << p.left;
  }
  EXPECT_EQ(scr::Contents(), before);
  EXPECT_EQ(Current(), nullptr);
}

TEST_F(WindowTest, AHeapTooSmallForTheSavedScreenRefusesTheWindow) {
  // 63 by 9 cells need 1134 bytes for the saved screen alone.
  heap::Reset(1024);
  FillPattern();
  const auto before = scr::Contents();
  EXPECT_EQ(Open(9, 8, 71, 16, Attributes{31, 31, 31}), nullptr);
  EXPECT_EQ(scr::Contents(), before);
  EXPECT_EQ(Current(), nullptr);
  // The same heap holds a small window, whose block goes back on removal.
  const size_t free_before = heap::MemAvail();
  Window* small = Open(19, 10, 61, 14, Attributes{49, 49, 49});
  ASSERT_NE(small, nullptr);
  EXPECT_LT(heap::MemAvail(), free_before);
  Remove(small);
  EXPECT_EQ(heap::MemAvail(), free_before);
}

TEST_F(WindowTest, CursorHiddenAndShown) {
  EXPECT_TRUE(scr::CursorVisible());
  HideCursor();
  EXPECT_FALSE(scr::CursorVisible());
  ShowCursor();
  EXPECT_TRUE(scr::CursorVisible());
}

}  // namespace
}  // namespace quillon::platform::window
