// Tests of the description and keyword dialogues through a scripted caller, and of the
// description file.
#include "programs/settledl/description_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/screen.h"
#include "programs/settledl/settledl_test_util.h"

namespace quillon::settledl {
namespace {

using platform::testing::WriteFile;

// The expected bytes are spelled out here instead of taken from messages.h, so changing a text or
// colour there makes these tests fail.
const std::string kYellow = "\x1b[1;33;40m";
const std::string kCyan = "\x1b[36;40m";
const std::string kFrame =
    "             \xDA\xC4\xC4\xC4\xC4 Please Enter File Description Here * 60 Chars Max "
    "\xC4\xC4\xC4\xC4\xC4\xBF";
// Line feed comes before carriage return on the wire; the whole-output comparisons below depend on
// that order.
const std::string kEol = "\n\r";
const std::string kQuestion = "Do You Wish To Add Keywords (Y/N)? ";

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using DialogueTest = CallerFixture;

// The name is padded to 12 columns before the colon: A.ZIP takes 5 and gets 7 blanks. The typed
// text comes back as an echo in the caller's colour.
TEST_F(DialogueTest, DescriptionPromptByteForByteInColour) {
  OpenConsole(true);
  Type("Hello world\r");
  EXPECT_EQ(AskDescription("A.ZIP"), "Hello world");
  EXPECT_EQ(Received(), kYellow + "\x07" + kEol + kFrame + kEol + "A.ZIP       : " + kCyan +
                            "Hello world" + kEol);
}

// Only the colour sequences go; the bell, the frame and the padding stay as they are in colour.
TEST_F(DialogueTest, DescriptionWithoutColourSendsNoSequences) {
  OpenConsole(false);
  Type("Hello\r");
  EXPECT_EQ(AskDescription("A.ZIP"), "Hello");
  EXPECT_EQ(Received(), "\x07" + kEol + kFrame + kEol + "A.ZIP       : Hello" + kEol);
}

// A name of 16 characters overruns the 12-column field and is neither cut nor padded.
TEST_F(DialogueTest, DescriptionLongNameWrittenWholeAndEmptyLinesAskAgain) {
  OpenConsole(true);
  Type("\r\r Two words\r");
  EXPECT_EQ(AskDescription("LONGFILENAME.ZIP"), "Two words");
  std::string got = Received();
  // One prompt; each empty line gives a fresh line in the caller's colour and no prompt. The
  // echo shows the leading blank that the line loses.
  EXPECT_EQ(Count(got, kFrame), 1u);
  EXPECT_NE(got.find(kEol + "LONGFILENAME.ZIP: " + kCyan + kEol + kCyan + kEol + kCyan +
                     " Two words" + kEol),
            std::string::npos)
      << got;
}

// The half-typed text is thrown away in favour of the fallback, whose name is the caller_name the
// fixture sets.
TEST_F(DialogueTest, DescriptionCarrierDroppedMidDialogueNamesTheCaller) {
  // An empty line, then a line half typed when the caller hangs up.
  for (const char* typed : {"\r", "\rHalf a desc"}) {
    SCOPED_TRACE(typed);
    // A hung-up line cannot be used again, so each round builds a new socket pair and UART.
    // Tearing down first keeps the calls paired with the framework's own SetUp before the test and
    // TearDown after it.
    TearDown();
    SetUp();
    OpenConsole(true);
    Type(typed);
    // Only the sending side is shut, so bytes typed earlier still reach the dialogue before the
    // loss shows.
    HangUp();
    EXPECT_EQ(AskDescription("A.ZIP"), "Description Not Available By ANN SMITH");
  }
}

TEST_F(DialogueTest, DescriptionCallerAlreadyGoneIsNotAsked) {
  OpenConsole(true);
  HangUp();
  // The loss is noticed only while the node idles; without this wait the dialogue could start with
  // the carrier still up.
  WaitForCarrierLoss();
  EXPECT_EQ(AskDescription("A.ZIP"), "Description Not Available By ANN SMITH");
  EXPECT_EQ(Count(platform::screen::RowText(1) + platform::screen::RowText(2), "Please"), 0u);
}

// No console is opened here: the keys come from the local keyboard, and an empty line is passed
// over just as it is for a remote caller.
TEST_F(DialogueTest, DescriptionLocalModeReadsTheKeyboard) {
  door::SetLocalMode(true);
  platform::keyboard::Feed("\rFrom the sysop\r");
  EXPECT_EQ(AskDescription("B.ARJ"), "From the sysop");
}

struct YesNoCase {
  const char* typed;
  bool hang_up;
  bool yes;
  // How often the question must appear: once for each refused line and once for the accepted one.
  // "yes", "YES", "YN" and an empty line are refused before "Y", which makes 5. "  y" loses one
  // blank, is still not a bare letter, and so costs a second question.
  size_t asked;
};

TEST_F(DialogueTest, KeywordsWantedAcceptsOnlyAWholeYOrN) {
  const YesNoCase cases[] = {
      {"Y\r", false, true, 1},
      {"y\r", false, true, 1},
      {"N\r", false, false, 1},
      {"n\r", false, false, 1},
      {"yes\rYES\rYN\r\rY\r", false, true, 5},
      {" Y\r", false, true, 1},  // the one leading blank goes
      {"  y\rn\r", false, false, 2},
      {"maybe\r", true, false, 1},  // the caller leaves: no (the repeat is lost with him)
  };
  for (const YesNoCase& c : cases) {
    SCOPED_TRACE(c.typed);
    TearDown();
    SetUp();
    OpenConsole(true);
    Type(c.typed);
    if (c.hang_up) HangUp();
    EXPECT_EQ(AskKeywordsWanted(), c.yes);
    std::string got = Received();
    EXPECT_EQ(Count(got, kQuestion), c.asked) << got;
    if (!c.hang_up) {
      // The 2 is the length of kEol. The prefix is 10 + 2 + 35 + 8 = 55 bytes and, unlike the
      // description prompt, has no bell.
      EXPECT_EQ(got.substr(0, kYellow.size() + 2 + kQuestion.size() + kCyan.size()),
                kYellow + kEol + kQuestion + kCyan);
    }
  }
}

// The prompt colour returns after every line, including the empty one that ends the list, so the
// output finishes in yellow.
TEST_F(DialogueTest, KeywordsPromptByteForByte) {
  OpenConsole(true);
  Type("ab\r\r");
  Keywords keywords;
  AskKeywords(keywords);
  EXPECT_EQ(Received(), kYellow + "Please Enter Your KeyWords Below * 10 Char Per Word Max" +
                            kEol + "KeyWord # 1: " + kCyan + "ab" + kEol + kYellow +
                            "KeyWord # 2: " + kCyan + kEol + kYellow);
  EXPECT_TRUE(keywords.entered);
  EXPECT_EQ(keywords.slots[0], "ab");
}

// There are six slots but five questions; the last slot stays empty even when the caller has typed
// more.
TEST_F(DialogueTest, KeywordsFiveAtMostWithoutAnEmptyLine) {
  OpenConsole(false);
  Type("one\rtwo\rthree\rfour\rfive\rsix\r");
  Keywords keywords;
  AskKeywords(keywords);
  EXPECT_TRUE(keywords.entered);
  EXPECT_EQ(keywords.slots,
            (std::array<std::string, 6>{"one", "two", "three", "four", "five", ""}));
  std::string got = Received();
  EXPECT_NE(got.find("KeyWord # 5: "), std::string::npos);
  EXPECT_EQ(got.find("KeyWord # 6"), std::string::npos);
  EXPECT_EQ(got.find("six"), std::string::npos);  // left unread
}

TEST_F(DialogueTest, KeywordsEmptyFirstLeavesEverySlotEmpty) {
  OpenConsole(false);
  Type("\r");
  Keywords keywords;
  // Filled beforehand so that the clearing shows: an empty first answer replaces old keywords and
  // still counts as entered.
  keywords.slots = {"old", "old", "old", "old", "old", "old"};
  AskKeywords(keywords);
  EXPECT_TRUE(keywords.entered);
  EXPECT_EQ(keywords.slots, (std::array<std::string, 6>{}));
}

// With no carrier, `entered` stays false and old slots survive, which tells this case apart from
// an empty first answer.
TEST_F(DialogueTest, KeywordsCallerGoneChangesNothing) {
  OpenConsole(false);
  HangUp();
  WaitForCarrierLoss();
  Keywords keywords;
  keywords.slots[0] = "kept";
  AskKeywords(keywords);
  EXPECT_FALSE(keywords.entered);
  EXPECT_EQ(keywords.slots[0], "kept");
}

using DescFileTest = CallerFixture;

// A DIZ wins over an SDI already present. C.DIZ is chosen although file_id.diz was written before
// it, so "first" does not mean oldest.
TEST_F(DescFileTest, FindsTheFirstDizElseTheFirstSdiOfTheCurrentDirectory) {
  InDirectory here(dir.path());
  EXPECT_FALSE(FindDescFile().found);
  WriteFile(dir / "B.SDI", "x");
  DescFile desc = FindDescFile();
  EXPECT_TRUE(desc.found);
  EXPECT_EQ(desc.name, "B.SDI");
  WriteFile(dir / "file_id.diz", "x");  // a scan's unpacker may write lower case
  WriteFile(dir / "C.DIZ", "x");
  desc = FindDescFile();
  EXPECT_TRUE(desc.found);
  EXPECT_EQ(desc.name, "C.DIZ");
}

// Files go into the node directory, where ReadDescFile looks. Each CR LF becomes a single CR, an
// unfinished last line gains one, and an empty file gives an empty string.
TEST_F(DescFileTest, LongDescriptionKeepsFourteenLinesOfSeventyNine) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "Line " + std::to_string(i) + "\r\n";
  std::string expected;
  for (int i = 1; i <= 14; ++i) expected += "Line " + std::to_string(i) + "\r";
  // The 21 characters past column 79 are dropped, not wrapped: "next" follows directly as the
  // second line.
  const std::string long_line(100, 'x');
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {twenty, expected},
      {"0123456789\r\n0123456789\r\n0123456789\r\n",
       "0123456789\r0123456789\r0123456789\r"},
      {long_line + "\r\nnext\r\n", std::string(79, 'x') + "\rnext\r"},
      {"no end of line", "no end of line\r"},
      {"", ""},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "FILE_ID.DIZ", c.text);
    EXPECT_EQ(ReadDescFile("FILE_ID.DIZ"), c.expected);
  }
  WriteFile(dir / "FILE_ID.DIZ", "0123456789\r\n0123456789\r\n0123456789\r\n");
  // Three lines of 10 characters, each with one CR: 3 * 11 = 33.
  EXPECT_EQ(ReadDescFile("FILE_ID.DIZ").size(), 33u);
}

// FindDescFile searches the current directory while ReadDescFile reads from the node path, so a
// file can be found and then yield nothing but the message on row 20.
TEST_F(DescFileTest, DizInTheCurrentDirectoryWhileTheNodeDirectoryIsElsewhere) {
  platform::testing::TempDir elsewhere;
  WriteFile(elsewhere / "FILE_ID.DIZ", "not read\r\n");
  // Declared after `elsewhere`, so it is destroyed first and the working directory is restored
  // before that directory goes.
  InDirectory here(elsewhere.path());
  DescFile desc = FindDescFile();
  ASSERT_TRUE(desc.found);
  EXPECT_EQ(ReadDescFile(desc.name), "");
  const std::string message = "FILE_ID.DIZFile Not Found";
  EXPECT_EQ(platform::screen::RowText(20).substr(0, message.size()), message);
  EXPECT_EQ(platform::screen::At(20, 1).attr, 15);
  // Columns count from 1, so the message's length, 25, is also the column of its last character.
  EXPECT_EQ(platform::screen::At(20, static_cast<int>(message.size())).attr, 15);
}

// An archive unpacked by the scan may hold FILE_ID.DIZ as a symbolic link to any file the
// program can read: it is not read (the file would become every caller's to see).
TEST_F(DescFileTest, ADescriptionFileThatIsALinkIsNotRead) {
  WriteFile(dir / "SECRET.TXT", "the sysop's secret\r\n");
  std::filesystem::create_symlink(dir / "SECRET.TXT", dir / "FILE_ID.DIZ");
  EXPECT_EQ(ReadDescFile("FILE_ID.DIZ"), "");
  const std::string message = "FILE_ID.DIZFile Not Found";
  EXPECT_EQ(platform::screen::RowText(20).substr(0, message.size()), message);
}

}  // namespace
}  // namespace quillon::settledl
