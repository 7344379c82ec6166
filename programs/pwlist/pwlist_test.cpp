// PWLIST's routines in process: the colours by video mode, the list from key 4 whatever the
// master record's file count, the blinking no-records text, and the run's screen while the
// status window is up and at the end.
#include "programs/pwlist/pwlist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/db_testing.h"
#include "common/file_db_access.h"
#include "platform/idle.h"
#include "platform/window.h"
#include "programs/pwlist/messages.h"
#include "programs/pwlist/pwlist_run.h"
#include "tools/bbsmaker/bbsmaker.h"

namespace quillon::pwlist {
namespace {

namespace fs = std::filesystem;
namespace scr = platform::screen;
namespace win = platform::window;
using db::FileRecord;
using node::testing::ScreenProbe;

TEST(PwListAttributes, ColourModeAndEveryOtherDisplay) {
  struct Case {
    uint8_t mode;
    uint8_t title_window, title, notice, status;
  } cases[] = {{3, 31, 27, 30, 49}, {7, 7, 15, 15, 112}, {2, 7, 15, 15, 112}};
  for (const Case& c : cases) {
    const ScreenAttributes a = ChooseAttributes(c.mode);
    // `int{}` makes a failure print the mode as a number, since a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(a.title_window.window, c.title_window) << int{c.mode};
    EXPECT_EQ(a.title_window.frame, c.title_window);
    EXPECT_EQ(a.title_window.header, c.title_window);
    EXPECT_EQ(a.title, c.title);
    EXPECT_EQ(a.notice, c.notice);
    EXPECT_EQ(a.status_window.window, c.status);
    EXPECT_EQ(a.status_window.frame, c.status);
    EXPECT_EQ(a.status_window.header, c.status);
    EXPECT_EQ(a.status, c.status);
  }
}

// The flag is separate from the password so that a test can store either one without the other.
struct FileSpec {
  std::string name;
  std::string password;
  bool flag;  // Flags bit 3
};

class PwListTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    win::ResetWindowsForTests();
    db::SetProgram(Program::kPwList);
    saved_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    win::ResetWindowsForTests();
    DatabaseTest::TearDown();
  }

  // Opens and closes the database itself, so GeneratePasswordList starts from a closed one as it
  // does in a real run. It returns void because the ASSERT macros need that.
  static void AddFiles(const std::vector<FileSpec>& files) {
    db::OpenFileDatabase();
    for (const FileSpec& f : files) {
      FileRecord r = MakeFile(f.name);
      ASSERT_TRUE(r.SetPassword(f.password));
      if (f.flag) r.SetFlags(r.Flags() | FileRecord::kHasPassword);
      ASSERT_TRUE(db::AddFileRecord(r)) << f.name;
    }
    db::CloseAllDatabases();
  }

  std::string List() const { return platform::testing::ReadFile(Path(msg::kPasswordFile)); }
  bool ListExists() const { return fs::exists(Path(msg::kPasswordFile)); }

  fs::path saved_cwd_;
};

TEST_F(PwListTest, PasswordsInKeyFourOrderUpperCasedWhateverTheFileCount) {
  // Added out of order; key 4 puts the files without a password first, then by name.
  const std::vector<FileSpec> abc = {
      {"C.ZIP", "x", true}, {"A.ZIP", "", false}, {"B.ZIP", "lower", true}};
  struct Case {
    const char* what;
    std::vector<FileSpec> files;
    int32_t file_count;
    std::string expected;
  } cases[] = {
      {"three records, count 3", abc, 3, "B.ZIP,LOWER\r\nC.ZIP,X\r\n"},
      {"count below the records", abc, 2, "B.ZIP,LOWER\r\nC.ZIP,X\r\n"},
      {"count zero", abc, 0, "B.ZIP,LOWER\r\nC.ZIP,X\r\n"},
      {"count above the records", abc, 10, "B.ZIP,LOWER\r\nC.ZIP,X\r\n"},
      {"flag with an empty password",
       {{"E.ZIP", "", true}, {"D.ZIP", "MiXeD9!", true}},
       2,
       "D.ZIP,MIXED9!\r\nE.ZIP,\r\n"},
      {"a password without the flag is no entry", {{"F.ZIP", "hidden", false}}, 1, ""},
      {"no passwords", {{"G.ZIP", "", false}, {"H.ZIP", "", false}}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Data and index go together, so each case starts from an empty store and no entry of the case
    // before can reach its list.
    fs::remove(Path("ALLFILES.DAT"));
    fs::remove(Path("ALLFILES.IX"));
    AddFiles(c.files);
    // The count is set after the records are added, so that adding them cannot change the value
    // under test.
    node::Files().master.SetFileCount(c.file_count);
    GeneratePasswordList(ChooseAttributes(3));
    EXPECT_TRUE(ListExists());
    EXPECT_EQ(List(), c.expected);
    // The routine opened the database itself and must leave it closed, here with records and in
    // the blinking test without any.
    EXPECT_FALSE(db::Slot(db::DatabaseSlot::File).open);
    // No window is open here, so the 28 characters are centred on 80 columns: (80 - 28) / 2 = 26,
    // counted from zero.
    EXPECT_EQ(scr::RowText(2).find(msg::kGenerating), 26u);  // centred on the screen's row 2
  }
}

TEST_F(PwListTest, ARecordThatCannotBeReadIsPassedOverNotListedAsItsNeighbour) {
  AddFiles({{"A.ZIP", "a", true}, {"C.ZIP", "c", true}});
  // B.ZIP's record is longer than any file record: the read refuses it.
  db::OpenFileDatabase();
  // A proper B.ZIP record forms the head of the oversized one, so a reader that accepted the first
  // part would list a believable B.ZIP line.
  FileRecord b = MakeFile("B.ZIP");
  b.SetFlags(FileRecord::kHasPassword);
  std::vector<uint8_t> bytes(FileRecord::kBufferSize + 100, 0);
  std::copy(b.bytes.begin(), b.bytes.end(), bytes.begin());
  store::StoreHandle h = db::Handle(db::DatabaseSlot::File);
  // The record and its key are added by direct store calls, so the test takes and releases the
  // lock itself.
  ASSERT_TRUE(db::LockDatabase(db::DatabaseSlot::File));
  int32_t ref = 0;
  store::AddVarRecord(h, ref, bytes.data(), static_cast<uint16_t>(bytes.size()));
  ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
  // The hand-made key puts the unreadable record between A.ZIP and C.ZIP. A stale buffer would
  // show as A.ZIP listed twice, and a walk that stopped at the failure would lose C.ZIP.
  store::AddKey(h, 4, ref, db::FileKey(b, 4));
  ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
  db::UnlockDatabase(db::DatabaseSlot::File);
  db::CloseAllDatabases();
  GeneratePasswordList(ChooseAttributes(3));
  EXPECT_EQ(List(), "A.ZIP,A\r\nC.ZIP,C\r\n");
}

TEST_F(PwListTest, TheListReplacesAnOldOneAndIsTheOwnersAlone) {
  // The old text is 21 bytes and the new list 10, so a rewrite that did not truncate would leave a
  // visible tail.
  platform::testing::WriteFile(Path(msg::kPasswordFile), "OLD.ZIP,STALE\r\nMORE\r\n");
  // The old file is opened to others on purpose: a mode applied only when a file is created would
  // leave 0644 in place.
  ASSERT_EQ(::chmod(Path(msg::kPasswordFile).c_str(), 0644), 0);
  AddFiles({{"B.ZIP", "pw", true}});
  GeneratePasswordList(ChooseAttributes(3));
  EXPECT_EQ(List(), "B.ZIP,PW\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path(msg::kPasswordFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PwListTest, NoRecordsBlinksTenTimesBelowTheStatusWindowAndWritesNoFile) {
  // The test opens the status window itself because GeneratePasswordList writes to whatever window
  // is current, and the row under test counts from this one.
  win::Window* status = win::Open(kStatusWindow.left, kStatusWindow.top, kStatusWindow.right,
                                  kStatusWindow.bottom, ChooseAttributes(3).status_window);
  ASSERT_NE(status, nullptr);
  // Row 12 of the status window's inner area is screen row 22; 31 cells centred in 41.
  std::vector<std::string> seen;
  bool wrong_attr = false;
  // The hook runs during the pauses and takes one sample in each, so the samples alternate between
  // the text and the blanks.
  platform::idle::HookId hook = platform::idle::AddSafePoint([&] {
    // RowText gives a string counted from zero, so 24 is column 25, while At counts columns from
    // one.
    seen.push_back(scr::RowText(22).substr(24, 31));
    for (int c = 25; c < 56; ++c) wrong_attr |= scr::At(22, c).attr != 30;
  });
  const uint64_t start = platform::clock::Milliseconds();
  GeneratePasswordList(ChooseAttributes(3));
  const uint64_t elapsed = platform::clock::Milliseconds() - start;
  // The hook holds references to locals of this test, so it has to be removed before they go out
  // of scope.
  platform::idle::RemoveSafePoint(hook);
  // Ten blinks with two pauses each. The even samples see the text and the odd ones the blanks,
  // which the loop below relies on.
  ASSERT_EQ(seen.size(), 20u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], i % 2 == 0 ? msg::kNoRecords : std::string(31, ' ')) << i;
  }
  EXPECT_FALSE(wrong_attr);
  EXPECT_GE(elapsed, 10000u);  // twenty pauses of 500 ms on the virtual clock
  EXPECT_FALSE(ListExists());
  // Row 2 of the status window is screen row 12, where the generating text would stand had the
  // routine gone on to the list.
  EXPECT_EQ(scr::RowText(12).find(msg::kGenerating), std::string::npos);
  EXPECT_FALSE(db::Slot(db::DatabaseSlot::File).open);
}

// The whole run over an installation in the current directory.
class PwListRunTest : public PwListTest {
 protected:
  // Run starts the databases itself, so the fixture must not. The constructor sets this because it
  // runs before SetUp.
  PwListRunTest() { start_databases_ = false; }
  void Make(std::vector<tools::bbsmaker::FileOptions> files) {
    tools::bbsmaker::BbsOptions o;
    o.sample_files = false;
    o.files = std::move(files);
    tools::bbsmaker::Bbs made;
    std::string error;
    ASSERT_TRUE(tools::bbsmaker::MakeBbs(dir_.path(), o, made, error)) << error;
  }
  // Checks the four corners and the last inner cell, at the bottom right. For the title window
  // that cell is row 15, column 70, outside the status window, so the check also holds while both
  // are up.
  static bool WindowAt(int left, int top, int right, int bottom, uint8_t attr) {
    return scr::At(top, left) == scr::Cell{win::kTopLeft, attr} &&
           scr::At(top, right) == scr::Cell{win::kTopRight, attr} &&
           scr::At(bottom, left) == scr::Cell{win::kBottomLeft, attr} &&
           scr::At(bottom, right) == scr::Cell{win::kBottomRight, attr} &&
           scr::At(bottom - 1, right - 1) == scr::Cell{' ', attr};
  }
};

TEST_F(PwListRunTest, TheStatusWindowAndAHiddenCursorWhileItWorks) {
  Make({});  // no records: the blinking gives a look at the screen while the run is on
  bool looked = false;
  platform::idle::HookId hook = platform::idle::AddSafePoint([&] {
    if (looked) return;
    looked = true;
    EXPECT_FALSE(scr::CursorVisible());
    EXPECT_TRUE(WindowAt(9, 8, 71, 16, 31));
    EXPECT_TRUE(WindowAt(19, 10, 61, 14, 49));
    EXPECT_EQ(scr::RowText(9).substr(9, 60), msg::kTitle);
    EXPECT_EQ(scr::At(9, 10).attr, 27);
    EXPECT_EQ(scr::At(12, 8).attr, 7);  // outside both windows: the cleared screen
  });
  pwlist::RunWithoutExit();
  platform::idle::RemoveSafePoint(hook);
  EXPECT_TRUE(looked);
  EXPECT_FALSE(ListExists());
  // The status window is gone: the title window's blank inner area is back in its place.
  EXPECT_EQ(scr::At(10, 19), (scr::Cell{' ', 31}));
  EXPECT_EQ(scr::At(14, 61), (scr::Cell{' ', 31}));
  EXPECT_EQ(scr::RowText(12).substr(26, 27), msg::kCompleted);
  EXPECT_EQ(scr::At(12, 27).attr, 30);
  EXPECT_TRUE(scr::CursorVisible());
  EXPECT_EQ(scr::WhereX(), 1);
  EXPECT_EQ(scr::WhereY(), 18);
  EXPECT_EQ(win::Current(), nullptr);
}

TEST_F(PwListRunTest, ARunWritesTheListAndEndsWithTheCompletionText) {
  tools::bbsmaker::FileOptions a{.name = "A.ZIP"}, b{.name = "B.ZIP", .password = "secret"};
  Make({a, b});
  pwlist::RunWithoutExit();
  EXPECT_EQ(List(), "B.ZIP,SECRET\r\n");
  EXPECT_TRUE(WindowAt(9, 8, 71, 16, 31));
  // Rows 3 to 5 of the title window blanked over 50 cells, then the completion text.
  EXPECT_EQ(scr::RowText(11).substr(14, 50), std::string(50, ' '));
  EXPECT_EQ(scr::At(11, 15).attr, 27);
  EXPECT_EQ(scr::RowText(12), std::string(8, ' ') + "\xB3" + std::string(17, ' ') +
                                  msg::kCompleted + std::string(17, ' ') + "\xB3" +
                                  std::string(9, ' '));
  EXPECT_EQ(scr::RowText(10).find(msg::kGenerating), std::string::npos);
  EXPECT_EQ(scr::WhereY(), 18);
}

TEST_F(PwListRunTest, NoRoomForAWindowEndsTheRunWithTheFatalText) {
  Make({{.name = "B.ZIP", .password = "secret"}});
  const std::string expected = std::string("* ERROR * ") + msg::kNoWindowMemory + "0";
  struct Case {
    size_t heap;
    bool title_up;
  } cases[] = {{1000, false}, {1400, true}};  // title 1134 cells' bytes, status 430 more
  for (const Case& c : cases) {
    ScreenProbe probe;
    EXPECT_EXIT(
        {
          ExpectExit();
          platform::heap::Reset(c.heap);
          probe.Arm();
          pwlist::RunWithoutExit();
          std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
    const ScreenProbe::Screen s = probe.Read();
    ASSERT_TRUE(s.written) << c.heap;
    EXPECT_EQ(s.Row(20), expected) << c.heap;
    EXPECT_EQ(s.Attr(20, 1), 12);
    EXPECT_EQ(s.Attr(20, 11), 15);
    EXPECT_EQ(s.Row(9).find(msg::kTitle) != std::string::npos, c.title_up) << c.heap;
    EXPECT_EQ(s.Attr(10, 19), c.title_up ? 31 : 7) << c.heap;  // never the status window
    EXPECT_FALSE(ListExists());
  }
}

}  // namespace
}  // namespace quillon::pwlist
