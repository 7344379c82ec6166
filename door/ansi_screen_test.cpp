// Tests of the local ANSI display against the video buffer.
#include "door/ansi_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/screen.h"

namespace quillon::door {
namespace {

namespace screen = platform::screen;

// Sends byte strings through an AnsiScreen and checks the resulting cells, attributes, cursor and
// parser state. The fixture gives each test its own interpreter and resets the shared screen state
// first. Tables of cases drive the colour, cursor and malformed-sequence tests, while erasing,
// control bytes and split sequences have tests of their own. Erase tests fill the screen with
// letters beforehand, so that both cleared and untouched cells can be told apart.
int g_bells = 0;
// Hook is a plain function pointer and cannot carry a counter, so the count sits at namespace
// scope. It also spares the tests the 200 ms wait of the default bell.
void CountBell() { ++g_bells; }

class AnsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The screen is shared by all tests, unlike ansi, which is built anew with the fixture, so it
    // must be cleared of what an earlier test left.
    screen::ForgetScreenState();
    ansi.SetBellHook(CountBell);
    g_bells = 0;
  }
  void Send(const std::string& bytes) {
    for (char c : bytes) ansi.WriteChar(static_cast<uint8_t>(c));
  }
  // Fills the screen with letters so erasing shows.
  void Fill() {
    // Written directly to the screen rather than through ansi, so the interpreter's state is
    // untouched. Tests place the cursor themselves afterwards.
    for (int row = 1; row <= 25; ++row) screen::WriteAt(row, 1, 0x07, std::string(80, 'x'));
  }
  // Trailing blanks are cut, so an erased row compares equal to an empty string; leading blanks
  // stay and show where text begins.
  std::string Row(int row) {
    std::string text = screen::RowText(row);
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
  }

  AnsiScreen ansi;
};

// start is the attribute set before the sequence is sent, attr the one expected after it. Bold and
// reverse begin false, so a bright start such as 0x1E does not count as bold to the interpreter.
struct AttrCase {
  const char* name;
  uint8_t start;
  std::string sequence;
  uint8_t attr;
};

class AnsiAttributeTest : public AnsiTest, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(AnsiAttributeTest, GraphicRendition) {
  screen::SetAttribute(GetParam().start);
  Send(GetParam().sequence);
  EXPECT_EQ(screen::Attribute(), GetParam().attr);
  // Writes a character to prove that the new attribute reaches the cells and is not merely
  // reported by the screen.
  Send("A");
  EXPECT_EQ(screen::At(1, 1).ch, 'A');
  EXPECT_EQ(screen::At(1, 1).attr, GetParam().attr);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, AnsiAttributeTest,
    ::testing::Values(AttrCase{"yellow_on_black_bold", 0x07, "\x1b[1;33;40m", 0x0E},
                      AttrCase{"bold_stays_on", 0x07, "\x1b[1;33;40m\x1b[36;40m", 0x0B},
                      AttrCase{"reset", 0x1E, "\x1b[1;33m\x1b[0m", 0x07},
                      AttrCase{"empty_is_reset", 0x1E, "\x1b[m", 0x07},
                      AttrCase{"reverse", 0x1E, "\x1b[7m", 0x61},
                      AttrCase{"reverse_undone_loses_intensity", 0x1E, "\x1b[7m\x1b[27m", 0x16},
                      AttrCase{"blink", 0x07, "\x1b[5m", 0x87},
                      AttrCase{"background_clears_blink", 0x87, "\x1b[44m", 0x17},
                      AttrCase{"invisible", 0x1E, "\x1b[8m", 0x00},
                      AttrCase{"underline_is_bright", 0x07, "\x1b[4;31m", 0x0C},
                      AttrCase{"unknown_value", 0x1E, "\x1b[22m", 0x1E}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Columns come before rows here, as in GotoXY, while the H and f sequences give the row first:
// 10;20 must end at column 20, row 10.
struct CursorCase {
  const char* name;
  int column, row;  // start
  std::string sequence;
  int to_column, to_row;
};

class AnsiCursorTest : public AnsiTest, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(AnsiCursorTest, Moves) {
  const CursorCase& c = GetParam();
  screen::GotoXY(c.column, c.row);
  Send(c.sequence);
  EXPECT_EQ(screen::WhereX(), c.to_column);
  EXPECT_EQ(screen::WhereY(), c.to_row);
  // The screen was not filled, so a sequence wrongly shown as text would leave characters on the
  // row where the cursor ends.
  EXPECT_EQ(Row(c.to_row), "");  // nothing written as text
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, AnsiCursorTest,
    ::testing::Values(CursorCase{"position", 1, 1, "\x1b[10;20H", 20, 10},
                      CursorCase{"position_f", 1, 1, "\x1b[10;20f", 20, 10},
                      CursorCase{"row_defaulted", 7, 7, "\x1b[;5H", 5, 1},
                      CursorCase{"home", 7, 7, "\x1b[H", 1, 1},
                      CursorCase{"zero_counts_as_one", 7, 7, "\x1b[0;0H", 1, 1},
                      CursorCase{"up_zero_is_one", 5, 5, "\x1b[0A", 5, 4},
                      CursorCase{"up_stops_at_top", 5, 5, "\x1b[9A", 5, 1},
                      CursorCase{"down", 5, 5, "\x1b[3B", 5, 8},
                      CursorCase{"right", 5, 5, "\x1b[10C", 15, 5},
                      CursorCase{"left_stops_at_one", 3, 5, "\x1b[5D", 1, 5},
                      CursorCase{"outside_stays", 5, 5, "\x1b[99;99H", 5, 5},
                      CursorCase{"private_mode_ignored", 5, 5, "\x1b[?7h", 5, 5},
                      CursorCase{"status_query_ignored", 5, 5, "\x1b[6n", 5, 5},
                      CursorCase{"save_restore", 9, 4, "\x1b[s\x1b[20;30H\x1b[u", 9, 4}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(AnsiTest, EraseScreenAndHome) {
  // An omitted parameter must act as 2 for J, so both spellings share the same expectations.
  for (const char* seq : {"\x1b[2J", "\x1b[J"}) {
    Fill();
    screen::GotoXY(40, 12);
    screen::SetAttribute(0x1F);
    Send(seq);
    EXPECT_EQ(Row(1), "");
    EXPECT_EQ(Row(25), "");
    // At takes row then column, the reverse of GotoXY. The cleared cell must carry the current
    // attribute, not the 0x07 that Fill wrote.
    EXPECT_EQ(screen::At(12, 40).attr, 0x1F);
    EXPECT_EQ(screen::WhereX(), 1);
    EXPECT_EQ(screen::WhereY(), 1);
  }
}

TEST_F(AnsiTest, EraseToAndFromTheCursor) {
  Fill();
  screen::GotoXY(5, 3);
  Send("\x1b[0J");
  EXPECT_EQ(Row(2), std::string(80, 'x'));
  // The cursor's own cell is erased in both directions: from column 5 onwards four letters survive
  // here, and up to column 5 five blanks appear below.
  EXPECT_EQ(Row(3), "xxxx");
  EXPECT_EQ(Row(25), "");
  EXPECT_EQ(screen::WhereX(), 5);
  Fill();
  screen::GotoXY(5, 3);
  Send("\x1b[1J");
  EXPECT_EQ(Row(1), "");
  EXPECT_EQ(Row(3), std::string(5, ' ') + std::string(75, 'x'));
  EXPECT_EQ(Row(4), std::string(80, 'x'));
  EXPECT_EQ(screen::WhereY(), 3);
}

TEST_F(AnsiTest, EraseLine) {
  struct Case {
    std::string seq;
    std::string row;
  };
  // With the cursor at column 10, K and 0K keep nine letters, 1K blanks ten cells, 2K blanks the
  // row, and the unsupported 3K changes nothing.
  for (const Case& c : {Case{"\x1b[K", "xxxxxxxxx"}, Case{"\x1b[0K", "xxxxxxxxx"},
                        Case{"\x1b[1K", std::string(10, ' ') + std::string(70, 'x')},
                        Case{"\x1b[2K", ""}, Case{"\x1b[3K", std::string(80, 'x')}}) {
    Fill();
    screen::GotoXY(10, 6);
    Send(c.seq);
    // The leading ESC is left out of the failure message.
    EXPECT_EQ(Row(6), c.row) << c.seq.substr(1);
    EXPECT_EQ(Row(5), std::string(80, 'x'));
    EXPECT_EQ(screen::WhereX(), 10);  // the cursor stays, as on the caller's terminal
  }
}

struct TextCase {
  const char* name;
  std::string sequence;
  std::string shown;
};

class AnsiMalformedTest : public AnsiTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(AnsiMalformedTest, ShownAsText) {
  Send(GetParam().sequence);
  EXPECT_EQ(Row(1), GetParam().shown);
  // Back in the text state, so a rejected sequence cannot swallow the bytes that follow it.
  EXPECT_EQ(ansi.state(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, AnsiMalformedTest,
    ::testing::Values(TextCase{"not_a_bracket", "\x1bx", "x"},
                      TextCase{"two_semicolons", "\x1b[1;;2H", "[1;;2H"},
                      // The sixth ";" is the eleventh byte: not kept, so only ten are shown.
                      TextCase{"six_parameters", "\x1b[1;2;3;4;5;6m", "[1;2;3;4;56m"},
                      TextCase{"unknown_final", "\x1b[3z", "[3z"},
                      TextCase{"only_ten_kept", "\x1b[12345678901234Z", "[123456789"},
                      TextCase{"plain_text", "Hello", "Hello"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(AnsiTest, ControlBytesOutsideSequences) {
  Fill();
  screen::GotoXY(3, 3);
  Send("\x0c");
  EXPECT_EQ(Row(3), "");
  EXPECT_EQ(screen::WhereX(), 1);
  Send("\x07");
  EXPECT_EQ(g_bells, 1);
  // Backspace moves the cursor back without erasing, so c replaces b; these controls reach the
  // screen through the plain text path.
  Send("ab\bc\r\nd");
  EXPECT_EQ(Row(1), "ac");
  EXPECT_EQ(Row(2), "d");
}

TEST_F(AnsiTest, SequenceSpansCallsAndUnknownFinalKeepsControlMeaning) {
  // Stops inside the number 31: the digit 3 must be kept until the next call adds the 1. Bold with
  // red then gives 0x04 | 0x08 = 0x0C.
  Send("\x1b[1;3");
  EXPECT_EQ(ansi.state(), 4);
  Send("1mR");
  EXPECT_EQ(screen::At(1, 1).attr, 0x0C);
  Send("\x1b[\x07");  // BEL as a final byte: the pending bytes are shown, BEL sounds
  EXPECT_EQ(g_bells, 1);
  EXPECT_EQ(Row(1), "R[");
}

}  // namespace
}  // namespace quillon::door
