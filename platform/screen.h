// The local screen: an 80 by 25 colour text buffer of character and attribute cells with a
// cursor, mirrored to the sysop's terminal when there is one.
//
// Rows and columns count from 1. Direct writes put text into the buffer at a place with an
// attribute without moving the cursor; teletype output writes at the cursor with the
// current attribute and scrolls.
//
// Every direct write is a message for the sysop and also reaches the message log
// (platform/message_log.h) as the row's text it made.
//
// Settings: QUILLON_SCREEN_FILE=path writes the final screen there at exit (see
// WriteScreenFile); QUILLON_SCREEN_HISTORY=path appends every screen that is cleared while
// something is on it, in the same form; QUILLON_SCREEN=none|tty forces the terminal mirror off or on (default:
// on when standard output is a terminal).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::platform::screen {

constexpr int kRows = 25;
constexpr int kColumns = 80;

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

using Buffer = std::array<std::array<Cell, kColumns>, kRows>;

// Direct write at row, column with attribute; text past column 80 goes on at the start of
// the next row (screen memory is linear) and stops at the end of the screen.
void WriteAt(int row, int column, uint8_t attr, std::string_view text);
// The same for what is drawn rather than said (window frames, erasing, a corner put back):
// it never reaches the message log.
void DrawAt(int row, int column, uint8_t attr, std::string_view text);
// Teletype output of a message of the program's own (not the caller's conversation): it
// is also logged, line by line.
void WriteMessage(std::string_view text);
// Hands the message log the rows that direct writes have finished (waits, clears and the
// end of the program call it).
void FlushMessages();
// Clears the whole screen to blanks in `attr` (the current attribute by default) and homes
// the cursor.
void Clear();
void Clear(uint8_t attr);
void ClearToEndOfLine();  // from the cursor, current attribute

// Teletype output at the cursor with the current attribute: CR, LF, BS and BEL act, every
// other byte is shown; the screen scrolls up at the bottom.
void PutChar(uint8_t ch);
void Write(std::string_view text);

void SetAttribute(uint8_t attr);
uint8_t Attribute();
void GotoXY(int column, int row);
int WhereX();  // column of the cursor
int WhereY();  // row of the cursor
void SetCursorVisible(bool visible);
bool CursorVisible();

// Bell: the terminal's bell when one is there.
void Bell();

// Video mode: 3 = 80 by 25 colour text.
uint8_t VideoMode();

// Reading back (tests, the renderer).
Cell At(int row, int column);
std::string RowText(int row);  // the 80 characters of a row, CP437 bytes
const Buffer& Contents();

// The CP437 glyph of a byte as UTF-8 (all 256, the C0 faces and arrows included).
std::string_view Cp437ToUtf8(uint8_t ch);

// Mirrors changes to the terminal now (Idle and Halt call it).
void Render();
// Final screen file: "cursor R C" then 25 lines "text|" + 80 glyphs as UTF-8 + "|", then
// 25 lines "attr|" + 160 hexadecimal digits + "|".
bool WriteScreenFile(const std::string& path);
// Called by Halt: writes QUILLON_SCREEN_FILE when set and leaves the terminal as found.
void Shutdown();

// A blank screen, cursor home, attribute 7: a forked child starting afresh, and tests.
void ForgetScreenState();

}  // namespace quillon::platform::screen
