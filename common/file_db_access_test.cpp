// Tests of the ALLFILES operations: lookup, ADDREC, UPDATEREC and the download count.
#include "common/file_db_access.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "common/day_number.h"
#include "common/db_keys.h"
#include "common/db_testing.h"

namespace quillon::db {
namespace {

// Runs the ALLFILES operations against a store in a temporary directory, then checks the stored
// record, its index entries and the lock. The base SetUp has to start the engine before the file
// database is opened. Failures are provoked in two ways: index entries planted or removed so that
// a key change collides, and read or write faults injected below the store. Cases that end the
// program run in a death test's child, and the text on row 20 tells which step failed.
class FileDbTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    OpenFileDatabase();
  }

  // Answers 0 for a name that key 1 does not lead to, so a test can use one value for both lookup
  // and absence.
  static int32_t RefOf(const std::string& name) {
    int32_t ref = 0;
    return FindFile(name, ref) ? ref : 0;
  }

  // Reads straight from the store instead of through ReadFileRecord, so the check does not lean on
  // the code under test; `length` gets the number of bytes the store held.
  static FileRecord Stored(int32_t ref, uint16_t* length = nullptr) {
    FileRecord f;
    uint16_t n = 0;
    store::GetVarRecord(Handle(DatabaseSlot::File), ref, f.bytes.data(),
                        uint16_t{FileRecord::kBufferSize}, n);
    EXPECT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
    if (length != nullptr) *length = n;
    return f;
  }
};

TEST_F(FileDbTest, AddsARecordUnderAllItsKeys) {
  FileRecord f = MakeFile("game.zip", 5);
  ASSERT_TRUE(f.SetKeyword(1, "ARCADE"));
  ASSERT_TRUE(f.SetKeyword(2, "SHOOTER"));
  EXPECT_TRUE(AddFileRecord(f));
  EXPECT_EQ(f.FileName(), "GAME.ZIP");
  int32_t ref = RefOf("Game.Zip");
  ASSERT_GT(ref, 0);
  FileRecord stored = Stored(ref);
  EXPECT_EQ(stored.FileName(), "GAME.ZIP");
  // FileKey covers keys 1 to 5 only; key 6 has one entry per keyword and is checked separately
  // below.
  for (int16_t n = 1; n <= 5; ++n) {
    int32_t found = 0;
    EXPECT_TRUE(Indexed(DatabaseSlot::File, n, FileKey(stored, n), &found)) << n;
    EXPECT_EQ(found, ref) << n;
  }
  EXPECT_TRUE(Indexed(DatabaseSlot::File, 6, KeywordKey("ARCADE")));
  EXPECT_TRUE(Indexed(DatabaseSlot::File, 6, KeywordKey("SHOOTER")));
  EXPECT_FALSE(Slot(DatabaseSlot::File).locked);
}

TEST_F(FileDbTest, RefusesANameAlreadyIndexedInAnyCase) {
  FileRecord first = MakeFile("readme.txt", 1);
  ASSERT_TRUE(AddFileRecord(first));
  // An unchanged record count shows that the refused record was not stored without keys, and area
  // 1 below that the first one was not overwritten.
  int32_t used = store::UsedRecords(Handle(DatabaseSlot::File));
  FileRecord second = MakeFile("README.TXT", 2);
  EXPECT_FALSE(AddFileRecord(second));
  EXPECT_EQ(store::UsedRecords(Handle(DatabaseSlot::File)), used);
  EXPECT_EQ(FileAreaOf("README.TXT"), 1);
  EXPECT_FALSE(Slot(DatabaseSlot::File).locked);
}

TEST_F(FileDbTest, NoUploaderNoKeyFive) {
  FileRecord f = MakeFile("ANON.ZIP");
  // Key 5 is built from the uploader, so without one the record is added under its other keys, and
  // the add must still succeed.
  ASSERT_TRUE(f.SetUploader(""));
  ASSERT_TRUE(AddFileRecord(f));
  EXPECT_FALSE(Indexed(DatabaseSlot::File, 5, std::string(19, '\0')));
  EXPECT_EQ(Stored(RefOf("ANON.ZIP")).Uploader(), "");
}

TEST_F(FileDbTest, KeywordTypedTwiceDoesNotStopTheUpload) {
  FileRecord f = MakeFile("TWICE.ZIP");
  ASSERT_TRUE(f.SetKeyword(1, "GAME"));
  ASSERT_TRUE(f.SetKeyword(2, "GAME"));
  // The plan holds one key 6 entry for the two equal keywords. A second entry for the same record
  // would be refused by the store and end the program.
  EXPECT_TRUE(AddFileRecord(f));
  EXPECT_TRUE(Indexed(DatabaseSlot::File, 6, KeywordKey("GAME")));
  // Dropping one of the two keeps the keyword indexed.
  FileRecord changed = Stored(RefOf("TWICE.ZIP"));
  ASSERT_TRUE(changed.SetKeyword(2, ""));
  // GAME is among the distinct keywords both before and after the change, so the plan neither
  // removes nor adds it.
  EXPECT_TRUE(UpdateFileRecord(changed, "TWICE.ZIP"));
  EXPECT_TRUE(Indexed(DatabaseSlot::File, 6, KeywordKey("GAME")));
}

TEST_F(FileDbTest, FileAreaOf) {
  FileRecord f = MakeFile("AREA.ZIP", 17);
  ASSERT_TRUE(AddFileRecord(f));
  EXPECT_EQ(FileAreaOf("area.zip"), 17);
  EXPECT_EQ(FileAreaOf("NOSUCH.ZIP"), 0);
}

TEST_F(FileDbTest, PasswordFlagMovesKeyFour) {
  FileRecord f = MakeFile("SECRET.ZIP");
  ASSERT_TRUE(AddFileRecord(f));
  int32_t ref = RefOf("SECRET.ZIP");
  FileRecord changed = Stored(ref);
  changed.SetFlags(FileRecord::kHasPassword);
  ASSERT_TRUE(changed.SetPassword("OPEN"));
  // Key 4 is a "0" or "1" followed by key 1. The update must take out the "0" entry and add the
  // "1" entry under the same reference.
  EXPECT_TRUE(UpdateFileRecord(changed, "SECRET.ZIP"));
  std::string key1 = FileNameKey("SECRET.ZIP");
  int32_t found = 0;
  EXPECT_TRUE(Indexed(DatabaseSlot::File, 4, "1" + key1, &found));
  EXPECT_EQ(found, ref);
  EXPECT_FALSE(Indexed(DatabaseSlot::File, 4, "0" + key1));
  EXPECT_EQ(Stored(ref).Password(), "OPEN");
}

TEST_F(FileDbTest, RenameOntoAnExistingNameIsRefused) {
  FileRecord a = MakeFile("A.ZIP");
  FileRecord b = MakeFile("B.ZIP");
  ASSERT_TRUE(AddFileRecord(a));
  ASSERT_TRUE(AddFileRecord(b));
  FileRecord changed = Stored(RefOf("A.ZIP"));
  ASSERT_TRUE(changed.SetFileName("b.zip"));
  // The refusal comes before the load step, so `changed` is not upper-cased and can be given
  // another name and used again below.
  EXPECT_FALSE(UpdateFileRecord(changed, "A.ZIP"));
  EXPECT_EQ(Stored(RefOf("A.ZIP")).FileName(), "A.ZIP");
  // A rename to a free name moves keys 1, 2 and 4.
  ASSERT_TRUE(changed.SetFileName("c.zip"));
  EXPECT_TRUE(UpdateFileRecord(changed, "a.zip"));
  EXPECT_EQ(RefOf("A.ZIP"), 0);
  EXPECT_EQ(Stored(RefOf("C.ZIP")).FileName(), "C.ZIP");
  // AddFileRecord left `a` upper-cased as A.ZIP, so its key 2 is exactly the entry that the rename
  // had to remove.
  EXPECT_FALSE(Indexed(DatabaseSlot::File, 2, FileKey(a, 2)));
}

TEST_F(FileDbTest, UpdateOfAnUnknownFileIsRefused) {
  FileRecord f = MakeFile("GHOST.ZIP");
  // The name is no rename, so the lookup of the stored record is what fails. UnderLock still
  // releases the lock on this early answer.
  EXPECT_FALSE(UpdateFileRecord(f, "GHOST.ZIP"));
  EXPECT_FALSE(Slot(DatabaseSlot::File).locked);
}

TEST_F(FileDbTest, DownloadCountWrapsAndKeepsTheAttachedText) {
  FileRecord f = MakeFile("BIG.ZIP");
  std::string attach;
  for (int i = 0; i < 10; ++i) attach += "line " + std::to_string(i) + "...\r";
  ASSERT_EQ(attach.size(), 100u);
  ASSERT_TRUE(f.SetAttach(attach));
  f.SetDownloads(65535);
  ASSERT_TRUE(AddFileRecord(f));
  int32_t ref = RefOf("BIG.ZIP");
  // The count is 16 bits wide, so one download more than 65535 gives 0.
  RecordDownload("big.zip");
  uint16_t length = 0;
  FileRecord stored = Stored(ref, &length);
  EXPECT_EQ(stored.Downloads(), 0);
  // The fixed 291 bytes plus 100 attached ones: the rewrite has not cut the text off.
  EXPECT_EQ(length, 391);
  EXPECT_EQ(stored.Attach(), attach);
  platform::clock::DateTime now = platform::clock::Now();
  EXPECT_EQ(stored.LastDate(), node::DayNumber(now.year, now.month, now.day));
  // The clock is read again after the download, so a small difference is allowed.
  EXPECT_NEAR(stored.LastTime(), platform::clock::SecondsAfterMidnight(), 2);
  EXPECT_EQ(stored.Description(), "A test file");
  EXPECT_EQ(RefOf("BIG.ZIP"), ref);  // the reference does not change
  EXPECT_FALSE(Slot(DatabaseSlot::File).locked);
}

// In journaled mode (MAKEWILD.DAT open mode 2) each ADDREC and UPDATEREC is one unit of the
// store: the rollback-journal minimum of flushes, and nothing left in the journal.
TEST_F(FileDbTest, JournaledAddRecAndUpdateRecFlushOnceEach) {
  // The open mode is applied when a file is opened, so the database opened by SetUp is closed and
  // opened again under the new mode.
  CloseAllDatabases();
  node::Files().config.SetOpenMode(2);
  OpenFileDatabase();
  ASSERT_TRUE(Handle(DatabaseSlot::File)->journaled);
  struct Case {
    const char* name;
    std::function<void()> run;
    int64_t flushes;
  } cases[] = {
      // Journal, data file, index file, the journal's cut.
      {"ADDREC, record and six keys", [] { FileRecord f = MakeFile("unit.zip");
                                           ASSERT_TRUE(f.SetKeyword(1, "UNITS"));
                                           ASSERT_TRUE(AddFileRecord(f)); }, 4},
      // A download count changes no key: the record is written in place and flushed.
      {"UPDATEREC of a count", [] { RecordDownload("unit.zip"); }, 1},
  };
  // The order of the cases matters: the second counts a download of the file that the first one
  // adds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the flushes of opening the files or of the case before would be counted as
    // well.
    platform::dos::ResetCounters();
    c.run();
    EXPECT_EQ(platform::dos::CallCounters().commits, c.flushes);
    std::ifstream in(Handle(DatabaseSlot::File)->shared.path, std::ios::binary);
    const std::string dia{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GE(dia.size(), 3u);
    // The low byte comes first: 208 + 7 * 256 = 2000. The casts keep a byte such as 208 from
    // turning negative where char is signed.
    EXPECT_EQ(uint8_t(dia[1]) | uint8_t(dia[2]) << 8, 2000) << "a journal was left";
  }
  int32_t ref = RefOf("UNIT.ZIP");
  ASSERT_GT(ref, 0);
  EXPECT_EQ(Stored(ref).Downloads(), 1);
  EXPECT_TRUE(Indexed(DatabaseSlot::File, 6, KeywordKey("UNITS")));
}

TEST_F(FileDbTest, DownloadOfAFileNotInTheDatabaseIsReported) {
  RecordDownload("MISSING.ZIP");
  EXPECT_EQ(Row(13), "Error  MISSING.ZIP Doesn't exist in database");
  EXPECT_EQ(platform::screen::At(13, 1).attr, 12);
  // The label takes columns 1 to 5 and two blanks follow, so the name starts at column 8; both
  // parts have to be light red.
  EXPECT_EQ(platform::screen::At(13, 8).attr, 12);
  EXPECT_EQ(store::UsedRecords(Handle(DatabaseSlot::File)), 0);
  EXPECT_FALSE(Slot(DatabaseSlot::File).locked);
}

// Names that only pack to the key of a stored file are not that file: no count lands on it,
// the name is reported as missing and has no area.
TEST_F(FileDbTest, ANameThatOnlySharesTheKeyIsNotTheFile) {
  // The name is exactly 12 characters long and fills key 1, so an extension or trailing blanks add
  // nothing to the key and each lookup below finds this record.
  FileRecord f = MakeFile("LONGFILENAME", 4);
  ASSERT_TRUE(AddFileRecord(f));
  int32_t ref = RefOf("LONGFILENAME");
  for (const char* name : {"LONGFILENAME.ZIP", "longfilename.zip", "LONGFILENAME  "}) {
    // Row 13 must be written anew for each name, or the report for the one before could pass the
    // check.
    platform::screen::ForgetScreenState();
    RecordDownload(name);
    EXPECT_EQ(Row(13), std::string("Error  ") + name + " Doesn't exist in database");
    EXPECT_EQ(Stored(ref).Downloads(), 0) << name;
    EXPECT_EQ(FileAreaOf(name), 0) << name;
    EXPECT_FALSE(Slot(DatabaseSlot::File).locked);
  }
  // The file itself, in any case, is counted.
  RecordDownload("longfilename");
  EXPECT_EQ(Stored(ref).Downloads(), 1);
  EXPECT_EQ(FileAreaOf("LongFileName"), 4);
}

TEST_F(FileDbTest, ChangedRecordWithAStatusIsRefusedFatally) {
  FileRecord f = MakeFile("STATUS.ZIP");
  ASSERT_TRUE(AddFileRecord(f));
  FileRecord changed = Stored(RefOf("STATUS.ZIP"));
  changed.SetStatus(1);
  // The stored record itself reads well, so only the status stops the update. The closing 0 is the
  // store's error number, as no store call failed.
  EXPECT_EQ(FatalRow([&] { UpdateFileRecord(changed, "STATUS.ZIP"); }),
            "Error Error loading record  0");
}

// --- Fatal reports of ADDREC, UPDATEREC and RecordDownload -----------------------------------

// The row-20 text of FatalError for `message`: the message, two blanks, a store error number.
void ExpectFatal(const std::string& row, const std::string& message) {
  const std::string prefix = "Error " + message + "  ";
  EXPECT_EQ(row.substr(0, prefix.size()), prefix) << row;
  // An empty remainder would pass the digit check below, because find_first_not_of then answers
  // npos and not 0.
  ASSERT_GT(row.size(), prefix.size()) << row;
  // Only the first character is tested: a position of 0 means that it is no digit, while other
  // text after the number is accepted.
  EXPECT_NE(row.substr(prefix.size()).find_first_not_of("0123456789"), 0u) << row;
}

TEST_F(FileDbTest, AddRecFailingAKeyNamesItsNumber) {
  // Key 4 of NEW.ZIP is already taken by record 99, key 1 is free: ADDREC goes ahead.
  AddEntry(DatabaseSlot::File, 4, 99, "0" + FileNameKey("NEW.ZIP"));
  FileRecord f = MakeFile("NEW.ZIP");
  // MakeFile sets no password flag, so key 4 is "0" followed by key 1, the planted value. Keys 1
  // to 3 go in before the store refuses it.
  ExpectFatal(FatalRow([&] { AddFileRecord(f); }), "Adding key number: 4");
}

TEST_F(FileDbTest, AddRecFailingAKeywordNamesTheKeyword) {
  FileRecord first = MakeFile("FIRST.ZIP");
  ASSERT_TRUE(AddFileRecord(first));
  const int32_t next = RefOf("FIRST.ZIP") + 1;  // where the next record goes
  // The entry carries the reference the new record will get, so the store already holds that pair.
  // "ARCADE" and "Arcade" make the same key, but the message shows the keyword as typed.
  AddEntry(DatabaseSlot::File, 6, next, KeywordKey("ARCADE"));
  FileRecord f = MakeFile("NEXT.ZIP");
  ASSERT_TRUE(f.SetKeyword(1, "Arcade"));
  ExpectFatal(FatalRow([&] { AddFileRecord(f); }), "Adding Keyword: Arcade");
}

TEST_F(FileDbTest, UpdateRecFailingToDeleteAKeyShowsItsBytes) {
  FileRecord f = MakeFile("GAME.ZIP");
  ASSERT_TRUE(AddFileRecord(f));
  const int32_t ref = RefOf("GAME.ZIP");
  DeleteEntry(DatabaseSlot::File, 5, ref, FileKey(f, 5));
  FileRecord changed = Stored(ref);
  // A new uploader puts the old key 5 on the removal list, and the store can no longer find that
  // entry. The message ends in the packed key, not the readable name.
  ASSERT_TRUE(changed.SetUploader("JANE DOE"));
  const std::string row = FatalRow([&] { UpdateFileRecord(changed, "GAME.ZIP"); });
  ExpectFatal(row, "Unable to del key in update file rec: " + PackKey("JOHN SMITH", 19));
}

TEST_F(FileDbTest, UpdateRecFailingToAddAKeyNamesItsNumber) {
  FileRecord f = MakeFile("A.ZIP");
  ASSERT_TRUE(AddFileRecord(f));
  // C.ZIP itself is not indexed.
  AddEntry(DatabaseSlot::File, 4, 99, "0" + FileNameKey("C.ZIP"));
  FileRecord changed = Stored(RefOf("A.ZIP"));
  ASSERT_TRUE(changed.SetFileName("C.ZIP"));
  // A rename moves keys 1, 2 and 4. Only key 4 of the new name is taken, so the rename check
  // passes and the third addition fails.
  ExpectFatal(FatalRow([&] { UpdateFileRecord(changed, "A.ZIP"); }),
              "Unable to add file key: 4");
}

TEST_F(FileDbTest, UpdateRecFailingToAddAKeywordNamesTheKeyword) {
  FileRecord f = MakeFile("GAME.ZIP");
  ASSERT_TRUE(AddFileRecord(f));
  const int32_t ref = RefOf("GAME.ZIP");
  // The index now lists a keyword the record does not have. The plan compares the two records and
  // never the index, so it adds the entry again and the store refuses it.
  AddEntry(DatabaseSlot::File, 6, ref, KeywordKey("NEW"));
  FileRecord changed = Stored(ref);
  ASSERT_TRUE(changed.SetKeyword(3, "New"));
  ExpectFatal(FatalRow([&] { UpdateFileRecord(changed, "GAME.ZIP"); }),
              "Unable to add file key/keyword index: New");
}

TEST_F(FileDbTest, UpdateRecFailingToRewriteTheRecordGivesTheSizes) {
  FileRecord f = MakeFile("BIG.ZIP");
  ASSERT_TRUE(f.SetAttach(std::string(100, 'a')));
  ASSERT_TRUE(AddFileRecord(f));
  FileRecord changed = Stored(RefOf("BIG.ZIP"));
  ASSERT_TRUE(changed.SetAttach(std::string(40, 'b')));
  const std::string row = FatalRow([&] {
    // The fault is set inside the body and so exists in the child only; the record above was
    // stored without it. Being sticky, it also defeats a repeated write.
    platform::dos::Fault fault;
    fault.op = platform::dos::FaultOp::kWrite;
    fault.sticky = true;
    platform::dos::InjectFault(fault);
    UpdateFileRecord(changed, "BIG.ZIP");
  });
  ExpectFatal(row, "Update Error, Size: 331, Attach: 40, Old: 100");
}

TEST_F(FileDbTest, DownloadOfARecordThatCannotBeReadEndsTheProgram) {
  FileRecord f = MakeFile("GAME.ZIP");
  ASSERT_TRUE(AddFileRecord(f));
  const int32_t ref = RefOf("GAME.ZIP");
  const std::string row = FatalRow([] {
    // The operation's lookup reads what was read here, so the read after those is the
    // record's.
    ASSERT_TRUE(FailTheRecordRead(DatabaseSlot::File, [] { (void)RefOf("GAME.ZIP"); }, true));
    // The lock is already held, so this takes none and makes the same reads as the rehearsed
    // lookup until it reaches the record.
    RecordDownload("GAME.ZIP");
  });
  const std::string prefix = "Error Error loading record  ";
  EXPECT_EQ(row.substr(0, prefix.size()), prefix) << row;
  // The parent process never had the fault, so it can read the record and see that the failed
  // download left it whole.
  EXPECT_EQ(Stored(ref).Description(), "A test file");
}

TEST_F(FileDbTest, AReadThatFailsOnceIsRetried) {
  FileRecord f = MakeFile("GAME.ZIP");
  ASSERT_TRUE(AddFileRecord(f));
  const int32_t ref = RefOf("GAME.ZIP");
  // The record's read fails, once.
  ASSERT_TRUE(FailTheRecordRead(DatabaseSlot::File, [] { (void)RefOf("GAME.ZIP"); }, false));
  RecordDownload("GAME.ZIP");
  // RecordDownload found the lock held and left it that way, so the test that took it must release
  // it.
  UnlockDatabase(DatabaseSlot::File);
  // Retries are numbered from 0, so this is the first one.
  EXPECT_EQ(Row(20), "Lock retry #0");  // a temporary failure, tried again
  EXPECT_EQ(Stored(ref).Downloads(), 1);
}

TEST_F(FileDbTest, DownloadWhoseKeyLeadsToAnotherRecordCountsNothing) {
  // A damaged index: key 1 of X.ZIP leads to A.ZIP's record. The record is not X.ZIP's, so
  // nothing is counted on it and the run goes on, as for any file ALLFILES lacks.
  FileRecord a = MakeFile("A.ZIP");
  ASSERT_TRUE(AddFileRecord(a));
  AddEntry(DatabaseSlot::File, 1, RefOf("A.ZIP"), FileNameKey("X.ZIP"));
  RecordDownload("X.ZIP");
  EXPECT_EQ(Row(13), "Error  X.ZIP Doesn't exist in database");
  // FindFile succeeds for X.ZIP here; it is the comparison with the stored name A.ZIP that keeps
  // the count at 0.
  EXPECT_EQ(Stored(RefOf("A.ZIP")).Downloads(), 0);
  EXPECT_FALSE(Slot(DatabaseSlot::File).locked);
}

}  // namespace
}  // namespace quillon::db
