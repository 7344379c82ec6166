// Framed text windows on the local screen: open a window over a screen area (saving what it
// covers), write centred texts into its inner area, remove it again, hide and show the cursor.
//
// A window's place counts its frame: columns left..right and rows top..bottom (from 1) are
// the frame, the inner area lies one cell inside. The newest open window is the current one;
// with none open (or after UseFullScreen) the whole 80 by 25 screen is current, without a
// frame. Texts are direct writes into screen memory; the cursor does not move.
//
// Memory: each window takes one block of the program's heap (platform/heap.h) for itself and
// the screen cells it covers, so a shortage shows as Open answering nullptr.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillon::platform::window {

struct Attributes {
  uint8_t window = 0x07;  // the inner area
  uint8_t frame = 0x07;   // the frame lines
  uint8_t header = 0x07;  // the header text on the top frame line
};

struct Window;

// Frame characters (CP437 single lines).
inline constexpr uint8_t kTopLeft = 0xDA, kTopRight = 0xBF, kBottomLeft = 0xC0, kBottomRight = 0xD9,
                         kHorizontal = 0xC4, kVertical = 0xB3;

// Draws a framed window with an optional header centred on its top line, its inner area
// blank in the window attribute, and makes it current. Answers nullptr, with the screen
// unchanged, when the place is not a window on the screen (right - left or bottom - top
// below 2, or outside 1..80 / 1..25) or the heap has no block for it.
Window* Open(int left, int top, int right, int bottom, const Attributes& attrs,
             std::string_view header = {});
// Puts back what the window covered and frees it; nullptr is ignored. When it was current,
// the window that was current before it was opened is current again (the whole screen if that
// one is gone too).
void Remove(Window* window);

// The current window, nullptr when it is the whole screen.
Window* Current();
// Makes `window` current (nullptr: the whole screen); windows stay on the screen either way.
void Select(Window* window);
void UseFullScreen();

// The current window's inner area on the screen (the whole screen: 1, 1, 80, 25).
struct Area {
  int left, top, right, bottom;
  int Width() const { return right - left + 1; }
};
Area InnerArea();
Area InnerArea(const Window* window);

// Writes `text` on inner row `row` of the current window, centred between the inner area's
// left and right edges ((width - length) / 2 cells in, rounded down); a text wider than the
// area starts at its left edge and is cut at its right edge. Rows count from the inner top
// and are not held to the window's height: a row past its bottom lies that far below it on
// the screen (rows off the screen are not written).
void WriteCentred(int row, uint8_t attr, std::string_view text);

// The cursor at a column and row of the current window's inner area.
void GotoXY(int column, int row);

void HideCursor();
void ShowCursor();

// Tests: forgets every window (their blocks belong to the heap, which the tests reset).
void ResetWindowsForTests();

}  // namespace quillon::platform::window
