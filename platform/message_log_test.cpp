#include "platform/message_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/clock.h"
#include "platform/screen.h"
#include "platform/testing.h"

namespace quillon::platform::message_log {
namespace {

class MessageLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLON_LOG", (dir_ / "node.log").c_str(), 1);
    ::setenv("QUILLON_CLOCK", "1993-06-01 10:30:00", 1);
    ::unsetenv("QUILLON_SYSLOG");
    std::remove((dir_ / "node.log").c_str());
    clock::ResetClockForTests();
    ResetMessageLogForTests();
    screen::ForgetScreenState();
  }
  void TearDown() override {
    ::unsetenv("QUILLON_LOG");
    ::unsetenv("QUILLON_CLOCK");
    ResetMessageLogForTests();
    screen::ForgetScreenState();
    clock::ResetClockForTests();
  }
  // The texts logged so far, without time, program and node.
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    std::istringstream in(testing::ReadFile(dir_ / "node.log"));
    for (std::string line; std::getline(in, line);) {
      size_t colon = line.find(": ");
      texts.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return texts;
  }
  testing::TempDir dir_;
};

TEST_F(MessageLogTest, ALineHoldsTimeProgramNodeAndText) {
  SetNode(3);
  Write("Error BiModem.Cfg could not be located  0");
  std::string log = testing::ReadFile(dir_ / "node.log");
  EXPECT_EQ(log, "1993-06-01 10:30:00 " + Format("Error BiModem.Cfg could not be located  0") + "\n");
  EXPECT_NE(log.find(" node 3: Error BiModem.Cfg"), std::string::npos) << log;
}

TEST_F(MessageLogTest, ControlBytesAreEscapedAndGlyphsWrittenAsUtf8) {
  Write(std::string("a\x1b[2Jb\r\nc\x7f") + "\xC9\xCD" + "C:\\WC\\");
  EXPECT_EQ(Texts(), std::vector<std::string>{"a\\x1B[2Jb\\x0D\\x0Ac\\x7F\xE2\x95\x94\xE2\x95\x90"
                                              "C:\\WC\\"});
}

TEST_F(MessageLogTest, BeforeTheNodeIsKnownTheNodeIsADash) {
  EXPECT_NE(Format("x").find(" node -: x"), std::string::npos) << Format("x");
}

TEST_F(MessageLogTest, NothingIsWrittenWithoutASetting) {
  ::unsetenv("QUILLON_LOG");
  ResetMessageLogForTests();
  Write("lost");
  EXPECT_FALSE(testing::ReadFile(dir_ / "node.log").size());
}

// The screen hands the log each row a program wrote, once the writing is done: the parts of
// one message written side by side make one line.
TEST_F(MessageLogTest, DirectWritesOfOneRowMakeOneMessageAtTheNextWait) {
  screen::Clear();
  screen::WriteAt(20, 1, 12, "Error");
  screen::WriteAt(20, 7, 15, "BiModem.Cfg could not be located  0");
  EXPECT_TRUE(Texts().empty());  // not yet: the program may add to the row
  screen::Render();
  EXPECT_EQ(Texts(), std::vector<std::string>{"Error BiModem.Cfg could not be located  0"});
}

TEST_F(MessageLogTest, TableOfScreenCases) {
  struct Case {
    const char* what;
    void (*show)();
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"a text replaced at once was still shown",
       [] {
         screen::WriteAt(4, 29, 15, "Validating Directories!");
         screen::WriteAt(4, 29, 15, std::string(23, ' '));
       },
       {"Validating Directories!"}},
      {"rows in the order written",
       [] {
         screen::WriteAt(13, 1, 15, "second row first");
         screen::WriteAt(12, 1, 15, "then the first");
       },
       {"second row first", "then the first"}},
      {"a blinking text is logged once",
       [] {
         for (int i = 0; i < 3; ++i) {
           screen::WriteAt(12, 25, 30, "No records available");
           screen::Render();
           screen::WriteAt(12, 25, 30, std::string(20, ' '));
           screen::Render();
         }
       },
       {"No records available"}},
      {"frames and erasing are drawn, not said",
       [] {
         screen::DrawAt(8, 9, 31, "\xC9\xCD\xCD\xBB");
         screen::DrawAt(9, 9, 31, "    ");
       },
       {}},
      {"the same text on a new screen is a new message",
       [] {
         screen::WriteAt(20, 1, 15, "Waiting");
         screen::Clear();
         screen::WriteAt(20, 1, 15, "Waiting");
       },
       {"Waiting", "Waiting"}},
      {"a text wrapping past column 80 is a message per row",
       [] { screen::WriteAt(1, 75, 15, "abcdefghij"); },
       {"abcdef", "ghij"}},
      {"the program's own teletype messages, line by line",
       [] { screen::WriteMessage("\r\nBad Open BiConfig:  100\r\n"); },
       {"Bad Open BiConfig:  100"}},
      {"the caller's conversation is not logged",
       [] { screen::Write("Enter your password: secret\r\n"); },
       {}},
  };
  for (const Case& c : cases) {
    SetUp();
    c.show();
    screen::FlushMessages();
    EXPECT_EQ(Texts(), c.logged) << c.what;
  }
}

}  // namespace
}  // namespace quillon::platform::message_log
