// Tests of SETTLEDL's own decisions: the logged description cut at a word, the description
// trimmed, and AddUploadedFile's record, its refusals and the tally.
#include "programs/settledl/upload_settlement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/day_number.h"
#include "common/db_testing.h"
#include "common/file_db_access.h"
#include "common/node_env.h"
#include "store/engine.h"

namespace quillon::settledl {
namespace {

// Checks the two text helpers on plain strings and AddUploadedFile against a real file database in
// the test's directory. The fixture opens that database, MakeUpload supplies a valid Upload that a
// test then alters, and Stored reads the resulting record back by name. Tests that look at the
// tally set its count beforehand, since AddUploadedFile lowers it for a duplicate and leaves the
// raising to its caller. The last test forks a second process to play another node.
TEST(CutDescription, AtTheLastWordThatFits) {
  struct Case {
    std::string in, out;
  };
  const std::string sixty(60, 'a');
  // The cases sit on both sides of the limit: 60 characters pass untouched, a blank at position 61
  // keeps all 60 before it, and a run of blanks before the cut is dropped whole.
  const Case cases[] = {
      {"short one", "short one"},
      {sixty, sixty},                                   // 60 stays whole
      {std::string(55, 'a') + " bbbbbb", std::string(55, 'a')},  // 61: the last word goes
      {std::string(60, 'a') + " tail", std::string(60, 'a')},    // the blank at 61
      {std::string(50, 'a') + "   " + std::string(30, 'c'), std::string(50, 'a')},
      {std::string(40, 'a') + std::string(1, '\0') + std::string(40, 'n'), std::string(40, 'a')},
      {std::string(80, 'x'), "x"},                      // no blank at 2 to 61
      {"x" + std::string(70, 'y') + " z", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutDescription(c.in), c.out) << c.in;
}

TEST(TrimDescription, TrailingBlanksAndControlCharacters) {
  EXPECT_EQ(TrimDescription("text \t\r\n  "), "text");
  EXPECT_EQ(TrimDescription(std::string("a b") + '\0' + '\x7f'), "a b");
  EXPECT_EQ(TrimDescription("  inside kept"), "  inside kept");
  EXPECT_EQ(TrimDescription(" \x01"), "");
  // Control characters inside go too: an ESC sequence, a bell, a line end.
  EXPECT_EQ(TrimDescription("Clear \x1b[2Jthe\x07 screen\r\nforged \x1b"),
            "Clear [2Jthe screenforged");
  EXPECT_EQ(TrimDescription("x \x1b "), "x");
}

// What the log alone gives an upload: a password without control characters (none left: no
// password), the description cut but not yet trimmed.
TEST(LoggedUpload, PasswordAndDescriptionFromTheLog) {
  struct Case {
    std::string field, description;
    std::string password;
    bool has_password;
    std::string logged_description;
  } cases[] = {
      {"C:\\UP\\A.ZIP,secret", "A file", "secret", true, "A file"},
      {"C:\\UP\\A.ZIP,se\x1b" "cr\x07" "et", "", "secret", true, ""},
      {"C:\\UP\\A.ZIP,\x1b\x07", "x", "", false, "x"},
      {"C:\\UP\\A.ZIP", std::string(70, 'd') + " tail", "", false, std::string(70, 'd')},
  };
  for (const Case& c : cases) {
    node::BiModemLogRecord record;
    record.SetDirection('R');
    record.SetPathField(c.field);
    record.SetDescriptionField(c.description);
    const Upload u = LoggedUpload(record, node::SplitLogPath(record));
    EXPECT_EQ(u.path, "C:\\UP\\A.ZIP") << c.field;
    EXPECT_EQ(u.password, c.password) << c.field;
    EXPECT_EQ(u.has_password, c.has_password) << c.field;
    EXPECT_EQ(u.description, CutDescription(c.logged_description)) << c.field;
  }
}

class AddUploadedFileTest : public db::testing::DatabaseTest {
 protected:
  // Set in the constructor, which runs before SetUp, so the mode is in place when the base class
  // does its own set-up.
  AddUploadedFileTest() { network_type_ = 2; }  // shared mode: another node may add files
  void SetUp() override {
    DatabaseTest::SetUp();
    node::Environment().node_path = dir_.path();
    db::OpenFileDatabase();
  }

  static Upload MakeUpload(const std::string& path) {
    Upload u;
    u.path = path;
    u.size = 5000;
    u.description = "A description";
    u.uploader = "JOHN DOE";
    u.area = 3;
    u.facts.found = true;
    u.facts.size = 5000;
    u.facts.date = node::DayNumber(1992, 3, 14);
    u.facts.time = 3600;
    return u;
  }

  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns a record.
  static db::FileRecord Stored(const std::string& name) {
    db::FileRecord f;
    int32_t ref = 0;
    EXPECT_TRUE(db::FindFile(name, ref)) << name;
    EXPECT_TRUE(db::ReadFileRecord(ref, f));
    return f;
  }
};

TEST_F(AddUploadedFileTest, BuildsTheRecordFromTheUpload) {
  Keywords keywords;
  keywords.entered = true;
  keywords.slots = {"archiver", "averylongkeyword", "", "", "", ""};
  Upload u = MakeUpload("C:\\WC\\UPLOADS\\readme.txt");
  u.keywords = &keywords;
  u.has_password = true;
  u.password = "open sesame please";
  u.description = std::string(70, 'd');
  UploadTally tally;
  // Stands for the file being added; a successful add must leave it at 1.
  tally.count = 1;  // the walk counts every file it hands over
  ASSERT_TRUE(AddUploadedFile(u, tally));
  EXPECT_EQ(u.path, "README.TXT");
  EXPECT_EQ(u.size, 5000);
  EXPECT_EQ(tally.count, 1);
  db::FileRecord f = Stored("README.TXT");
  EXPECT_EQ(f.FileName(), "README.TXT");
  EXPECT_EQ(f.Size(), 5000);
  // The first 14 characters of the password, upper-cased; the blank between the words counts as
  // one.
  EXPECT_EQ(f.Password(), "OPEN SESAME PL");
  EXPECT_EQ(f.Flags(), db::FileRecord::kHasPassword);
  // Days counted from 1 January 1900 as 0: 92 years with 22 leap days reach 33602 for 1 January
  // 1992, and 73 more days reach 14 March.
  EXPECT_EQ(f.FileDate(), 33675);
  EXPECT_EQ(f.FileTime(), 3600);
  EXPECT_EQ(f.Description(), std::string(60, 'd'));
  EXPECT_EQ(f.Uploader(), "JOHN DOE");
  EXPECT_EQ(f.Area(), 3);
  EXPECT_EQ(f.Keyword(1), "ARCHIVER");
  // Cut to the 10 characters of a keyword slot.
  EXPECT_EQ(f.Keyword(2), "AVERYLONGK");
  EXPECT_EQ(f.Keyword(3), "");
  EXPECT_EQ(f.AttachLength(), 0);
}

TEST_F(AddUploadedFileTest, NamesFromPathsOfEveryShape) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Drive colon, slash and backslash each end the directory part, and a bare name passes as it is.
  // The last name is cut at 12 characters, which drops its extension.
  const Case cases[] = {{"D:NOTES.TXT", "NOTES.TXT"},
                        {"/srv/bbs/uploads/host.zip", "HOST.ZIP"},
                        {"\\ROOT.ZIP", "ROOT.ZIP"},
                        {"PLAIN.ZIP", "PLAIN.ZIP"},
                        {"C:\\UP\\LONGFILENAME.ZIP", "LONGFILENAME"}};
  for (const Case& c : cases) {
    Upload u = MakeUpload(c.path);
    UploadTally tally;
    ASSERT_TRUE(AddUploadedFile(u, tally)) << c.path;
    EXPECT_EQ(u.path, c.name);
    EXPECT_EQ(Stored(c.name).FileName(), c.name);
  }
}

TEST_F(AddUploadedFileTest, AFailedScanIsFlagged) {
  Upload u = MakeUpload("C:\\UP\\BAD.ZIP");
  u.scan_failed = true;
  UploadTally tally;
  ASSERT_TRUE(AddUploadedFile(u, tally));
  // Compared as a whole, so a password flag set by mistake would fail the test too.
  EXPECT_EQ(Stored("BAD.ZIP").Flags(), db::FileRecord::kScanRejected);
}

TEST_F(AddUploadedFileTest, APresentNameIsRefusedWithTheRowTwelveMessage) {
  UploadTally tally;
  Upload first = MakeUpload("C:\\UP\\README.TXT");
  ASSERT_TRUE(AddUploadedFile(first, tally));
  // One for the file already added and one for the repeat, so the refusal must bring it back to 1.
  tally.count = 2;
  Upload again = MakeUpload("C:\\OTHER\\readme.txt");
  EXPECT_FALSE(AddUploadedFile(again, tally));
  EXPECT_EQ(again.path, "README.TXT");
  EXPECT_EQ(again.size, 0);
  EXPECT_EQ(tally.count, 1);
  // The name starts at column 17 and the closing text at column 29 with a blank of its own, so a
  // 10-character name is followed by three blanks.
  EXPECT_EQ(Row(12), "* ERROR * File: README.TXT   already exists, add can not be completed!!");
  EXPECT_EQ(platform::screen::At(12, 1).attr, 12);
  EXPECT_EQ(platform::screen::At(12, 11).attr, 11);
  EXPECT_EQ(platform::screen::At(12, 17).attr, 15);
  EXPECT_EQ(platform::screen::At(12, 29).attr, 10);
  // The refused add must not leave a second record behind.
  EXPECT_EQ(store::UsedRecords(db::Handle(db::DatabaseSlot::File)), 1);
}

// Another node adds the name after this one found it missing and before its ADDREC: the
// refusal is taken as a duplicate, not as a fatal error. This node is held in between by
// its long description, a named pipe that the other node writes once it has added the file.
TEST_F(AddUploadedFileTest, ANameAddedByAnotherNodeBeforeAddRecIsADuplicate) {
  const std::string pipe = dir_ / "HOLD.DIZ";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // Node 2, once node 1 waits for its description.
    int writer = -1;
    for (int i = 0; i < 20000 && writer < 0; ++i) {
      writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer < 0) ::usleep(1000);
    }
    if (writer < 0) ::_exit(3);
    store::ResetEngineForTests();
    db::ForgetDatabaseState();
    node::Environment().node_number = 2;
    store::StoreEngineStart();
    db::StartDatabases();
    if (!store::AllocVarRecBuffer(512)) ::_exit(4);
    db::OpenFileDatabase();
    db::FileRecord mine = MakeFile("RACE.ZIP", 1);
    if (!db::AddFileRecord(mine)) ::_exit(5);
    db::CloseAllDatabases();
    if (::write(writer, "text\r\n", 6) != 6) ::_exit(6);
    ::close(writer);
    ::_exit(0);
  }
  Upload u = MakeUpload("C:\\UP\\RACE.ZIP");
  u.desc = DescFile{true, "HOLD.DIZ"};
  UploadTally tally;
  tally.count = 1;
  bool added = AddUploadedFile(u, tally);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(added);
  EXPECT_EQ(u.size, 0);
  EXPECT_EQ(tally.count, 0);
  EXPECT_EQ(Row(12), "* ERROR * File: RACE.ZIP     already exists, add can not be completed!!");
  db::FileRecord stored = Stored("RACE.ZIP");
  EXPECT_EQ(stored.Uploader(), "JOHN SMITH");  // node 2's record stands
  EXPECT_EQ(stored.Area(), 1);
}

}  // namespace
}  // namespace quillon::settledl
