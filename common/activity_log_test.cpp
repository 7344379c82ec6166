// Tests of the activity log, DOOR.SYS (its lines, its mode, its erasure on every way out)
// and the erasures of the node's work files with their messages.
#include "common/activity_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/day_number.h"
#include "common/db_testing.h"
#include "common/node_env.h"
#include "common/user_db_access.h"
#include "platform/idle.h"
#include "platform/runtime.h"

namespace quillon::node {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// Checks what the log, DOOR.SYS and erase functions leave on disk, on the local screen and in the
// process's exit code. SetUp builds node 7 with one caller in a fresh user database, and the tests
// then compare whole files or screen row 20, where a failed erase is reported. Tests that end the
// program run it in a child process through EXPECT_EXIT, and the parent then looks at the files
// the child left.
class ActivityLogTest : public db::testing::DatabaseTest {
 protected:
  // DoorSysText draws on three sources, and all are filled here: the node environment, the
  // caller's database record and the node info in Files(). The record must be in the database
  // because WriteDoorSys loads it again before building the text.
  void SetUp() override {
    DatabaseTest::SetUp();
    ResetDoorSysForTests();
    NodeEnvironment& env = Environment();
    // The trailing slash is needed: file names are appended to node_path directly.
    env.node_path = Path("NODE7/");
    env.node_number = 7;
    env.node_suffix = "007";
    env.port = 2;
    fs::create_directories(Path("NODE7/EP"));
    db::OpenUserDatabase();
    db::UserRecord user = MakeUser("JANE CALLER");
    ASSERT_TRUE(user.SetDoorSysLine12("555-1234"));
    ASSERT_TRUE(user.SetDoorSysLine13("555-9876"));
    ASSERT_TRUE(user.SetDoorSysLine14("SECRET"));
    user.SetDoorSysLine16(42);
    user.SetDoorSysLine21(3);
    user.SetLastCallDate(DayNumber(1992, 3, 5));
    user.SetMinutesLeft(1200);
    user.SetUserFlags(db::UserRecord::kAnsiColour);
    AddUser(user);
    NodeInfoRecord& node = Files().node;
    ASSERT_TRUE(node.SetCallerName("JANE CALLER"));
    ASSERT_TRUE(node.SetLocation("SPRINGFIELD"));
    ASSERT_TRUE(node.SetSecurityText("NORMAL"));
    node.SetConnectSpeed(14400);
    Files().port_speed = 19200;  // the fixed port speed
  }
  // The DOOR.SYS state is global to the process, so the exit handler is taken out here and the
  // noted path forgotten; otherwise they would carry over into the next test.
  void TearDown() override {
    ResetDoorSysForTests();
    DatabaseTest::TearDown();
  }

  std::string DoorSys() const { return Path("NODE7/DOOR.SYS"); }

  // Splits at CR LF only. A last piece without one gets a marker, so "a\r\nb" gives "a" and "b<no
  // CR LF>" and cannot pass for a properly ended line. A final CR LF adds no empty line.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find("\r\n", at);
      if (end == std::string::npos) {
        lines.push_back(text.substr(at) + "<no CR LF>");
        break;
      }
      lines.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }
};

// The builders copy names as given, which is why the lower-case game.zip stays lower-case.
TEST_F(ActivityLogTest, LinesOfTheThreeEvents) {
  EXPECT_EQ(CancelledUploadLine("GAME.ZIP"), "      * Upload cancelled by caller for file: GAME.ZIP");
  EXPECT_EQ(UploadLine("README.TXT", "General Files"),
            "      * File [README.TXT] UPLOADED via BiModem into General Files");
  EXPECT_EQ(DescriptionLine("A text"), "      - Desc: A text");
  EXPECT_EQ(DownloadLine("game.zip", 2, "165"),
            "      * File [game.zip] downloaded from (Area 2) via BiModem (CPS = 165)");
}

TEST_F(ActivityLogTest, AppendsToTheLogAndCreatesAMissingOne) {
  const std::string log = Path("ACTIVITY.007");
  AppendActivity("first");
  EXPECT_EQ(ReadFile(log), "first\r\n");
  AppendActivity("second", "third");
  EXPECT_EQ(ReadFile(log), "first\r\nsecond\r\nthird\r\n");
}

// A record's lines after a kill: what reached the log then is not written again, and a log
// that holds something else after the noted length gets all of them.
TEST_F(ActivityLogTest, ResumedLinesAreWrittenOnce) {
  // "old\r\n" is 5 bytes, the length noted before the record. With "one\r\ntw" after it, those 7
  // bytes are a prefix of the 10 expected, so only "o\r\n" is added. "other\r\n" is no prefix, so
  // both lines follow it.
  const std::string log = Path("ACTIVITY.007");
  struct Case {
    std::string there;  // after the noted length
    std::string after;
  } cases[] = {
      {"", "one\r\ntwo\r\n"},
      {"one\r\n", "one\r\ntwo\r\n"},
      {"one\r\ntw", "one\r\ntwo\r\n"},
      {"one\r\ntwo\r\n", "one\r\ntwo\r\n"},
      {"other\r\n", "other\r\none\r\ntwo\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.there);
    WriteFile(log, "old\r\n" + c.there);
    EXPECT_EQ(ActivityLength(), 5 + c.there.size());
    ResumeActivity({"one", "two"}, 5);
    EXPECT_EQ(ReadFile(log), "old\r\n" + c.after);
  }
  // With no log there is nothing to compare, so the length counts as 0 and the lines go through
  // the ordinary append, which creates the file.
  fs::remove(log);
  EXPECT_EQ(ActivityLength(), 0u);
  ResumeActivity({"one"}, 0);
  EXPECT_EQ(ReadFile(log), "one\r\n");
}

// A line end or an ESC sequence inside a line (a name or description from outside, an area
// name) can neither start a forged line nor reach the terminal the sysop reads the log on.
TEST_F(ActivityLogTest, ControlCharactersInALineAreWrittenEscaped) {
  // The NUL is added as a separate one-character string, since a C string literal passed without a
  // length would end at it. It must come out as \x00 rather than cut the description short.
  AppendActivity(UploadLine("A.ZIP\r\n      * File [FAKE.ZIP]", "Up\x1b[2J"),
                 DescriptionLine(std::string("bell\x07 nul", 9) + std::string(1, '\0')));
  EXPECT_EQ(ReadFile(Path("ACTIVITY.007")),
            "      * File [A.ZIP\\x0D\\x0A      * File [FAKE.ZIP]] UPLOADED via BiModem into "
            "Up\\x1B[2J\r\n"
            "      - Desc: bell\\x07 nul\\x00\r\n");
}

TEST_F(ActivityLogTest, AnUnwritableLogIsPassedOverAndLeavesNoFailureBehind) {
  fs::create_directory(Path("ACTIVITY.007"));  // a directory where the log belongs
  platform::screen::ForgetScreenState();
  AppendActivity("lost", "also lost");
  EXPECT_TRUE(fs::is_directory(Path("ACTIVITY.007")));
  // Row 20 would hold a message had the failed append been reported like a failed erase.
  EXPECT_EQ(Row(20), "");
  // The next file operation is judged on its own.
  WriteFile(Path("NODE7/SCANFILE.BAD"), "x");
  EraseScanBad();
  EXPECT_FALSE(fs::exists(Path("NODE7/SCANFILE.BAD")));
  EXPECT_EQ(Row(20), "");
}

TEST_F(ActivityLogTest, DoorSysOfTheNodeSevenCaller) {
  WriteDoorSys();
  std::vector<std::string> lines = Lines(ReadFile(DoorSys()));
  const std::vector<std::string> want = {
      "COM2:", "14400", "8", "7", "19200", "Y", "Y", "Y", "Y", "JANE CALLER", "SPRINGFIELD",
      "555-1234", "555-9876", "SECRET", "NORMAL", "42", " 3/05/92", "6464", "1200", "GR", "3"};
  EXPECT_EQ(lines, want);
}

// Only the month is padded with a space; day and year get zeros. The year is taken modulo 100, so
// 2001 becomes 01.
TEST_F(ActivityLogTest, DoorSysDates) {
  EXPECT_EQ(DoorSysDate(DayNumber(1992, 3, 5)), " 3/05/92");
  EXPECT_EQ(DoorSysDate(DayNumber(1993, 12, 31)), "12/31/93");
  EXPECT_EQ(DoorSysDate(DayNumber(2001, 1, 9)), " 1/09/01");
}

TEST_F(ActivityLogTest, DoorSysIsTheOwnersOnlyAlsoOverAWiderOldOne) {
  // Much longer than the new text and without a CR LF: had the old file been overwritten in place,
  // its tail would show up as an extra, marked line.
  WriteFile(DoorSys(), std::string(4000, 'x'));
  ::chmod(DoorSys().c_str(), 0644);
  WriteDoorSys();
  struct stat st{};
  ASSERT_EQ(::stat(DoorSys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Lines(ReadFile(DoorSys())).size(), 21u);  // the old one's bytes are gone
}

TEST_F(ActivityLogTest, DoorSysThatCannotBeWrittenStopsWithTheIoError) {
  // A directory at the name makes the creation fail, and IoCheck then ends the child with that
  // error as its exit code.
  fs::create_directory(DoorSys());
  EXPECT_EXIT(
      {
        ExpectExit();
        WriteDoorSys();
      },
      ::testing::ExitedWithCode(5), "");
}

// The child leaves with code 3 through _Exit, which skips exit handlers, if DOOR.SYS was never
// written. Without that check the parent would also find no file when the write had done nothing.
TEST_F(ActivityLogTest, DoorSysIsGoneAfterAFatalError) {
  EXPECT_EXIT(
      {
        ExpectExit();
        WriteDoorSys();
        if (!fs::exists(DoorSys())) std::_Exit(3);
        FatalError("Something failed");
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(DoorSys()));
}

TEST_F(ActivityLogTest, DoorSysIsGoneAfterTheIoErrorStopAndASignal) {
  EXPECT_EXIT(
      {
        ExpectExit();
        WriteDoorSys();
        platform::rt::IoErrorStop(101);
      },
      ::testing::ExitedWithCode(101), "");
  EXPECT_FALSE(fs::exists(DoorSys()));
  // The child's loop never returns by itself, so exit code 0 can only come from the signal being
  // acted on.
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          ExpectExit();
          platform::idle::InstallSignalHandlers();
          WriteDoorSys();
          ::raise(sig);
          for (;;) platform::idle::Idle(10);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(DoorSys())) << sig;
  }
}

// EraseDoorSys leaves the exit handler installed but empties the path it works from. The handler
// still runs on Halt, finds no path and deletes nothing.
TEST_F(ActivityLogTest, ErasedDoorSysIsNotTouchedAgainOnTheWayOut) {
  EXPECT_EXIT(
      {
        ExpectExit();
        WriteDoorSys();
        EraseDoorSys();
        // Someone else's file of that name, made after the erase, stays.
        WriteFile(DoorSys(), "another program's");
        platform::rt::Halt(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(DoorSys()), "another program's");
}

TEST_F(ActivityLogTest, ErasesWithoutMessages) {
  const std::string ep = Path("NODE7/EP/");
  for (const char* name : {"SCANFILE.BAD", "FILE_ID.DIZ", "DOOR.SYS"}) {
    WriteFile(Path(std::string("NODE7/") + name), "x");
  }
  for (const char* name : {"DSZ.LOG", "BIMODEM.007", "ULAREA.007"}) WriteFile(ep + name, "x");
  platform::screen::ForgetScreenState();
  // FILE_ID.DIZ is erased with the default only_when_present, so the second round below passes
  // silently. EraseDoorSys is not repeated there because it tries the delete regardless and would
  // report the missing file.
  EraseScanBad();
  EraseDescFile("FILE_ID.DIZ");
  EraseDoorSys();
  EraseTransferFiles();
  for (const char* name : {"SCANFILE.BAD", "FILE_ID.DIZ", "DOOR.SYS", "EP/DSZ.LOG",
                           "EP/BIMODEM.007", "EP/ULAREA.007"}) {
    EXPECT_FALSE(fs::exists(Path(std::string("NODE7/") + name))) << name;
  }
  EXPECT_EQ(Row(20), "");
  // Missing files that need only be erased when present: no message either.
  EraseScanBad();
  EraseDescFile("FILE_ID.DIZ");
  EraseTransferFiles();
  EXPECT_EQ(Row(20), "");
}

// The three erasures are independent: a missing DSZ.LOG is skipped without a message and does not
// stop the two after it.
TEST_F(ActivityLogTest, NoDszLogStillErasesTheOtherTwo) {
  const std::string ep = Path("NODE7/EP/");
  WriteFile(ep + "BIMODEM.007", "x");
  WriteFile(ep + "ULAREA.007", "\x01\x00");
  EraseTransferFiles();
  EXPECT_FALSE(fs::exists(ep + "BIMODEM.007"));
  EXPECT_FALSE(fs::exists(ep + "ULAREA.007"));
  EXPECT_EQ(Row(20), "");
}

// A directory where the file belongs cannot be erased: each erase says so on a cleared
// screen, and the program goes on.
TEST_F(ActivityLogTest, EveryEraseFailureMessage) {
  struct Case {
    const char* entry;  // under NODE7/
    void (*erase)();
    const char* message;
  };
  // Lambdas without captures convert to the plain function pointer in Case. DESC.SDI takes the
  // path that deletes without looking first; the other description file is looked up before.
  const Case cases[] = {
      {"DOOR.SYS", [] { EraseDoorSys(); }, "ERROR - Could not erase DOOR.SYS"},
      {"SCANFILE.BAD", [] { EraseScanBad(); }, "ERROR - Could not erase SCANFILE.BAD"},
      {"FILE_ID.DIZ", [] { EraseDescFile("FILE_ID.DIZ"); }, "ERROR - Could not erase FILE_ID.DIZ"},
      {"DESC.SDI", [] { EraseDescFile("DESC.SDI", false); }, "ERROR - Could not erase DESC.SDI"},
      {"EP/DSZ.LOG", [] { EraseTransferFiles(); }, "ERROR - Could not erase DSZ.LOG"},
      {"EP/BIMODEM.007", [] { EraseTransferFiles(); }, "ERROR - Could not erase BIMODEM.007"},
      {"EP/ULAREA.007", [] { EraseTransferFiles(); }, "ERROR - Could not erase ULAREA.007"},
  };
  for (const Case& c : cases) {
    const std::string entry = Path(std::string("NODE7/") + c.entry);
    // The inner directory keeps the entry from being empty, so it could not be removed even as a
    // directory.
    fs::create_directories(entry + "/inside");
    platform::screen::ForgetScreenState();
    // Text away from row 20 shows whether the report clears the screen or merely writes over its
    // own row.
    platform::screen::WriteAt(5, 1, 7, "left over");
    c.erase();
    EXPECT_EQ(Row(20), c.message) << c.entry;
    EXPECT_EQ(platform::screen::At(20, 1).attr, 15) << c.entry;
    EXPECT_EQ(Row(5), "") << "the screen is cleared first";
    // The three EP cases call the same function, so an entry left behind would fail again in the
    // next case and blur which message belongs to it.
    fs::remove_all(entry);
  }
  // Always tried: the description file before the walk and DOOR.SYS, also when missing.
  platform::screen::ForgetScreenState();
  // Passing false skips the lookup, so deleting a name that does not exist counts as a failure and
  // is reported.
  EraseDescFile("GONE.DIZ", false);
  EXPECT_EQ(Row(20), "ERROR - Could not erase GONE.DIZ");
}

}  // namespace
}  // namespace quillon::node
