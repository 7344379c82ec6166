// The local screen buffer, its mirror on the sysop's terminal and the final-screen file.
#include "platform/screen.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/message_log.h"
#include "platform/settings.h"

namespace quillon::platform::screen {
namespace {

// Unicode faces of the 256 CP437 glyphs; NUL shows as a blank.
constexpr char16_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, 0x0020,
    0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B,
    0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036,
    0x0037, 0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x0040, 0x0041,
    0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C,
    0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F, 0x0060, 0x0061, 0x0062,
    0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D,
    0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078,
    0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, 0x00C7, 0x00FC, 0x00E9, 0x00E2,
    0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4,
    0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1,
    0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551,
    0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568,
    0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588,
    0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5,
    0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1,
    0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F,
    0x00B2, 0x25A0, 0x00A0,
};

// Encodes each glyph once as UTF-8. Every face in the table is below 0x10000, so one to three
// bytes are enough: 0x00C7 becomes C3 87 and 0x2588 becomes E2 96 88.
struct Utf8Table {
  std::string glyph[256];
  Utf8Table() {
    for (int i = 0; i < 256; ++i) {
      char16_t c = kCp437[i];
      std::string& g = glyph[i];
      if (c < 0x80) {
        g = static_cast<char>(c);
      } else if (c < 0x800) {
        g += static_cast<char>(0xC0 | (c >> 6));
        g += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        g += static_cast<char>(0xE0 | (c >> 12));
        g += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        g += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }
};

const Utf8Table& Glyphs() {
  static const Utf8Table t;
  return t;
}

// All state of the one screen. The cursor counts from 1 while cells, shown, pending and logged are
// indexed from 0, so code that crosses between them subtracts or adds 1. The cursor stays within
// the 25 rows and 80 columns between calls, and the writing functions index the cells with it
// unchecked.
struct ScreenState {
  Buffer cells;
  int row = 1, column = 1;
  uint8_t attr = 0x07;
  bool cursor_visible = true;
  // Terminal mirror.
  bool mirror_decided = false;
  // Means something only once mirror_decided is set; read it through MirrorOn().
  bool mirror = false;
  // False until the first Render. Until then shown says nothing about the terminal and every cell
  // counts as changed.
  bool drawn = false;
  Buffer shown;
  int shown_row = 0, shown_column = 0;
  bool shut_down = false;
  // Something was put on the screen: a program that ends before its first wait still has
  // its screen drawn at the end.
  bool touched = false;
  // Message log: the columns of each row that direct writes filled since the log last saw
  // them, in the order written, and the text last logged from each row.
  struct Span {
    int row, first, last;  // 0-based
  };
  // Holds at most one span for a row, since NoteSpan either widens the row's span or logs and
  // replaces it.
  std::vector<Span> pending;
  std::array<std::string, kRows> logged;

  ScreenState() { Fill(0x07); }
  void Fill(uint8_t a) {
    for (auto& r : cells) r.fill(Cell{' ', a});
  }
};

ScreenState& TheScreenState() {
  // Never destroyed: exit handlers and static destructors still use it while the process ends.
  static ScreenState& s = *new ScreenState;
  return s;
}

// Decides once and keeps the answer, so a later change of the setting or of standard output has no
// effect. "tty" and "none" force it; other values, or none, leave it to the terminal test.
bool MirrorOn() {
  ScreenState& s = TheScreenState();
  if (!s.mirror_decided) {
    s.mirror_decided = true;
    std::string mode = Setting("SCREEN").value_or("");
    s.mirror = mode == "tty" || (mode != "none" && ::isatty(STDOUT_FILENO) == 1);
  }
  return s.mirror;
}

void ScrollUp() {
  ScreenState& s = TheScreenState();
  // Runs from the top down, so each row is copied before it is itself overwritten.
  for (int r = 0; r + 1 < kRows; ++r) s.cells[r] = s.cells[r + 1];
  s.cells[kRows - 1].fill(Cell{' ', s.attr});
}

// Moves down only and leaves the column alone; a carriage return is what sets column 1. On the
// last row the text moves up and the cursor stays.
void NewLine() {
  ScreenState& s = TheScreenState();
  if (++s.row > kRows) {
    s.row = kRows;
    ScrollUp();
  }
}

// VGA colour order to ANSI colour order.
constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The low four bits are the foreground, the next three the background and the top bit blinking.
// 0x1F gives foreground 90 + 7 = 97 and background 40 + 4 = 44. The leading 0 resets first, so
// blinking from an earlier cell doesn't carry over.
void AppendSgr(std::string& out, uint8_t attr) {
  int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  out += "\x1b[0;";
  out += std::to_string((fg & 8 ? 90 : 30) + kAnsi[fg & 7]);
  out += ';';
  out += std::to_string(40 + kAnsi[bg]);
  if (attr & 0x80) out += ";5";
  out += 'm';
}

// A write may take only part of the text, so the loop goes on from where it stopped. An error ends
// it and the rest is dropped.
void WriteOut(const std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

namespace {

// The log gets a row's text once the program has finished writing it: at the next wait,
// clear or end, or when a write lands on columns not yet logged (a text replaced at once,
// before anyone could have read it, was still shown).
void LogSpan(const ScreenState::Span& span) {
  ScreenState& s = TheScreenState();
  std::string text;
  // The text comes from the cells as they are now, so a span must be logged before its cells are
  // overwritten or cleared.
  for (int c = span.first; c <= span.last; ++c) text += static_cast<char>(s.cells[span.row][c].ch);
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return;
  text = text.substr(begin, text.find_last_not_of(' ') - begin + 1);
  // A message shown again where it already stands (a blinking text, a wait repeated) is
  // logged once.
  if (text == s.logged[span.row]) return;
  // Only the last text of each row is remembered: A, B, A on one row is logged three times, A, A
  // once.
  s.logged[span.row] = text;
  message_log::Write(text);
}

// Must run before the new text is stored. With columns 0 to 4 pending, a write to 10 to 14 widens
// the span to 0 to 14, gap included. A write to 3 to 6 overlaps, so the old text is logged first
// and a new span begins.
void NoteSpan(int row, int first, int last) {
  ScreenState& s = TheScreenState();
  for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
    if (it->row != row) continue;
    if (first <= it->last && last >= it->first) {
      // Copied because erasing the element makes the iterator invalid.
      ScreenState::Span done = *it;
      s.pending.erase(it);
      LogSpan(done);
      break;
    }
    it->first = std::min(it->first, first);
    it->last = std::max(it->last, last);
    return;
  }
  s.pending.push_back(ScreenState::Span{row, first, last});
}

// A start outside the screen writes nothing at all, while text that runs off the last row is cut
// there. Neither the cursor nor the current attribute is touched. Control bytes aren't acted on
// here but stored as cells.
void Put(int row, int column, uint8_t attr, std::string_view text, bool message) {
  if (row < 1 || row > kRows || column < 1 || column > kColumns) return;
  ScreenState& s = TheScreenState();
  s.touched = true;
  int r = row - 1, c = column - 1;
  size_t at = 0;
  while (at < text.size() && r < kRows) {
    // Takes what fits on this row. Ten characters from column 78 give c = 77 and a count of 3; the
    // other seven go to the start of the next row.
    int count = static_cast<int>(std::min<size_t>(text.size() - at, size_t(kColumns - c)));
    if (message) NoteSpan(r, c, c + count - 1);
    for (int i = 0; i < count; ++i) {
      s.cells[r][c + i] = Cell{static_cast<uint8_t>(text[at + i]), attr};
    }
    at += static_cast<size_t>(count);
    c = 0;
    ++r;
  }
}

}  // namespace

void WriteAt(int row, int column, uint8_t attr, std::string_view text) {
  Put(row, column, attr, text, true);
}

void DrawAt(int row, int column, uint8_t attr, std::string_view text) {
  Put(row, column, attr, text, false);
}

void FlushMessages() {
  ScreenState& s = TheScreenState();
  std::vector<ScreenState::Span> pending;
  // Empties the shared list before logging, so no span can be handed over twice.
  pending.swap(s.pending);
  for (const ScreenState::Span& span : pending) LogSpan(span);
}

void WriteMessage(std::string_view text) {
  // Teletype output may scroll or overwrite the rows that pending spans point to, so those are
  // logged first. This also keeps the log in the order of writing.
  FlushMessages();
  Write(text);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    // The last line needs no line end. CR LF yields an empty piece between its two characters,
    // which the blank test below drops along with lines of spaces.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.find_first_not_of(' ') != std::string_view::npos) message_log::Write(line);
    start = end + 1;
  }
}

namespace {
// Declared ahead because Clear uses it before its definition further down.
void KeepHistory();
}  // namespace

void Clear() { Clear(TheScreenState().attr); }

// The log and the history both read the old cells, so they come before the fill. The attribute
// given here colours the blanks only; the current attribute stays as it was.
void Clear(uint8_t attr) {
  FlushMessages();
  KeepHistory();
  ScreenState& s = TheScreenState();
  s.Fill(attr);
  s.row = s.column = 1;
  s.touched = true;
  // The rows are empty now, so the same text shown after a clear is a new message and is logged
  // again.
  for (std::string& text : s.logged) text.clear();
}

void ClearToEndOfLine() {
  ScreenState& s = TheScreenState();
  s.touched = true;
  for (int c = s.column - 1; c < kColumns; ++c) s.cells[s.row - 1][c] = Cell{' ', s.attr};
}

void PutChar(uint8_t ch) {
  ScreenState& s = TheScreenState();
  s.touched = true;
  switch (ch) {
    case '\r':
      s.column = 1;
      return;
    case '\n':
      NewLine();
      return;
    case '\b':
      // Only moves the cursor; the character stays until something is written over it. Column 1 is
      // the limit, with no step back to the row above.
      if (s.column > 1) --s.column;
      return;
    case 7:
      Bell();
      return;
    default:
      s.cells[s.row - 1][s.column - 1] = Cell{ch, s.attr};
      // Wraps at once, not at the next character: a character put at row 25, column 80 scrolls the
      // screen and leaves the cursor at column 1 of row 25.
      if (++s.column > kColumns) {
        s.column = 1;
        NewLine();
      }
  }
}

void Write(std::string_view text) {
  for (unsigned char ch : text) PutChar(ch);
}

void SetAttribute(uint8_t attr) { TheScreenState().attr = attr; }
uint8_t Attribute() { return TheScreenState().attr; }

// Takes the column first, unlike WriteAt and At. If either value is out of range neither is used,
// which keeps the cursor valid for indexing.
void GotoXY(int column, int row) {
  if (column < 1 || column > kColumns || row < 1 || row > kRows) return;
  TheScreenState().column = column;
  TheScreenState().row = row;
}

int WhereX() { return TheScreenState().column; }
int WhereY() { return TheScreenState().row; }
void SetCursorVisible(bool visible) { TheScreenState().cursor_visible = visible; }
bool CursorVisible() { return TheScreenState().cursor_visible; }

void Bell() {
  // Goes straight to the terminal and doesn't wait for the next Render.
  if (MirrorOn()) WriteOut("\a");
}

uint8_t VideoMode() { return 3; }

Cell At(int row, int column) {
  // Outside the screen the answer is a default cell, a blank with attribute 7.
  if (row < 1 || row > kRows || column < 1 || column > kColumns) return Cell{};
  return TheScreenState().cells[row - 1][column - 1];
}

std::string RowText(int row) {
  std::string text;
  if (row < 1 || row > kRows) return text;
  for (const Cell& c : TheScreenState().cells[row - 1]) text += static_cast<char>(c.ch);
  return text;
}

// Refers to the live buffer, so later writes show through it; copy it to keep a snapshot.
const Buffer& Contents() { return TheScreenState().cells; }

std::string_view Cp437ToUtf8(uint8_t ch) { return Glyphs().glyph[ch]; }

// Sends only the cells that differ from the last frame, gathered into one string. Messages are
// flushed before the mirror is tested, because the log needs them even without a terminal.
void Render() {
  FlushMessages();
  if (!MirrorOn()) return;
  ScreenState& s = TheScreenState();
  std::string out;
  if (!s.drawn) {
    out += "\x1b[?25l\x1b[H\x1b[2J";
  }
  // No attribute byte equals -1, so the first cell sent carries its colours. After that a colour
  // sequence goes out only when the attribute changes.
  int last_attr = -1;
  for (int r = 0; r < kRows; ++r) {
    int c = 0;
    while (c < kColumns) {
      if (s.drawn && s.cells[r][c] == s.shown[r][c]) {
        ++c;
        continue;
      }
      // One cursor move serves a whole run of changed cells. If only columns 5 to 7 of row 1
      // differ, this sends a move to 1;5 and then three glyphs.
      out += "\x1b[" + std::to_string(r + 1) + ";" + std::to_string(c + 1) + "H";
      while (c < kColumns && !(s.drawn && s.cells[r][c] == s.shown[r][c])) {
        const Cell& cell = s.cells[r][c];
        if (cell.attr != last_attr) {
          AppendSgr(out, cell.attr);
          last_attr = cell.attr;
        }
        out += Cp437ToUtf8(cell.ch);
        ++c;
      }
    }
  }
  // Drawing leaves the terminal's cursor after the last glyph, so it is moved back to where the
  // program's cursor stands.
  if (!out.empty() || !s.drawn || s.shown_row != s.row || s.shown_column != s.column) {
    out += "\x1b[" + std::to_string(s.row) + ";" + std::to_string(s.column) + "H";
    out += s.cursor_visible ? "\x1b[?25h" : "\x1b[?25l";
  }
  s.shown = s.cells;
  s.shown_row = s.row;
  s.shown_column = s.column;
  s.drawn = true;
  if (!out.empty()) WriteOut(out);
}

namespace {

// The screen in the screen file's form.
void PutScreen(std::FILE* f) {
  ScreenState& s = TheScreenState();
  std::fprintf(f, "cursor %d %d\n", s.row, s.column);
  for (const auto& row : s.cells) {
    std::string line = "text|";
    for (const Cell& c : row) line += Cp437ToUtf8(c.ch);
    std::fprintf(f, "%s|\n", line.c_str());
  }
  for (const auto& row : s.cells) {
    std::string line = "attr|";
    // Two digits and the terminating null.
    char hex[3];
    for (const Cell& c : row) {
      std::snprintf(hex, sizeof hex, "%02X", c.attr);
      line += hex;
    }
    std::fprintf(f, "%s|\n", line.c_str());
  }
}

// QUILLON_SCREEN_HISTORY: every screen that is about to be cleared with something on it
// is appended there, so a script sees the messages a run showed on the way, not only the
// screen it ended with.
void KeepHistory() {
  const std::optional<std::string> path = Setting("SCREEN_HISTORY");
  if (!path || path->empty()) return;
  bool blank = true;
  for (const auto& row : TheScreenState().cells) {
    // Only characters count, so an empty screen in any colour is blank and isn't kept.
    for (const Cell& c : row) blank = blank && c.ch == ' ';
  }
  if (blank) return;
  std::FILE* f = std::fopen(path->c_str(), "a");
  if (f == nullptr) return;
  PutScreen(f);
  std::fclose(f);
}

}  // namespace

bool WriteScreenFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  PutScreen(f);
  // Buffered output may not reach the disk until the close, so its result is part of the answer.
  return std::fclose(f) == 0;
}

void Shutdown() {
  ScreenState& s = TheScreenState();
  if (s.shut_down) return;
  // Set before the work, so a second call returns at once. ForgetScreenState clears it, which lets
  // a forked child or a test shut down again.
  s.shut_down = true;
  FlushMessages();
  if (auto path = Setting("SCREEN_FILE"); path && !path->empty()) WriteScreenFile(*path);
  // A program that never used the screen leaves the terminal alone. The screen file above doesn't
  // depend on the mirror.
  if (MirrorOn() && (s.drawn || s.touched)) {
    Render();
    // Turns colours off, shows the cursor and goes to the last row; the line end there scrolls up,
    // so what the shell prints next starts on a fresh line.
    WriteOut("\x1b[0m\x1b[?25h\x1b[" + std::to_string(kRows) + ";1H\r\n");
  }
}

// Pending messages are dropped without being logged. The mirror decision and the last frame sent
// are kept, so the next Render still compares with what the terminal shows.
void ForgetScreenState() {
  ScreenState& s = TheScreenState();
  s.Fill(0x07);
  s.row = s.column = 1;
  s.attr = 0x07;
  s.cursor_visible = true;
  s.shut_down = false;
  s.touched = false;
  s.pending.clear();
  for (std::string& text : s.logged) text.clear();
}

}  // namespace quillon::platform::screen
