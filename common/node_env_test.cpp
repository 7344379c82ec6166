// Tests of the node environment: number conversion and fallbacks, NodeSuffix, the path
// variables and both fatal-error routines' screens and exits.
#include "common/node_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "common/messages.h"
#include "common/node_testing.h"
#include "platform/clock.h"
#include "platform/message_log.h"
#include "platform/testing.h"
#include "platform/screen.h"
#include "store/status.h"

namespace quillon::node {
namespace {

using testing::ScopedVariable;
using testing::ScreenProbe;
using ::testing::ExitedWithCode;

// The readers, the screen and the store status work on process-wide state, so each test begins
// with FreshNode() instead of relying on what an earlier test left.
class NodeEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FreshNode();
  }
};

// `value` is the expected low 16 bits, or nullopt where the text must be refused.
struct ConversionCase {
  const char* text;
  std::optional<uint16_t> value;
};

TEST_F(NodeEnvTest, ConvertsNumbersAsTheVariablesAreWritten) {
  // The wide values show the cut to 16 bits: "-$10" is -16, whose low bits are 0xFFF0; 2147483647
  // ends in 0xFFFF and -2147483648 in 0. The refused values just beside them mark both ends of the
  // 32-bit range.
  const ConversionCase cases[] = {
      {"3", 3},
      {"12", 12},
      {"  12", 12},
      {"+7", 7},
      {"-1", 0xFFFF},
      {"$1F", 31},
      {"$1f", 31},
      {"$2F8", 760},
      {"-$10", 0xFFF0},
      {"300", 300},
      {"70000", 70000 & 0xFFFF},
      {"2147483647", 0xFFFF},
      {"-2147483648", 0},
      {"$7FFFFFFF", 0xFFFF},
      {"007", 7},
      {"12 ", std::nullopt},  // trailing blank
      {"2F8", std::nullopt},  // hexadecimal without "$"
      {"1 2", std::nullopt},
      {"   ", std::nullopt},  // nothing after the blanks
      {"+", std::nullopt},
      {"$", std::nullopt},
      {"-$", std::nullopt},
      {"$G", std::nullopt},
      {"0x10", std::nullopt},
      {"2147483648", std::nullopt},  // past 32 bits signed
      {"-2147483649", std::nullopt},
      {"$80000000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"\t5", std::nullopt},
  };
  for (const ConversionCase& c : cases) {
    // The quotes in the failure text make leading and trailing blanks visible.
    EXPECT_EQ(ConvertNumber(c.text), c.value) << '"' << c.text << '"';
  }
}

// `expected` is an int so that one table can hold both the byte fields and the 16-bit base
// address.
struct FallbackCase {
  const char* variable;
  const char* value;  // nullptr: unset
  int expected;
};

TEST_F(NodeEnvTest, EachVariableFallsBackToItsDefaultOrItsFixedValue) {
  // Defaults as MAKEWILD.DAT would give them.
  constexpr uint8_t kNode = 9, kPort = 2, kIrq = 3;
  // Each default differs from its variable's fixed value for invalid text (255, 1, 4 and 0x3F8),
  // so a result shows which of the two fallbacks was taken.
  constexpr uint16_t kBase = 0x2E8;
  // 300 is a valid number cut to a byte, 300 - 256 = 44, not an invalid one. "2F8" lacks the "$"
  // and gives the fixed 0x3F8, which is 1016, while "$2F8" gives 760.
  const FallbackCase cases[] = {
      {"WCNODEID", nullptr, kNode},   {"WCNODEID", "", kNode},    {"WCNODEID", "x", 255},
      {"WCNODEID", "12 ", 255},       {"WCNODEID", " 12", 12},    {"WCNODEID", "300", 44},
      {"WCNODEID", "$1F", 31},        {"WCPORTID", nullptr, kPort}, {"WCPORTID", "", kPort},
      {"WCPORTID", "COM2", 1},        {"WCPORTID", "3", 3},       {"WCIRQID", nullptr, kIrq},
      {"WCIRQID", "", kIrq},          {"WCIRQID", "seven", 4},    {"WCIRQID", "$A", 10},
      {"WCBASEID", nullptr, kBase},   {"WCBASEID", "", kBase},    {"WCBASEID", "2F8", 1016},
      {"WCBASEID", "$2F8", 760},      {"WCBASEID", "$3e8", 1000},
  };
  for (const FallbackCase& c : cases) {
    ScopedVariable var(c.variable, c.value);
    // Without the reset a value stored by the row before could satisfy this one.
    ForgetEnvironmentState();
    // All four readers run for every row, but only the field of the row's own variable is
    // compared.
    GetNodeId(kNode);
    GetPortId(kPort);
    GetIrqId(kIrq);
    GetBaseId(kBase);
    const NodeEnvironment& e = Environment();
    std::string name = c.variable;
    // The last branch takes every other name as WCBASEID, so a further variable in the table needs
    // a branch of its own.
    int got = name == "WCNODEID"   ? e.node_number
              : name == "WCPORTID" ? e.port
              : name == "WCIRQID"  ? e.irq
                                   : e.base_address;
    EXPECT_EQ(got, c.expected) << c.variable << "=" << (c.value ? c.value : "(unset)");
  }
}

// PWLIST passes no default in: an unset or empty variable gives node 1, while invalid text gives
// 255 as it does for the door programs.
TEST_F(NodeEnvTest, PwListNodeIdDefaultsToOne) {
  const FallbackCase cases[] = {
      {"WCNODEID", nullptr, 1},
      {"WCNODEID", "", 1},
      {"WCNODEID", "abc", 255},
      {"WCNODEID", "4", 4},
  };
  for (const FallbackCase& c : cases) {
    ScopedVariable var(c.variable, c.value);
    GetPwListNodeId();
    EXPECT_EQ(Environment().node_number, c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(NodeEnvTest, NodeSuffixIsThreeDigits) {
  const std::pair<int, const char*> cases[] = {
      {0, "000"}, {3, "003"}, {9, "009"}, {10, "010"}, {12, "012"},
      {99, "099"}, {100, "100"}, {123, "123"}, {255, "255"},
  };
  for (const auto& [number, suffix] : cases) {
    EXPECT_EQ(NodeSuffix(static_cast<uint8_t>(number)), suffix);
  }
  // The trailing blank makes the text invalid, so the number is 255 and not the default 1, and the
  // suffix must follow the stored number.
  ScopedVariable var("WCNODEID", "12 ");
  GetNodeId(1);
  MakeNodeSuffix();
  EXPECT_EQ(Environment().node_suffix, "255");
}

TEST_F(NodeEnvTest, PathsAreTakenExactlyAsSet) {
  ScopedVariable home("HOMEPATH", "C:\\WC\\");
  ScopedVariable node("NODEPATH", "C:\\WC\\NODE1");  // no backslash: not repaired
  GetHomePath();
  GetNodePath();
  EXPECT_EQ(Environment().home_path, "C:\\WC\\");
  EXPECT_EQ(Environment().node_path, "C:\\WC\\NODE1");
  // File names are appended with nothing put between, so a NODEPATH without its closing backslash
  // runs into the name.
  EXPECT_EQ(Environment().node_path + "DOOR.SYS", "C:\\WC\\NODE1DOOR.SYS");
}

// The function pointer lets both path readers go through the same loop.
struct MissingPathCase {
  const char* variable;
  const char* value;
  void (*reader)();
  const char* message;
};

TEST_F(NodeEnvTest, MissingPathsEndTheProgramThroughFatalError) {
  const MissingPathCase cases[] = {
      {"HOMEPATH", nullptr, GetHomePath, msg::kNoHomePath},
      {"HOMEPATH", "", GetHomePath, msg::kNoHomePath},
      {"NODEPATH", nullptr, GetNodePath, msg::kNoNodePath},
      {"NODEPATH", "", GetNodePath, msg::kNoNodePath},
  };
  for (const MissingPathCase& c : cases) {
    ScopedVariable var(c.variable, c.value);
    // EXPECT_EXIT runs its statement in a child process, whose screen the test cannot see
    // directly. The probe is therefore made out here, armed in the child just before the call, and
    // read after the child has ended.
    ScreenProbe probe;
    EXPECT_EXIT(
        {
          probe.Arm();
          c.reader();
        },
        ExitedWithCode(0), "");
    ScreenProbe::Screen s = probe.Read();
    ASSERT_TRUE(s.written);
    // The label ends at column 5 and the message starts at 7, hence one blank between them. The "
    // 0" is the two blanks and the store's error number, no store failure having been set.
    EXPECT_EQ(s.Row(20), std::string("Error ") + c.message + "  0");
  }
}

TEST_F(NodeEnvTest, FatalErrorClearsShowsWaitsAndExitsWithZero) {
  ScreenProbe probe;
  EXPECT_EXIT(
      {
        platform::screen::WriteAt(1, 1, 0x1E, "left over");
        platform::screen::WriteAt(20, 60, 0x1E, "left over");
        store::Fail(10110);
        probe.Arm();
        FatalError("Attempted to add record");
      },
      ExitedWithCode(0), "");
  ScreenProbe::Screen s = probe.Read();
  ASSERT_TRUE(s.written) << "the exit handlers did not run";
  const std::string body = "Attempted to add record  10110";
  // Comparing the whole row also checks the clearing: the "left over" at column 60 would otherwise
  // still stand behind the message.
  EXPECT_EQ(s.Row(20), "Error " + body);
  EXPECT_EQ(s.Text(20, 1, 5), "Error");
  EXPECT_TRUE(s.AttrRun(20, 1, 5, 12));
  EXPECT_EQ(s.Text(20, 7, body.size()), body);
  EXPECT_TRUE(s.AttrRun(20, 7, body.size(), 15));
  EXPECT_EQ(s.Row(1), "");  // cleared first
  // Only a lower bound, the 2000 ms wait; the rest of the exit may add to it.
  EXPECT_GE(s.elapsed_ms, 2000u);
}

TEST_F(NodeEnvTest, PwListFatalErrorWritesWithoutClearingAndReturns) {
  platform::screen::WriteAt(1, 1, 0x1E, "title stays");
  store::Fail(9903);
  // Compared for exact equality below, so the test needs a clock that stands still unless
  // something waits.
  uint64_t before = platform::clock::Milliseconds();
  PwListFatalError("Unable to open file database");
  EXPECT_EQ(platform::clock::Milliseconds(), before);  // no wait
  EXPECT_EQ(platform::screen::RowText(1).substr(0, 11), "title stays");
  const std::string row = platform::screen::RowText(20);
  EXPECT_EQ(row.substr(0, 10), "* ERROR * ");
  // Column 11 is index 10. The message has 28 characters and the number 4, together 32, with no
  // blanks between them, unlike in FatalError.
  EXPECT_EQ(row.substr(10, 32), "Unable to open file database9903");
  for (int c = 1; c <= 10; ++c) EXPECT_EQ(platform::screen::At(20, c).attr, 12) << c;
  // Column 42 is the last digit of the number: 10 columns of label and 32 of text.
  for (int c = 11; c <= 42; ++c) EXPECT_EQ(platform::screen::At(20, c).attr, 15) << c;
}

// Every end on row 20 shares one layout: the label, the text beside it, the lines under it
// on rows 21 and 22 in white; the door programs' form clears first, PWLIST's does not.
TEST_F(NodeEnvTest, TheFatalScreenPlacesEachFormsLines) {
  // The expected columns count from 1, as WriteAt does.
  struct Case {
    FatalScreen fatal;
    const char* label;
    int text_column, below_column;
  };
  // The first two cases leave `below_column` at 0, so the lines fall under the text at 7 or 11;
  // the third sets 7 and moves only the lines, not the text.
  const Case cases[] = {
      {{.text = "text", .below = {"first", "second"}}, "Error", 7, 7},
      {{.form = FatalForm::kPwList, .text = "text", .below = {"first", "second"}}, "* ERROR * ",
       11, 11},
      {{.form = FatalForm::kPwList, .text = "text", .below = {"first", "second"},
        .below_column = 7},
       "* ERROR * ", 11, 7},
  };
  namespace screen = platform::screen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + std::to_string(c.below_column));
    // Starts each case on a fresh screen, so rows written by the case before cannot pass for its
    // own; the title is then there for the door form to clear and for PWLIST's to keep.
    screen::ForgetScreenState();
    screen::WriteAt(1, 1, 0x1E, "title");
    ShowFatalScreen(c.fatal);
    const bool door = c.fatal.form == FatalForm::kDoor;
    EXPECT_EQ(screen::RowText(1).substr(0, 5), door ? "     " : "title");
    const std::string label = c.label;
    EXPECT_EQ(screen::RowText(20).substr(0, label.size()), label);
    for (size_t i = 0; i < label.size(); ++i) EXPECT_EQ(screen::At(20, 1 + int(i)).attr, 12);
    // RowText is indexed from 0 and the columns from 1, hence the - 1.
    EXPECT_EQ(screen::RowText(20).substr(c.text_column - 1, 4), "text");
    EXPECT_EQ(screen::At(20, c.text_column).attr, 15);
    // The blank after the word is part of the comparison, so text running on behind it would fail.
    EXPECT_EQ(screen::RowText(21).substr(c.below_column - 1, 6), "first ");
    EXPECT_EQ(screen::RowText(22).substr(c.below_column - 1, 7), "second ");
    EXPECT_EQ(screen::At(21, c.below_column).attr, 15);
    EXPECT_EQ(screen::At(22, c.below_column).attr, 15);
  }
  // An empty line leaves its row as it was.
  screen::ForgetScreenState();
  screen::WriteAt(21, 1, 7, "kept");
  // The empty first line must neither blank row 21 nor pull "second" up from row 22; with PWLIST's
  // form it lands at column 11, index 10.
  ShowFatalScreen({.form = FatalForm::kPwList, .text = "text", .below = {"", "second"}});
  EXPECT_EQ(screen::RowText(21).substr(0, 4), "kept");
  EXPECT_EQ(screen::RowText(22).substr(10, 6), "second");
}

// The screen shows the store's number as it always has; the message log gets, beside it,
// what the store knows of the failure: the file, the key, the page and why.
TEST_F(NodeEnvTest, TheMessageLogGetsTheStoreFailuresDetail) {
  platform::testing::TempDir dir;
  const std::string log = dir.path() + "QUILLON.LOG";
  ScopedVariable setting("QUILLON_LOG", log.c_str());
  platform::message_log::ResetMessageLogForTests();
  // Gives the detail its parts: the 2 and the 17 come back in the log as "key 2 page 17", followed
  // by the reason.
  store::NoteDamage("C:\\WC\\USERS.IX", 2, 17, 0, "item count 70 above 62");
  store::Fail(10190);
  PwListFatalError("Unable to read user database");
  EXPECT_EQ(platform::screen::RowText(20).substr(10, 33), "Unable to read user database10190");
  // Drops the first failure's detail; otherwise the second message could be logged with the damage
  // of the first.
  store::ClearStatus();
  store::Fail(9903);  // nothing known beside the number: nothing more is logged
  PwListFatalError("Unable to open file database");
  // The second message has no detail, so LogStoreDetail returns before its own flush and the
  // message must be pushed to the log here.
  platform::screen::FlushMessages();
  platform::message_log::ResetMessageLogForTests();
  const std::string text = platform::testing::ReadFile(log);
  const size_t shown = text.find("Unable to read user database10190");
  const size_t detail = text.find("store: C:\\WC\\USERS.IX key 2 page 17: item count 70 above 62");
  ASSERT_NE(shown, std::string::npos) << text;
  ASSERT_NE(detail, std::string::npos) << text;
  // Holds only because LogStoreDetail flushes the screen's message before it writes the detail.
  EXPECT_LT(shown, detail);
  // `detail` points at the first "store:", so searching from one further on finds only a second
  // one, which the failure without detail must not produce.
  EXPECT_EQ(text.find("store:", detail + 1), std::string::npos) << text;
  EXPECT_NE(text.find("Unable to open file database9903"), std::string::npos) << text;
}

}  // namespace
}  // namespace quillon::node
