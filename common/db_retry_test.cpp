// Tests of the lock-retry decision: screens, back-off, give-up and the shared counter.
#include "common/db_retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/screen.h"
#include "store/status.h"

namespace quillon::db {
namespace {

namespace screen = platform::screen;
namespace clock = platform::clock;

// Drives LockRetry as a caller's loop would, passing true for a lock conflict and false for any
// other result, and reads the outcome from the screen cells, the clock and the shared state. The
// fixture gives its tests fresh screen and database state, a fixed random seed and virtual delays,
// so that the back-offs need no real waiting. The tests without the fixture compare the slot and
// wording lookups with literal values.
class LockRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::SetVirtualDelays(true);
    clock::Randomize(7);
    screen::ForgetScreenState();
    ForgetDatabaseState();
    // Set after ForgetDatabaseState, which would empty the word again; the give-up message shows
    // it.
    Databases().retry.lock_word = "USER";
    store::Fail(10330);  // the write lock cannot be taken
  }
  // Takes back the error from SetUp, which would otherwise outlast the test in the shared status.
  void TearDown() override { store::ClearStatus(); }

  static std::string Row20() {
    std::string row = screen::RowText(20);
    // Drops the blanks that pad a shorter message. On a blank row find_last_not_of gives npos,
    // npos + 1 wraps to 0 and the result is empty.
    return row.substr(0, row.find_last_not_of(' ') + 1);
  }
};

TEST_F(LockRetryTest, CountsRetriesOnRowTwenty) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(LockRetry(true));
    // The number counts the retries before this one, so three conflicts show #0, #1 and #2.
    EXPECT_EQ(Row20(), "Lock retry #" + std::to_string(i));
    EXPECT_EQ(screen::At(20, 1).attr, 15);
  }
  EXPECT_TRUE(LockRetry(false));
  EXPECT_EQ(Databases().retry.retries, 0);
  EXPECT_FALSE(Databases().retry.message_shown);
}

TEST_F(LockRetryTest, BackOffIsFiveHundredToNineHundredNinetyNineAndRepeatable) {
  auto delays = [] {
    std::vector<uint64_t> out;
    for (int i = 0; i < 20; ++i) {
      uint64_t before = clock::Milliseconds();
      EXPECT_FALSE(LockRetry(true));
      out.push_back(clock::Milliseconds() - before);
    }
    // Resets the counter, so both runs start at retry 0; 20 conflicts stay below the 50 after
    // which no pause follows.
    LockRetry(false);
    return out;
  };
  clock::Randomize(99);
  std::vector<uint64_t> first = delays();
  // Without the same seed again, the second run would go on with the numbers that follow.
  clock::Randomize(99);
  std::vector<uint64_t> second = delays();
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_GE(first[i], 500u);
    EXPECT_LE(first[i], 999u + 5u);  // a few real milliseconds may pass besides
    // The same seed gives the same pauses (real milliseconds aside).
    EXPECT_NEAR(static_cast<double>(first[i]), static_cast<double>(second[i]), 5.0);
  }
}

TEST_F(LockRetryTest, GivesUpAfterFiftyRetries) {
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(LockRetry(true)) << i;
  EXPECT_EQ(Row20(), "Lock retry #49");
  // The 51st conflict finds retries at 50; the error number then follows the lock word without a
  // blank.
  EXPECT_TRUE(LockRetry(true));
  EXPECT_EQ(Row20(), "Unable to lock file USER10330");
  EXPECT_EQ(screen::At(20, 1).attr, 15);
  // The counter stays: a conflict right after a give-up is given up at its first try.
  uint64_t before = clock::Milliseconds();
  EXPECT_TRUE(LockRetry(true));
  // The shortest back-off is 500 ms, so a smaller difference shows that none was waited.
  EXPECT_LT(clock::Milliseconds() - before, 500u);
  // A try that is no conflict resets it.
  EXPECT_TRUE(LockRetry(false));
  EXPECT_FALSE(LockRetry(true));
  // Also shows that this 13-character text blanked the rest of the 29-character give-up message.
  EXPECT_EQ(Row20(), "Lock retry #0");
}

TEST_F(LockRetryTest, CornerCellsArePutBack) {
  screen::WriteAt(1, 65, 0x1E, "0123456789ABCDEF");
  EXPECT_FALSE(LockRetry(true));
  screen::WriteAt(1, 65, 0x07, "................");  // something wrote there meanwhile
  EXPECT_TRUE(LockRetry(false));
  // Columns count from 1 but the string from 0, so column 65 is at index 64; 16 cells reach column
  // 80.
  EXPECT_EQ(screen::RowText(1).substr(64, 16), "0123456789ABCDEF");
  EXPECT_EQ(screen::At(1, 65).attr, 0x1E);
  EXPECT_EQ(screen::At(1, 80).attr, 0x1E);
}

TEST_F(LockRetryTest, SuccessWithoutConflictLeavesTheScreenAlone) {
  screen::WriteAt(1, 65, 0x07, "corner");
  screen::WriteAt(20, 1, 0x07, "row twenty");
  // No message was shown before, so nothing may be put back: the saved cells hold nothing taken
  // from this screen and would overwrite the corner.
  EXPECT_TRUE(LockRetry(false));
  EXPECT_EQ(Row20(), "row twenty");
  EXPECT_EQ(screen::RowText(1).substr(64, 6), "corner");
}

TEST(DatabaseSlotTest, WordsAndKeyCounts) {
  EXPECT_EQ(SlotWord(DatabaseSlot::Msg), "MSG");
  EXPECT_EQ(SlotWord(DatabaseSlot::User), "USER");
  EXPECT_EQ(SlotWord(DatabaseSlot::File), "FILE");
  EXPECT_EQ(SlotKeyCount(DatabaseSlot::Msg), 6);
  EXPECT_EQ(SlotKeyCount(DatabaseSlot::User), 4);
  EXPECT_EQ(SlotKeyCount(DatabaseSlot::File), 6);
  EXPECT_EQ(static_cast<int>(DatabaseSlot::User), 1);
}

TEST(ProgramTextsTest, EachProgramsWording) {
  struct Case {
    Program program;
    const char* init_failed;
    const char* exit_network_failed;
    uint8_t exit_network_attr;
    const char* no_memory;
    const char* create_user_failed;
    const char* open_user_failed;
    bool applies_open_mode;
    bool own_fatal_routine;
  };
  // Spelled out rather than taken from the msg constants, so that a changed constant fails here;
  // the capital in "To" and the missing full stop for kStageDl belong to the wording.
  const Case cases[] = {
      {Program::kSettleDl, "ERROR initializing filer", "Unable to exit network successfully.", 14,
       "Insufficient Memory Available", "Unable to create user database",
       "Unable to open user database", true, false},
      {Program::kSettleUl, "ERROR initializing filer", "Unable to exit network successfully.", 14,
       "Insufficient Memory Available", "Unable to create user database",
       "Unable to open user database", true, false},
      {Program::kStageDl, "Error initializing filer", "Unable To exit network successfully", 15,
       "Insufficient Memory Available", "Unable To create user database",
       "Unable To open user database", false, false},
      {Program::kStageUl, "ERROR initializing filer", "Unable To exit network successfully.", 15,
       "Insufficient Memory Available", "Unable To create user database",
       "Unable To open user database", false, false},
      {Program::kPwList, "ERROR initializing filer", "Unable To exit network successfully.", 15,
       "Insufficient Memory To run PWLIST", "Unable to create user database",
       "Unable to open user database", true, true},
  };
  for (const Case& c : cases) {
    const ProgramTexts& t = Texts(c.program);
    const int p = static_cast<int>(c.program);
    EXPECT_STREQ(t.init_failed, c.init_failed) << p;
    EXPECT_STREQ(t.exit_network_failed, c.exit_network_failed) << p;
    EXPECT_EQ(t.exit_network_attr, c.exit_network_attr) << p;
    EXPECT_STREQ(t.no_memory, c.no_memory) << p;
    EXPECT_STREQ(t.create_user_failed, c.create_user_failed) << p;
    EXPECT_STREQ(t.open_user_failed, c.open_user_failed) << p;
    EXPECT_EQ(t.applies_open_mode, c.applies_open_mode) << p;
    EXPECT_EQ(t.own_fatal_routine, c.own_fatal_routine) << p;
  }
}

}  // namespace
}  // namespace quillon::db
