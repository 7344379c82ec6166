// PWLIST run as a process in a BBS from the sysop tool: PASSWORD.TXT from ALLFILES' key 4
// whatever the master record's file count, its owner-only mode, the windows the sysop sees,
// the blinking no-records text, and the failures on the local screen.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/database.h"
#include "common/file_db.h"
#include "common/file_db_access.h"
#include "common/node_env.h"
#include "common/wildcat_files.h"
#include "store/store.h"
#include "tests/harness.h"

namespace quillon::scenario {
namespace {

namespace fs = std::filesystem;

// The title has 60 characters, so ExpectTitleWindow reads columns 10 to 69 of an inner row that
// runs to column 70. A longer or shorter text moves the last column checked there.
constexpr char kTitle[] = "PwList - The BiModem To Wildcat 3.xx Password List Generator";
// These 27 characters leave 61 - 27 = 34 blank cells in the title window's inner row, 17 on each
// side, so the text stands in columns 27 to 53. TheScreenAtTheEnd relies on those columns.
constexpr char kCompleted[] = "PASSWORD.TXT File Completed";

// Flag and password are stored independently of each other, so a test can build the mismatched
// pairs, a flag without a password or a password without the flag, and see which of the two puts a
// file on the list.
struct FileSpec {
  std::string name;
  std::string password;
  bool flag;  // Flags bit 3: the file has a password
};

// Adds records to the BBS's ALLFILES (created when absent) through the database layer, in a
// child process so that this process's store and database state stay untouched.
bool AddFiles(const Bbs& bbs, const std::vector<FileSpec>& files) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setenv("QUILLON_SCREEN", "none", 1);
    node::MakeWildConfig& config = node::Files().config;
    const std::string bytes = ReadFile(bbs / "MAKEWILD.DAT");
    // The copy below takes the full size of the configuration record, so a shorter MAKEWILD.DAT
    // has to stop here or the copy would read past the end of the string.
    if (bytes.size() < config.bytes.size()) std::_Exit(2);
    std::memcpy(config.bytes.data(), bytes.data(), config.bytes.size());
    node::Environment().node_number = 1;
    db::StartDatabases();
    if (!store::AllocVarRecBuffer(512)) std::_Exit(3);
    db::OpenFileDatabase();
    for (const FileSpec& f : files) {
      db::FileRecord r;
      if (!r.SetFileName(f.name) || !r.SetPassword(f.password) || !r.SetUploader("JOHN DOE")) {
        std::_Exit(4);
      }
      r.SetArea(1);
      r.SetSize(1024);
      // The password was stored above whatever the flag says; only the flag bit is conditional.
      // That is how a record gets a password that PWLIST must not list.
      if (f.flag) r.SetFlags(db::FileRecord::kHasPassword);
      if (!db::AddFileRecord(r)) std::_Exit(5);
    }
    // _Exit runs no exit handlers and no static destructors, so the databases have to be closed
    // and the network handler called by hand before it.
    db::CloseAllDatabases();
    db::NetworkExitHandler();
    // The parent accepts this status alone. The small codes above mark the step that failed, and
    // an unusual number for success keeps a plain exit with 0 from passing as a finished job.
    std::_Exit(42);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

// The mask keeps the set-id and sticky bits beside the permissions, so a comparison with 0600 also
// proves that none of them is set. A path that cannot be read gives 0, which fails such a
// comparison.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A window's frame and inner cell as the sysop sees them.
void ExpectWindow(const Screen& s, int left, int top, int right, int bottom, uint8_t attr,
                  uint8_t outside) {
  // The parameters come as left, top, right, bottom, but the screen is asked by row first and
  // column second. The corners and one cell of the left and bottom edges stand for the whole
  // frame.
  EXPECT_EQ(s.Text(top, left, 1), "┌");
  EXPECT_EQ(s.Text(top, right, 1), "┐");
  EXPECT_EQ(s.Text(bottom, left, 1), "└");
  EXPECT_EQ(s.Text(bottom, right, 1), "┘");
  EXPECT_EQ(s.Text(top + 1, left, 1), "│");
  EXPECT_EQ(s.Text(bottom, left + 1, 1), "─");
  for (int column : {left, left + 1, right}) {
    EXPECT_EQ(s.Attr(top, column), attr) << column;
    EXPECT_EQ(s.Attr(bottom, column), attr) << column;
  }
  EXPECT_EQ(s.Attr(bottom - 1, right - 1), attr);
  EXPECT_EQ(s.Text(bottom - 1, right - 1, 1), " ");
  // One cell to the left of the frame and one below it must still have the surrounding attribute,
  // which catches a window drawn too large or shifted. Both cells must exist, so the window may
  // touch neither the left nor the bottom edge of the screen.
  EXPECT_EQ(s.Attr(top, left - 1), outside);
  EXPECT_EQ(s.Attr(bottom + 1, right), outside);
}

void ExpectTitleWindow(const Screen& s) {
  ExpectWindow(s, 9, 8, 71, 16, 31, 7);  // on the cleared screen
  EXPECT_EQ(s.Text(9, 10, 60), kTitle);  // inner row 1, 61 cells wide
  EXPECT_EQ(s.Attr(9, 10), 27);
  EXPECT_EQ(s.Attr(9, 69), 27);
}

class PwListScenario : public ::testing::Test {
 protected:
  std::string List(const Bbs& bbs) const { return ReadFile(bbs / "PASSWORD.TXT"); }
  // A run can leave a list with nothing in it, so whether the file exists is asked apart from what
  // it holds.
  bool ListExists(const Bbs& bbs) const { return fs::exists(bbs / "PASSWORD.TXT"); }
};

TEST_F(PwListScenario, PasswordsInKeyFourOrderWhateverTheMasterFileCount) {
  // Three records are added each time, so these counts are equal to the real number, below it,
  // zero and above it. A list driven by the master record's count would come out short for 2 and
  // 0.
  for (const char* count : {"3", "2", "0", "10"}) {
    SCOPED_TRACE(std::string("file count ") + count);
    Bbs bbs({"--no-databases", "--file-count", count});
    ASSERT_TRUE(bbs.ok()) << bbs.error();
    // Added out of order: the list follows key 4, not the order of arrival.
    ASSERT_TRUE(
        AddFiles(bbs, {{"C.ZIP", "x", true}, {"A.ZIP", "", false}, {"B.ZIP", "lower", true}}));
    Result r = bbs.Run("pwlist", {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A.ZIP has no flag and is left out; C.ZIP arrived first but follows B.ZIP; and the passwords
    // stored from "lower" and "x" come out in capitals.
    EXPECT_EQ(List(bbs), "B.ZIP,LOWER\r\nC.ZIP,X\r\n");
    EXPECT_EQ(Mode(bbs / "PASSWORD.TXT"), 0600u);
    EXPECT_EQ(r.out, "\n");
    EXPECT_TRUE(r.screen.Shows(kCompleted)) << r.screen.Dump();
  }
}

TEST_F(PwListScenario, FlagsAndPasswordsDecideTheLines) {
  struct Case {
    const char* what;
    std::vector<FileSpec> files;
    std::string expected;
  } cases[] = {
      {"a set flag with an empty password",
       {{"E.ZIP", "", true}, {"D.ZIP", "MiXeD9!", true}},
       "D.ZIP,MIXED9!\r\nE.ZIP,\r\n"},
      {"a password without the flag", {{"F.ZIP", "hidden", false}}, ""},
      {"no passwords: an empty list", {{"G.ZIP", "", false}, {"H.ZIP", "", false}}, ""},
      {"a line end in a stored password (an older run's record): one line, escaped",
       {{"C.ZIP", "a\r\nX.ZIP,FAKE", true}},
       "C.ZIP,A\\x0D\\x0AX.ZIP,FAKE\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bbs bbs({"--no-databases"});
    ASSERT_TRUE(bbs.ok()) << bbs.error();
    ASSERT_TRUE(AddFiles(bbs, c.files));
    Result r = bbs.Run("pwlist", {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ListExists(bbs));
    EXPECT_EQ(List(bbs), c.expected);
  }
}

TEST_F(PwListScenario, TheScreenAtTheEnd) {
  Bbs bbs({"--no-databases"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  ASSERT_TRUE(AddFiles(bbs, {{"B.ZIP", "pw", true}}));
  Result r = bbs.Run("pwlist", {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.screen.ok);
  ExpectTitleWindow(r.screen);
  // Inner rows 3 to 5 blanked over 50 cells, the completion text centred on row 4.
  EXPECT_EQ(r.screen.Text(12, 10, 61), std::string(17, ' ') + kCompleted + std::string(17, ' '));
  // The completion text has its own attribute in columns 27 to 53, and column 26 is the blank just
  // before it. The blanked block spans columns 15 to 64 on rows 11 to 13, so the checks below take
  // its first and last cells and the untouched cell at column 14.
  EXPECT_EQ(r.screen.Attr(12, 27), 30);
  EXPECT_EQ(r.screen.Attr(12, 53), 30);
  EXPECT_EQ(r.screen.Attr(12, 26), 27);
  EXPECT_EQ(r.screen.Attr(11, 15), 27);
  EXPECT_EQ(r.screen.Attr(13, 64), 27);
  EXPECT_EQ(r.screen.Attr(11, 14), 31);
  // The status window is gone: the title window's inner area is back where it was.
  EXPECT_EQ(r.screen.Text(10, 19, 1), " ");
  // Row 10, column 19 and row 14, column 61 are opposite corners of the status window, which has
  // attribute 49 while it is up. Attribute 31 here shows that the title window's cells were
  // restored.
  EXPECT_EQ(r.screen.Attr(10, 19), 31);
  EXPECT_EQ(r.screen.Attr(14, 61), 31);
  EXPECT_FALSE(r.screen.Shows("Generating PASSWORD.TXT File"));
  EXPECT_EQ(r.screen.cursor_row, 18);
  EXPECT_EQ(r.screen.cursor_column, 1);
}

TEST_F(PwListScenario, NoRecordsBlinksAndWritesNoList) {
  Bbs bbs({"--no-databases"});  // PWLIST creates an empty ALLFILES
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  Result r = bbs.Run("pwlist", {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(ListExists(bbs));
  ASSERT_TRUE(r.screen.ok);
  // The last blink's blanks: 31 cells on the status window's inner row 12 (screen row 22).
  EXPECT_EQ(r.screen.Text(22, 25, 31), std::string(31, ' '));
  // Row 22 is the status window's top row 10 plus 12, well below its frame. Columns 25 and 55 are
  // the ends of the 31 blanked cells, and their neighbours at 24 and 56 must still look like the
  // cleared screen.
  EXPECT_EQ(r.screen.Attr(22, 25), 30);
  EXPECT_EQ(r.screen.Attr(22, 55), 30);
  EXPECT_EQ(r.screen.Attr(22, 24), 7);
  EXPECT_EQ(r.screen.Attr(22, 56), 7);
  ExpectTitleWindow(r.screen);
  EXPECT_TRUE(r.screen.Shows(kCompleted));
  EXPECT_EQ(bbs.CheckStore("ALLFILES"), "");
}

TEST_F(PwListScenario, AnOldWorldReadableListIsReplacedAndNarrowed) {
  Bbs bbs({"--no-databases"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  ASSERT_TRUE(AddFiles(bbs, {{"B.ZIP", "pw", true}}));
  // The old list has 31 bytes and the new one 10, so a program that overwrote the file without
  // cutting it would leave a tail of stale entries behind.
  platform::testing::WriteFile(bbs / "PASSWORD.TXT", "OLD.ZIP,STALE\r\nOTHER.ZIP,GONE\r\n");
  // The mode is set outright because the umask would otherwise decide it, and the test needs a
  // file that others can read at the start.
  ASSERT_EQ(::chmod((bbs / "PASSWORD.TXT").c_str(), 0644), 0);
  Result r = bbs.Run("pwlist", {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(List(bbs), "B.ZIP,PW\r\n");
  EXPECT_EQ(Mode(bbs / "PASSWORD.TXT"), 0600u);
}

// A link at PASSWORD.TXT (one that points somewhere and one that points nowhere yet) is
// replaced by the list itself: the passwords never go where the link leads.
TEST_F(PwListScenario, ALinkWhereTheListBelongsIsReplacedNeverFollowed) {
  Bbs bbs({"--no-databases"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  ASSERT_TRUE(AddFiles(bbs, {{"B.ZIP", "pw", true}}));
  platform::testing::WriteFile(bbs / "NOTES.TXT", "the sysop's notes\r\n");
  ASSERT_EQ(::chmod((bbs / "NOTES.TXT").c_str(), 0644), 0);
  for (const std::string& target : {bbs / "NOTES.TXT", bbs / "PUBLIC.TXT"}) {
    SCOPED_TRACE(target);
    fs::remove(bbs / "PASSWORD.TXT");
    fs::create_symlink(target, bbs / "PASSWORD.TXT");
    Result r = bbs.Run("pwlist", {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bbs / "PASSWORD.TXT")));
    EXPECT_EQ(List(bbs), "B.ZIP,PW\r\n");
    EXPECT_EQ(Mode(bbs / "PASSWORD.TXT"), 0600u);
  }
  EXPECT_EQ(platform::testing::ReadFile(bbs / "NOTES.TXT"), "the sysop's notes\r\n");
  EXPECT_EQ(Mode(bbs / "NOTES.TXT"), 0644u);
  EXPECT_FALSE(fs::exists(bbs / "PUBLIC.TXT"));
}

TEST_F(PwListScenario, ADirectoryWhereTheListBelongsStopsWithTheIoError) {
  Bbs bbs({"--no-databases"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  ASSERT_TRUE(AddFiles(bbs, {{"B.ZIP", "pw", true}}));
  fs::create_directory(bbs / "PASSWORD.TXT");
  Result r = bbs.Run("pwlist", {});
  EXPECT_EQ(r.exit_code, 5) << r.err;  // access denied
  EXPECT_TRUE(r.screen.Shows("Runtime error 5: I/O error.")) << r.screen.Dump();
  // The failed run must leave the directory as it was, and the check below shows that ALLFILES was
  // closed in good order despite the runtime error.
  EXPECT_TRUE(fs::is_directory(bbs / "PASSWORD.TXT"));
  EXPECT_EQ(bbs.CheckStore("ALLFILES"), "");
}

TEST_F(PwListScenario, AnUnreadableFileDatabaseStopsWithTheStatusWindowUp) {
  Bbs bbs;
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  platform::testing::WriteFile(bbs / "ALLFILES.DAT", "not a store");
  Result r = bbs.Run("pwlist", {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.screen.ok);
  EXPECT_EQ(r.screen.Text(20, 1, 38), "* ERROR * Unable to open file database") << r.screen.Dump();
  EXPECT_EQ(r.screen.Attr(20, 1), 12);
  EXPECT_EQ(r.screen.Attr(20, 11), 15);
  ExpectTitleWindow(r.screen);
  // The status window lies within the title window, so the cells around it have 31 and not the 7
  // of the cleared screen. Its inner row is still blank because the open fails before any status
  // text is drawn.
  ExpectWindow(r.screen, 19, 10, 61, 14, 49, 31);  // inside the title window
  EXPECT_EQ(r.screen.Text(11, 20, 41), std::string(41, ' '));
  EXPECT_EQ(r.screen.Attr(11, 20), 49);
  EXPECT_FALSE(ListExists(bbs));
}

TEST_F(PwListScenario, NoHeapForAWindow) {
  const std::string message = "* ERROR * ERROR: Insufficient Memory to open Display Window0";
  struct Case {
    const char* heap;
    bool title_up;
  } cases[] = {{"1000", false}, {"1400", true}};  // the title window takes about 1200 bytes
  // With 1000 bytes even the title window does not fit. With 1400 it does, but the 200 or so left
  // over are too few for the status window. Both cases end with the same message, so the title
  // tells them apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("QUILLON_HEAP=") + c.heap);
    Bbs bbs;
    ASSERT_TRUE(bbs.ok()) << bbs.error();
    bbs.env()["QUILLON_HEAP"] = c.heap;
    Result r = bbs.Run("pwlist", {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(r.screen.ok);
    EXPECT_EQ(r.screen.Row(20), message) << r.screen.Dump();
    EXPECT_EQ(r.screen.Shows(kTitle), c.title_up);
    EXPECT_EQ(r.screen.Attr(10, 19), c.title_up ? 31 : 7);  // never the status window's 49
    EXPECT_FALSE(ListExists(bbs));
  }
}

TEST_F(PwListScenario, MissingConfigurationFiles) {
  {  // MAKEWILD.DAT is looked for in the current directory only.
    Bbs bbs;
    ASSERT_TRUE(bbs.ok()) << bbs.error();
    platform::testing::TempDir elsewhere;
    // The BBS itself is complete; only the directory the program starts in changes, and the file
    // must not be found by any other route.
    bbs.env()["CWD"] = elsewhere.path();
    Result r = bbs.Run("pwlist", {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.screen.Row(20),
              "* ERROR * ERROR - MAKEWILD.DAT does Not exist in this sub-directory!0");
    EXPECT_FALSE(fs::exists(elsewhere / "PASSWORD.TXT"));
  }
  {
    Bbs bbs;
    ASSERT_TRUE(bbs.ok()) << bbs.error();
    fs::remove(bbs / "NODEINFO.DAT");
    Result r = bbs.Run("pwlist", {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.screen.Row(20), "* ERROR * Can't find NODEINFO.DAT - aborting. 0");
    // The title window is already up when NODEINFO.DAT is missed, so this failure comes later in
    // the run than a heap too small for the first window.
    ExpectTitleWindow(r.screen);
    EXPECT_FALSE(ListExists(bbs));
  }
}

}  // namespace
}  // namespace quillon::scenario
