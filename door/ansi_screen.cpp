// The local ANSI interpreter over the screen kit.
#include "door/ansi_screen.h"

#include <string>
#include <utility>

#include "platform/idle.h"
#include "platform/screen.h"

namespace quillon::door {

namespace screen = platform::screen;

namespace {

// Turns a byte stream into screen calls, one byte per WriteChar, with all progress held in the
// object so a sequence may be split between calls. Text goes straight to the screen; after an ESC,
// bytes are recorded while digits and semicolons build parameters. A final byte makes Execute
// convert the parameters and act, then Reset returns to text, while a malformed sequence goes
// through Flush, which shows the recorded bytes. The cursor and current attribute live in the
// screen kit and are read back when needed.
constexpr uint8_t kEsc = 27, kFf = 12, kBel = 7;
// ANSI colour n to the PC's colour number.
constexpr uint8_t kPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

uint8_t SwapNibbles(uint8_t a) { return static_cast<uint8_t>((a << 4) | (a >> 4)); }

}  // namespace

void ClearScreenHook() { screen::Clear(); }

// Blocks the caller for the whole delay, which is why the preview swaps in a hook without one.
void BellHook() {
  screen::Bell();  // the tone on, for 200 ms, then off
  platform::idle::Delay(200);
}

AnsiScreen::AnsiScreen() : clear_hook_(ClearScreenHook), bell_hook_(BellHook) {}

namespace {
AnsiScreen g_local_ansi;  // reached on every byte shown: no guard on each access
}  // namespace

AnsiScreen& LocalAnsi() { return g_local_ansi; }

void AnsiScreen::ResetAllForTests() { *this = AnsiScreen(); }

// Saved cursor, bold, reverse and hooks survive, since they outlast a single sequence. Old digits
// may stay in texts_ because a zero length hides them.
void AnsiScreen::Reset() {
  pending_count_ = 0;
  parameter_count_ = 1;
  text_length_.fill(0);
  defaulted_.fill(false);
  state_ = 0;
}

void AnsiScreen::WriteChar(uint8_t c) {
  if (state_ == 0) {
    // Text: the pending bytes are emptied whatever the byte is (so the ESC itself is never
    // among them), so nothing is recorded.
    pending_count_ = 0;
    if (c == kEsc) state_ = 1;
    else if (c == kFf) clear_hook_();
    else if (c == kBel) bell_hook_();
    else screen::PutChar(c);
    return;
  }
  // Recorded before it is interpreted, so a rejected sequence shows its last byte too. Bytes past
  // the tenth still drive the state but are not shown.
  if (pending_count_ < kMaxPending) pending_[pending_count_++] = c;
  switch (state_) {
    case 1:
      if (c == '[') state_ = 2;
      else Flush();
      return;
    default:
      if (c >= '0' && c <= '9') {
        int p = parameter_count_ - 1;
        if (text_length_[p] < kMaxDigits) texts_[p][text_length_[p]++] = static_cast<char>(c);
        state_ = 4;
      } else if (c == '=' || c == '?') {
        // private-mode markers: the sequence goes on
      } else if (c == ';') {
        if (state_ == 3) {
          Flush();
        } else {
          state_ = 3;
          // The count starts at 1, so the fifth semicolon makes it 6 and flushes before a digit
          // could index past texts_.
          if (++parameter_count_ > kMaxParameters) Flush();
        }
      } else {
        Execute(c);
        Reset();
      }
      return;
  }
}

void AnsiScreen::Flush() {
  for (int i = 0; i < pending_count_; ++i) screen::PutChar(pending_[i]);
  Reset();
}

// Missing parameters become 1 first, then the final byte may choose another default: 2 for J, 0
// for m and, further down, 0 for K.
void AnsiScreen::Execute(uint8_t final_byte) {
  for (int i = 0; i < kMaxParameters; ++i) {
    if (text_length_[i] == 0) {
      values_[i] = 1;
      defaulted_[i] = true;
    } else {
      int v = 0;
      for (int d = 0; d < text_length_[i]; ++d) v = v * 10 + (texts_[i][d] - '0');
      values_[i] = static_cast<int16_t>(v);  // at most five digits: 99999 wraps as a 16-bit value
    }
  }
  switch (final_byte) {
    case 'J':
      if (defaulted_[0]) values_[0] = 2;
      break;
    case 'A':
    case 'B':
    case 'C':
    case 'D':
      if (values_[0] == 0) values_[0] = 1;
      break;
    case 'm':
      for (int i = 0; i < kMaxParameters; ++i) {
        if (defaulted_[i]) values_[i] = 0;
      }
      break;
    default:
      break;
  }
  int p1 = values_[0], p2 = values_[1];
  int x = screen::WhereX(), y = screen::WhereY();
  switch (final_byte) {
    case 'H':
    case 'f':
      screen::GotoXY(p2 < 1 ? 1 : p2, p1 < 1 ? 1 : p1);
      return;
    case 'A':
      screen::GotoXY(x, y - p1 < 1 ? 1 : y - p1);
      return;
    case 'B':
      screen::GotoXY(x, y + p1);
      return;
    case 'C':
      screen::GotoXY(x + p1, y);
      return;
    case 'D':
      screen::GotoXY(x - p1 < 1 ? 1 : x - p1, y);
      return;
    case 'J':
      if (p1 == 0) Erase(x, y, width_, rows_);
      else if (p1 == 1) Erase(1, 1, x, y);
      else if (p1 == 2) clear_hook_();
      return;
    case 'K':
      if (defaulted_[0]) p1 = 0;
      if (p1 == 0) {
        screen::ClearToEndOfLine();
      } else if (p1 == 1 || p1 == 2) {
        EraseOnRow(1, p1 == 1 ? x : width_);
        screen::GotoXY(x, y);
      }
      return;
    case 'm':
      for (int i = 0; i < parameter_count_ && i < kMaxParameters; ++i) Rendition(values_[i]);
      return;
    case 's':
      saved_column_ = x;
      saved_row_ = y;
      return;
    case 'u':
      screen::GotoXY(saved_column_, saved_row_);
      return;
    case 'h':
    case 'l':
    case 'n':
      // Accepted without effect; in the default branch they would appear as text.
      return;
    default:
      for (int i = 0; i < pending_count_; ++i) {
        uint8_t b = pending_[i];
        if (b == kFf) clear_hook_();
        else if (b == kBel) bell_hook_();
        else screen::PutChar(b);
      }
      return;
  }
}

void AnsiScreen::EraseOnRow(int from, int to) {
  int row = screen::WhereY();
  screen::GotoXY(from, row);
  if (to == width_) {
    screen::ClearToEndOfLine();
  } else if (from <= to) {
    screen::DrawAt(row, from, screen::Attribute(), std::string(static_cast<size_t>(to - from + 1), ' '));
  }
}

// Clears from column a of row b to column c of row d, both ends included, then restores the
// cursor. ESC[1J at column 5, row 3 clears rows 1 and 2 whole and columns 1 to 5 of row 3.
void AnsiScreen::Erase(int a, int b, int c, int d) {
  int x = screen::WhereX(), y = screen::WhereY();
  screen::GotoXY(a, b);
  if (b == d) {
    EraseOnRow(a, c);
  } else {
    EraseOnRow(a, width_);
    for (int row = b + 1; row <= d - 1; ++row) {
      screen::GotoXY(1, row);
      screen::ClearToEndOfLine();
    }
    screen::GotoXY(1, d);
    EraseOnRow(1, c);
  }
  screen::GotoXY(x, y);
}

void AnsiScreen::Rendition(int v) {
  uint8_t attr = screen::Attribute();
  // The screen holds the swapped attribute while reverse is on, so it is swapped back before
  // colours are edited.
  if (reverse_) attr = SwapNibbles(attr);
  uint8_t foreground = attr & 0x0F, background = attr & 0xF0;
  if (v == 0) {
    attr = 0x07;
    reverse_ = false;
    bold_ = false;
  } else if (v == 1 || v == 4) {
    bold_ = true;
  } else if (v == 5) {
    attr |= 0x80;
  } else if (v == 7) {
    reverse_ = true;
  } else if (v == 8) {
    attr = 0x00;
  } else if (v == 27) {
    reverse_ = false;
  } else if (v >= 30 && v <= 37) {
    attr = static_cast<uint8_t>(background | kPcColour[v - 30]);
  } else if (v >= 40 && v <= 47) {
    attr = static_cast<uint8_t>(foreground | (kPcColour[v - 40] << 4));
  }
  // Swapping moves the intensity bit into the blink position, where the mask drops it: 0x1E
  // becomes 0xE1, then 0x61. Turning reverse off later gives 0x16, not 0x1E.
  if (reverse_) attr = static_cast<uint8_t>(SwapNibbles(attr) & 0x7F);
  if (bold_) attr |= 0x08;
  screen::SetAttribute(attr);
}

}  // namespace quillon::door
