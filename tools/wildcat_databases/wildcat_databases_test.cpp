// Tests of the store tool's ALLUSERS and ALLFILES support on databases the BBS maker wrote:
// the check of keys against records, damaged indexes found and rebuilt, and the refusals
// of a rebuild that would have to guess.
#include "tools/wildcat_databases/wildcat_databases.h"

#include <gtest/gtest.h>

#include "tools/tool_testing.h"
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "common/db_keys.h"
#include "common/file_db.h"
#include "common/user_db.h"
#include "platform/dos.h"
#include "platform/testing.h"
#include "store/check.h"
#include "store/engine.h"
#include "store/transfer.h"
#include "store/status.h"
#include "store/store.h"
#include "tools/bbsmaker/bbsmaker.h"

namespace quillon::tools::wildcat_databases {
namespace {

namespace fs = std::filesystem;
using bbsmaker::Bbs;
using bbsmaker::BbsOptions;
using bbsmaker::FileOptions;
using bbsmaker::UserOptions;
using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// The length of one ALLFILES slot. Slot n starts at byte n * 297 of the data file, slot 0 being
// the header, so slot 5 starts at 1485. The tests aim their patches with this number, and a wrong
// value would damage a different record than the one meant.
constexpr size_t kSection = 297;

// Reads a little-endian number, going from the highest byte down so that each shift makes room for
// the next lower one: the bytes 2C 01 00 00 give 0, 0, 1 and then 1 * 256 + 44 = 300. The cast to
// uint8_t keeps a byte of 0x80 or more from being sign-extended over the bits already collected.
// There is no bounds check, so four bytes must exist from `at` on.
int32_t I32At(const std::string& b, uint64_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[size_t(at) + size_t(i)]);
  return static_cast<int32_t>(v);
}

// The inverse of I32At, for links patched into a data file: 999999 is 0x000F423F and comes out as
// 3F 42 0F 00. The shift is done on the unsigned value, so negative numbers also give their plain
// bit pattern.
std::string Le32(int32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
  return b;
}

// Gives each test its own freshly made BBS in a temporary directory, so a test may damage the
// databases without putting them back. The helpers work on two levels: Open and DeleteEntry go
// through the store engine, while Records and Patch deal with the data file and leave the index as
// it is. That difference is how the tests make index and records disagree.
class WildcatStoreTest : public ::testing::Test {
 protected:
  // The tests count on these exact contents. The totals of 153 users and 304 files, the names
  // looked up later and the offsets of the patches all follow from the options set here, so a
  // change to them must be carried through the tests. A failed ASSERT here makes gtest skip the
  // test body.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    BbsOptions o;
    // Three extensions fix the length of a user record. Tests that patch ALLUSERS compute offsets
    // with UserRecord::Length(3), so the two numbers must change together.
    o.extension_count = 3;
    o.users = {UserOptions{.name = "ANN SMITH", .security = "SYSOP", .second_name = "ANNIE"},
               UserOptions{.name = "BOB JONES", .minutes = 5}};
    // 900 bytes of attached text: a record of four sections.
    o.files = {FileOptions{.name = "long.txt",
                           .area = 2,
                           .description = "A record of several sections",
                           .keywords = {"long", "text"},
                           .attach = std::string(900, 'x') + "\r"}};
    o.generated_users = 150;  // more than one index page per key
    o.generated_files = 300;
    std::string error;
    ASSERT_TRUE(bbsmaker::MakeBbs(dir_.path(), o, bbs_, error)) << error;
    store::StoreEngineStart();
  }
  // The page cache and the status belong to the process and not to a handle. Without this, a test
  // that ends on a failed store call would hand its error and its cache to the next test.
  void TearDown() override {
    store::ReleasePageBuffer();
    store::ClearStatus();
  }

  // Opens a store as a program would: the engine with its page cache, then StoreOpen.
  static void Open(store::StoreHandle& h, const std::string& name) {
    // The cache, 1 MiB here, has to exist before the store is opened. The outcome is left in
    // store::StoreStatus, and each caller checks it there.
    store::AllocPageBuffer(1 << 20);
    store::StoreOpen(h, name);
  }

  const std::string& Users() const { return bbs_.user_database; }
  const std::string& Files() const { return bbs_.file_database; }

  // A failed read is recorded with EXPECT, since gtest's ASSERT cannot be used in a function that
  // returns a value. The caller therefore goes on with whatever was read, which is why the tests
  // check that a record was found before using it.
  static std::vector<db::FoundRecord> Records(const std::string& name, Database db) {
    std::vector<db::FoundRecord> records;
    std::string error;
    EXPECT_TRUE(ReadRecords(name, db, records, error)) << error;
    return records;
  }
  // Finds a record by its raw name field, which is a length byte followed by the text: 09 and then
  // "BOB JONES". The size test keeps the length byte inside the record, and substr cuts a length
  // that runs past the end. The first match wins. The pointer refers into `records`, so that
  // vector must outlive it and must not be changed meanwhile. Returns nullptr when no record has
  // the name.
  static const db::FoundRecord* Named(const std::vector<db::FoundRecord>& records,
                                      Database db, const std::string& name) {
    for (const db::FoundRecord& r : records) {
      const size_t at = db == Database::kUsers ? db::UserRecord::kUserName
                                               : db::FileRecord::kFileName;
      if (r.bytes.size() > at && r.bytes.substr(at + 1, uint8_t(r.bytes[at])) == name) return &r;
    }
    return nullptr;
  }

  // Removes one entry from a key through the store, as a program that died half-way would.
  static void DeleteEntry(const std::string& name, int16_t key, const std::string& value) {
    // The record number has to be looked up first, because DeleteKey is given the key value and
    // the record together. Only the index entry goes; the record stays in the data file, which
    // leaves a record that one of its keys no longer leads to. The status is a single global that
    // later calls overwrite, so it is checked after each step that matters.
    store::StoreHandle h = nullptr;
    Open(h, name);
    ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
    int32_t record = 0;
    store::FindKey(h, key, record, value);
    ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
    store::StoreLock(h);
    store::DeleteKey(h, key, record, value);
    ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
    store::StoreUnlock(h);
    store::StoreClose(h);
    ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
  }

  // Writes bytes into the data file behind the index's back.
  static void Patch(const std::string& name, uint64_t offset, const std::string& bytes) {
    // Rewrites the whole data file with the bytes replaced in place. The check on the range keeps
    // the file length as it was: a patch running past the end would lengthen the file and so cause
    // a second kind of damage. No store should be open meanwhile, since its cached pages would not
    // see the change.
    std::string dat = ReadFile(name + ".DAT");
    ASSERT_LE(offset + bytes.size(), dat.size());
    dat.replace(offset, bytes.size(), bytes);
    WriteFile(name + ".DAT", dat);
  }

  // Searches the whole list, so the tests do not depend on the order in which a check reports its
  // problems.
  static bool Mentions(const db::DatabaseCheck& c, const std::string& part) {
    for (const std::string& p : c.problems) {
      if (p.find(part) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir_;
  Bbs bbs_;
};

TEST_F(WildcatStoreTest, DatabasesTheMakerWrotePassTheCheck) {
  // The expected totals are written as sums to show where the records come from. For users, the
  // node's caller, the two named in SetUp and 150 generated ones make 153. For files, three the
  // maker adds by itself, the long one and 300 generated ones make 304.
  for (auto [name, db, count] : {std::tuple{Users(), Database::kUsers, 1 + 2 + 150},
                                 std::tuple{Files(), Database::kFiles, 3 + 1 + 300}}) {
    const db::DatabaseCheck c = CheckDatabase(name, db);
    EXPECT_TRUE(c.Clean()) << name << ": " << (c.problems.empty() ? "" : c.problems.front());
    EXPECT_EQ(c.records, count) << name;
    const db::DatabaseCheck keys = CheckKeys(name, db);
    EXPECT_TRUE(keys.Clean()) << name;
    EXPECT_EQ(keys.records, count) << name;
  }
  // The user records have Wildcat!'s length for three extensions and their fields.
  const auto users = Records(Users(), Database::kUsers);
  ASSERT_FALSE(users.empty());
  EXPECT_EQ(users.front().bytes.size(), db::UserRecord::Length(3));
  const db::FoundRecord* ann = Named(users, Database::kUsers, "ANN SMITH");
  ASSERT_NE(ann, nullptr);
  db::UserRecord u;
  std::copy(ann->bytes.begin(), ann->bytes.end(), u.bytes.begin());
  EXPECT_EQ(u.SecLevelName(), "SYSOP");
  EXPECT_EQ(u.SecondName(), "ANNIE");
  EXPECT_TRUE(u.AnsiColour());
  EXPECT_NE(Named(users, Database::kUsers, "JOHN DOE"), nullptr);  // the node's caller

  // The long file went in through ADDREC: name and keywords upper case, text whole.
  const auto files = Records(Files(), Database::kFiles);
  const db::FoundRecord* longest = Named(files, Database::kFiles, "LONG.TXT");
  ASSERT_NE(longest, nullptr);
  // The fixed part of 291 bytes, then 900 letters and the closing carriage return: 1192 bytes in
  // all. The links between sections are not part of the joined record, so a wrong join would show
  // in this length.
  EXPECT_EQ(longest->bytes.size(), 291u + 901u);
  db::FileRecord f;
  std::copy(longest->bytes.begin(), longest->bytes.end(), f.bytes.begin());
  EXPECT_EQ(f.Keyword(1), "LONG");
  EXPECT_EQ(f.Attach(), std::string(900, 'x') + "\r");
  EXPECT_EQ(f.Area(), 2);
  const db::FoundRecord* tools = Named(files, Database::kFiles, "TOOLS.ZIP");
  ASSERT_NE(tools, nullptr);
  // `f` is used again, and the copy overwrites just as many bytes as this record has. Bytes of
  // LONG.TXT may remain behind them, so only fields inside the copied length may be read here.
  std::copy(tools->bytes.begin(), tools->bytes.end(), f.bytes.begin());
  EXPECT_TRUE(f.HasPassword());
  EXPECT_EQ(f.Password(), "SECRET");
  EXPECT_TRUE(fs::exists(bbs_.root + "FILES/UTILS/TOOLS.ZIP"));
  EXPECT_EQ(fs::file_size(bbs_.root + "FILES/UTILS/TOOLS.ZIP"), 40960u);
  EXPECT_FALSE(fs::exists(Users() + ".DIA"));  // made by the first program to open it
}

// One method for each kind of damage, so that a table can choose them by pointer to member. They
// are public because the test body is a class derived from this one, and C++ does not let a
// derived class form &DamageTest::X for a protected member.
class DamageTest : public WildcatStoreTest {
 public:
  void DeleteUserKey() { DeleteEntry(Users(), 1, db::UserNameKey("BOB JONES")); }
  // Takes away one of the two keywords of LONG.TXT. The entry for LONG stays, so the check has to
  // compare keywords one by one and cannot stop at finding the record somewhere under key 6.
  void DeleteKeywordKey() { DeleteEntry(Files(), 6, db::KeywordKey("TEXT")); }
  void RenameUserBehindTheIndex() {
    const auto users = Records(Users(), Database::kUsers);
    const db::FoundRecord* bob = Named(users, Database::kUsers, "BOB JONES");
    ASSERT_NE(bob, nullptr);
    // The name's length byte is at offset 4 of the record and its first letter at 5. Three letters
    // turn BOB JONES into ROB JONES with the length still 9, so the record remains valid and just
    // its keys are out of date. The index is then wrong both ways: an entry for BOB without a
    // record, and a record for ROB without an entry.
    Patch(Users(), uint64_t(bob->number) * db::UserRecord::Length(3) + 5, "ROB");
  }
  void MoveFileBehindTheIndex() {
    const auto files = Records(Files(), Database::kFiles);
    const db::FoundRecord* f = Named(files, Database::kFiles, "LONG.TXT");
    ASSERT_NE(f, nullptr);
    // SetUp put the file in area 2, and this makes it 3. The new number must differ from the one
    // in SetUp, or nothing would be damaged.
    Patch(Files(), uint64_t(f->number) * kSection + db::FileRecord::kArea, std::string("\x03", 1));
  }
  // Byte 20 of the data file's header is the ModifiedMark. Records and keys still agree, so this
  // is the one case in the table where the key check must stay clean.
  void LeaveModifiedMark() { Patch(Files(), 20, std::string("\x01", 1)); }
  void DeleteIndexFile() { fs::remove(Users() + ".IX"); }
  void ScrambleIndexFile() {
    std::string ix = ReadFile(Files() + ".IX");
    // Changes bytes 5000, 5007, 5014 and so on to the end. XOR with a value other than zero alters
    // each byte it touches, whatever was there, and the file keeps its length, so the damage lies
    // in the contents alone.
    for (size_t i = 5000; i < ix.size(); i += 7) ix[i] = static_cast<char>(ix[i] ^ 0x5A);
    WriteFile(Files() + ".IX", ix);
  }
};

// One row of the table: the damage to apply, the database it hits and what the two checks must say
// about it. `keys_wrong` is kept apart from `reported` because CheckDatabase also covers the
// store's own invariants, while CheckKeys compares key entries and records alone.
struct Damage {
  const char* what;
  Database db;
  void (DamageTest::*apply)();
  const char* reported;  // part of a problem the check shows
  bool keys_wrong;       // the keys no longer match the records
};

TEST_F(DamageTest, CheckReportsTheDamageAndRebuildRepairsIt) {
  const Damage cases[] = {
      {"a deleted user key entry", Database::kUsers, &DamageTest::DeleteUserKey,
       "is not indexed under", true},
      {"a deleted keyword entry", Database::kFiles, &DamageTest::DeleteKeywordKey,
       "key 6: record", true},
      {"a user renamed behind the index", Database::kUsers,
       &DamageTest::RenameUserBehindTheIndex, "does not match any record", true},
      {"a file moved to another area behind the index", Database::kFiles,
       &DamageTest::MoveFileBehindTheIndex, "key 2: record", true},
      {"a ModifiedMark left set", Database::kFiles, &DamageTest::LeaveModifiedMark,
       "ModifiedMark", false},
      {"no index file", Database::kUsers, &DamageTest::DeleteIndexFile, "IX", true},
      {"a scrambled index file", Database::kFiles, &DamageTest::ScrambleIndexFile, "", true},
  };
  // Taken once, before any damage. Both databases are written back at the start of each case,
  // because a case changes one of them and the rebuild then replaces its index.
  const std::string users_dat = ReadFile(Users() + ".DAT");
  const std::string files_dat = ReadFile(Files() + ".DAT");
  const std::string users_ix = ReadFile(Users() + ".IX");
  const std::string files_ix = ReadFile(Files() + ".IX");
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the databases as made.
    WriteFile(Users() + ".DAT", users_dat);
    WriteFile(Files() + ".DAT", files_dat);
    WriteFile(Users() + ".IX", users_ix);
    WriteFile(Files() + ".IX", files_ix);
    (this->*c.apply)();
    // An ASSERT inside the damage method leaves that method and no more. Without this line the
    // case would go on with a database that was never damaged and fail with misleading messages.
    if (HasFatalFailure()) return;
    const std::string name = c.db == Database::kUsers ? Users() : Files();
    const db::DatabaseCheck before = CheckDatabase(name, c.db);
    EXPECT_FALSE(before.Clean());
    EXPECT_TRUE(Mentions(before, c.reported)) << before.problems.front();
    EXPECT_EQ(CheckKeys(name, c.db).Clean(), !c.keys_wrong);

    // Copied after the damage and before the rebuild, since the data file is what the rebuild goes
    // by. A renamed user stays ROB JONES and gets a new key; the old name is not brought back from
    // the index. So the file must be equal to this copy, with the mark cleared, and not to the one
    // the maker wrote.
    std::string damaged = ReadFile(name + ".DAT");
    const auto records = Records(name, c.db);
    const RebuildReport r = RebuildIndexes(name, c.db);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.notes.empty());
    EXPECT_EQ(r.records, static_cast<int32_t>(records.size()));

    const db::DatabaseCheck after = CheckDatabase(name, c.db);
    EXPECT_TRUE(after.Clean()) << after.problems.front();
    EXPECT_TRUE(CheckKeys(name, c.db).Clean());
    EXPECT_EQ(after.records, static_cast<int32_t>(records.size()));
    // Every record is still there, byte for byte: only the ModifiedMark byte may change.
    damaged[20] = 0;
    EXPECT_EQ(ReadFile(name + ".DAT"), damaged);
    const auto again = Records(name, c.db);
    ASSERT_EQ(again.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(again[i].number, records[i].number);
      EXPECT_EQ(again[i].bytes, records[i].bytes);
    }
    // The store opens again as the programs open it.
    store::StoreHandle h = nullptr;
    Open(h, name);
    EXPECT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
    store::StoreClose(h);
  }
}

TEST_F(WildcatStoreTest, ARebuiltIndexFindsRecordsByTheirKeys) {
  // With the index file gone, whatever is found below must come from the rebuild and cannot be
  // left over from the old index.
  fs::remove(Files() + ".IX");
  int64_t calls = 0, last_done = -1, last_total = 0;
  bool forward = true;
  auto progress = [&](const std::string&, int64_t done, int64_t total) {
    ++calls;
    // Calls with a total of 0 have no measure of how far they are, so they count as calls but stay
    // out of the comparison. Among the others `done` must not go back, and starting at -1 lets a
    // first value of 0 pass. The last call must arrive at its total, which is the number of key
    // entries written.
    if (total > 0) {
      forward = forward && done >= last_done;
      last_done = done;
      last_total = total;
    }
  };
  const RebuildReport report = RebuildIndexes(Files(), Database::kFiles, progress);
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_GT(calls, 10);
  EXPECT_TRUE(forward);
  EXPECT_EQ(last_done, last_total);
  EXPECT_EQ(last_total, report.entries);
  store::StoreHandle h = nullptr;
  Open(h, Files());
  ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
  const auto files = Records(Files(), Database::kFiles);
  int32_t record = 0;
  // The name is given in lower case on purpose. The record holds LONG.TXT, so the lookup succeeds
  // only if the key built for searching equals the one the rebuild made from the record.
  store::FindKey(h, 1, record, db::FileNameKey("long.txt"));
  EXPECT_TRUE(store::StoreStatus.ok);
  EXPECT_EQ(record, Named(files, Database::kFiles, "LONG.TXT")->number);
  // Key 4 puts the files with a password after all others.
  store::ClearKey(h, 4);
  std::string key;
  int32_t last = 0;
  // NextKey reports the end of the key through the status, so the loop ends on the first call that
  // is not ok, and `last` keeps the record of the call before it. It stays 0 if there was no entry
  // at all, which is checked after the store is closed.
  for (;;) {
    store::NextKey(h, 4, record, key);
    if (!store::StoreStatus.ok) break;
    last = record;
  }
  store::StoreClose(h);
  EXPECT_NE(last, 0);
  std::string last_key;
  // Builds key 4 anew from the record the index put last. `each` is made fresh in every pass, so
  // no bytes of a longer record stay behind a shorter one.
  for (const db::FoundRecord& r : files) {
    db::FileRecord each;
    std::copy(r.bytes.begin(), r.bytes.end(), each.bytes.begin());
    if (r.number == last) last_key = db::FileKey(each, 4);
  }
  // If no record has the number `last`, the key is empty and [0] yields a zero character, so the
  // test fails here instead of reading out of bounds.
  EXPECT_EQ(last_key[0], '1');
}

TEST_F(WildcatStoreTest, FirstSectionsAreToldByTheChainsNotByTheirBytes) {
  // A record whose status byte reads like a continuation's is still a record: no live
  // section names it as its next one.
  const auto files = Records(Files(), Database::kFiles);
  const db::FoundRecord* readme = Named(files, Database::kFiles, "README.TXT");
  ASSERT_NE(readme, nullptr);
  // The status is the first byte of the slot. The index is removed as well, so the rebuild can
  // find this record through the data file alone.
  Patch(Files(), uint64_t(readme->number) * kSection, std::string("\x01", 1));
  fs::remove(Files() + ".IX");
  const RebuildReport r = RebuildIndexes(Files(), Database::kFiles);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.records, static_cast<int32_t>(files.size()));
  const auto again = Records(Files(), Database::kFiles);
  ASSERT_NE(Named(again, Database::kFiles, "README.TXT"), nullptr);
  // The long record must still be joined to its full length: the misleading status byte of one
  // record may not disturb the chain of another.
  EXPECT_EQ(Named(again, Database::kFiles, "LONG.TXT")->bytes.size(), 291u + 901u);
  EXPECT_TRUE(CheckDatabase(Files(), Database::kFiles).Clean());
}

TEST_F(WildcatStoreTest, RebuildKeepsARecordWhoseUniqueKeyIsTaken) {
  // Bob renamed to Ann behind the index: two records, one key 1.
  const auto users = Records(Users(), Database::kUsers);
  const db::FoundRecord* bob = Named(users, Database::kUsers, "BOB JONES");
  ASSERT_NE(bob, nullptr);
  const int32_t bob_number = bob->number;
  // Starts at the length byte, one before the letters: 09 and the nine letters of ANN SMITH, ten
  // bytes in all. Both names have nine letters, so the old one is fully covered.
  Patch(Users(), uint64_t(bob_number) * db::UserRecord::Length(3) + 4,
        std::string("\x09", 1) + "ANN SMITH");
  const RebuildReport r = RebuildIndexes(Users(), Database::kUsers);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_FALSE(r.notes.empty());
  // Settles which of the two loses the key. Ann's record keeps it, and Bob's is the one named in
  // the note.
  EXPECT_NE(r.notes.front().find("record " + std::to_string(bob_number)), std::string::npos)
      << r.notes.front();
  EXPECT_EQ(Records(Users(), Database::kUsers).size(), 153u);  // nothing deleted
  // A rebuild that succeeds does not have to leave a store that passes the check. The clash is in
  // the records, which a rebuild does not change, so the check goes on reporting it until one of
  // the two users is renamed.
  const db::DatabaseCheck c = CheckDatabase(Users(), Database::kUsers);
  EXPECT_TRUE(Mentions(c, "record " + std::to_string(bob_number) + " is not indexed"));
}

TEST_F(WildcatStoreTest, RebuildRefusesWhatItCannotReadAndChangesNothing) {
  struct Refusal {
    const char* what;
    std::string name;
    Database db;
    std::function<void()> apply;
    const char* message_part;
    int32_t record_length;
  };
  const Refusal cases[] = {
      {"a store of another layout", Users(), Database::kFiles, [] {}, "another store", 0},
      {"a journal pending", Files(), Database::kFiles,
       [&] { WriteFile(Files() + ".DIA", std::string("\0\x11\x22\x33", 4)); }, "journal", 0},
      {"a record length ALLUSERS cannot have", Users(), Database::kUsers, [] {},
       "does not fit ALLUSERS", 883},
      // Every slot zeroed but the header's length damaged: no length reads a user record.
      {"no slot that reads as a user record", Users(), Database::kUsers,
       [&] {
         std::string dat = ReadFile(Users() + ".DAT");
         std::fill(dat.begin() + 21, dat.end(), '\0');
         dat.replace(12, 4, Le32(881));
         WriteFile(Users() + ".DAT", dat);
       },
       "--record-length", 0},
      // Another store with ALLFILES' key count: its slots are no 297-byte sections.
      {"a store whose slots do not read as ALLFILES sections", Users(), Database::kFiles,
       [&] { Patch(Users(), 16, std::string(1, '\6')); }, "another store", 0},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string saved_dat = ReadFile(c.name + ".DAT");
    const std::string saved_ix = ReadFile(c.name + ".IX");
    c.apply();
    const std::string damaged_dat = ReadFile(c.name + ".DAT");
    const RebuildReport r = RebuildIndexes(c.name, c.db, {}, c.record_length);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.message_part), std::string::npos) << r.error;
    EXPECT_TRUE(ReadFile(c.name + ".DAT") == damaged_dat);
    EXPECT_TRUE(ReadFile(c.name + ".IX") == saved_ix);
    EXPECT_FALSE(fs::exists(bbs_.root + "ALLFILES$.DAT"));
    EXPECT_EQ(fs::exists(c.name + ".DIA"), std::string(c.message_part) == "journal");
    WriteFile(c.name + ".DAT", saved_dat);
    fs::remove(c.name + ".DIA");
  }
}

// --- A data header that cannot be trusted --------------------------------------------

// The records of a data file read straight by offset, apart from the code under test: the
// header's highest record and free chain, slots of `length` bytes, ALLFILES records put
// together from their chains. Only records whose every slot lies within `limit` count.
std::map<int32_t, std::string> DirectRecords(const std::string& dat, Database db,
                                             int32_t length, int32_t limit) {
  const uint64_t L = uint64_t(length);
  std::set<int32_t> free;
  for (int32_t n = I32At(dat, 0); n != -1 && free.size() < 100000; n = I32At(dat, uint64_t(n) * L)) {
    if (n < 1 || uint64_t(n + 1) * L > dat.size() || !free.insert(n).second) break;
  }
  std::map<int32_t, std::string> records;
  const int32_t highest = std::min(I32At(dat, 8), limit);
  for (int32_t n = 1; n <= highest; ++n) {
    if (free.count(n) != 0) continue;
    const std::string slot = dat.substr(size_t(n * L), size_t(L));
    if (db == Database::kUsers) {
      records[n] = slot;
      continue;
    }
    if (slot[0] == 1 || uint8_t(slot[L - 6]) + 256 * uint8_t(slot[L - 5]) != 291) continue;
    std::string bytes = slot;
    bool whole = true;
    for (int32_t c = I32At(slot, L - 4); c != 0 && whole; c = I32At(dat, uint64_t(c) * L + L - 4)) {
      whole = c >= 1 && c <= limit && uint64_t(c + 1) * L <= dat.size();
      if (whole) bytes += dat.substr(size_t(c * L), size_t(L));
    }
    if (whole) records[n] = bytes;
  }
  return records;
}

class HeaderDamageTest : public WildcatStoreTest {
 protected:
  void SetUp() override {
    WildcatStoreTest::SetUp();
    if (HasFatalFailure()) return;
    // Deleted records leave a free chain in both stores: three users, two single-section
    // files. A reader that lost the chain must not bring them back.
    const auto users = Records(Users(), Database::kUsers);
    auto files = Records(Files(), Database::kFiles);
    // A record of four sections last in the file: its first section, added after its
    // continuations, is the highest slot.
    std::string last = Named(files, Database::kFiles, "LONG.TXT")->bytes;
    last.replace(db::FileRecord::kFileName, 9, "\x08LAST.TXT");
    store::StoreHandle h = nullptr;
    Open(h, Files());
    ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
    ASSERT_TRUE(store::AllocVarRecBuffer(512));
    store::StoreLock(h);
    int32_t number = 0;
    store::AddVarRecord(h, number, last.data(), uint16_t(last.size()));
    ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
    store::StoreUnlock(h);
    store::StoreClose(h);
    store::ReleaseVarRecBuffer();
    store::ReleasePageBuffer();
    files = Records(Files(), Database::kFiles);
    ASSERT_EQ(Named(files, Database::kFiles, "LAST.TXT")->number, I32At(ReadFile(Files() + ".DAT"), 8));
    Delete(Users(), {Named(users, Database::kUsers, "USER 000007")->number,
                     Named(users, Database::kUsers, "USER 000100")->number,
                     Named(users, Database::kUsers, "USER 000031")->number});
    Delete(Files(), {Named(files, Database::kFiles, "F0000002.ZIP")->number,
                     Named(files, Database::kFiles, "F0000250.ZIP")->number});
    for (auto [name, db] : {std::pair{Users(), Database::kUsers}, {Files(), Database::kFiles}}) {
      ASSERT_TRUE(RebuildIndexes(name, db).ok);
      ASSERT_TRUE(CheckDatabase(name, db).Clean());
    }
  }
  void Delete(const std::string& name, const std::vector<int32_t>& numbers) {
    store::StoreHandle h = nullptr;
    Open(h, name);
    ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
    store::StoreLock(h);
    for (int32_t n : numbers) store::DeleteRecord(h, n);
    ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
    store::StoreUnlock(h);
    store::StoreClose(h);
    store::ReleasePageBuffer();
  }
};

struct HeaderDamage {
  const char* what;
  Database db;
  // Changes the data file's bytes; L is its record length, H its highest record.
  std::function<void(std::string& dat, int32_t L, int32_t H)> apply;
  const char* derived;  // part of what rebuild says it worked out
  int32_t given_length = 0;
};

void Put32(std::string& dat, size_t at, int32_t v) { dat.replace(at, 4, Le32(v)); }

TEST_F(HeaderDamageTest, EveryWholeRecordComesBackFromACutFileOrADamagedHeader) {
  using D = std::string&;
  const HeaderDamage cases[] = {
      {"ALLUSERS cut at a slot boundary", Database::kUsers,
       [](D d, int32_t L, int32_t H) { d.resize(size_t(H + 1 - 10) * L); },
       "the data file ends after slot"},
      {"ALLUSERS cut in the middle of a slot", Database::kUsers,
       [](D d, int32_t L, int32_t H) { d.resize(size_t(H + 1 - 10) * L + 400); },
       "the data file ends after slot"},
      {"ALLUSERS highest record 256 too high", Database::kUsers,
       [](D d, int32_t, int32_t H) { Put32(d, 8, H + 256); }, "(the data header says"},
      {"ALLUSERS highest record too low", Database::kUsers,
       [](D d, int32_t, int32_t H) { Put32(d, 8, H ^ 8); }, "behind the data header's"},
      {"ALLUSERS free head naming a live record", Database::kUsers,
       [](D d, int32_t, int32_t) { Put32(d, 0, 2); }, "free chain worked out"},
      {"ALLUSERS free head beyond the file", Database::kUsers,
       [](D d, int32_t, int32_t) { Put32(d, 0, I32At(d, 0) ^ 0x4000); },
       "free chain worked out"},
      {"ALLUSERS free count one too many", Database::kUsers,
       [](D d, int32_t, int32_t) { Put32(d, 4, I32At(d, 4) + 1); },
       "free chain worked out from the slots: 3 free slots"},
      {"ALLUSERS free count zero", Database::kUsers,
       [](D d, int32_t, int32_t) { Put32(d, 4, 0); }, "free chain worked out"},
      {"ALLUSERS record length of another extension count", Database::kUsers,
       [](D d, int32_t L, int32_t) { Put32(d, 12, L ^ 4); },
       "record length 882 worked out from the slots"},
      {"ALLUSERS record length no ALLUSERS has", Database::kUsers,
       [](D d, int32_t L, int32_t) { Put32(d, 12, L ^ 1); },
       "record length 882 worked out from the slots"},
      {"ALLUSERS record length given by the sysop", Database::kUsers,
       [](D d, int32_t, int32_t) { Put32(d, 12, 0x7FFF0000); }, "as given", 882},
      {"ALLFILES cut at a slot boundary, the last record's first section lost", Database::kFiles,
       [](D d, int32_t L, int32_t H) { d.resize(size_t(H) * L); },
       "the data file ends after slot"},
      {"ALLFILES cut in the middle of a record's first section", Database::kFiles,
       [](D d, int32_t L, int32_t H) { d.resize(size_t(H) * L + 100); },
       "the data file ends after slot"},
      {"ALLFILES highest record 256 too high", Database::kFiles,
       [](D d, int32_t, int32_t H) { Put32(d, 8, H + 256); }, "(the data header says"},
      {"ALLFILES highest record too low", Database::kFiles,
       [](D d, int32_t, int32_t H) { Put32(d, 8, H - 20); }, "behind the data header's"},
      {"ALLFILES free head naming a live record", Database::kFiles,
       [](D d, int32_t, int32_t) { Put32(d, 0, 5); }, "free chain worked out"},
      {"ALLFILES free count one too few", Database::kFiles,
       [](D d, int32_t, int32_t) { Put32(d, 4, I32At(d, 4) - 1); },
       "free chain worked out from the slots: 2 free slots"},
      {"ALLUSERS key count damaged", Database::kUsers,
       [](D d, int32_t, int32_t) { d[16] = 5; }, "key count 4, ALLUSERS'"},
      {"ALLFILES key count damaged", Database::kFiles,
       [](D d, int32_t, int32_t) { d[16] = 0x46; }, "key count 6, ALLFILES'"},
      {"ALLFILES record length damaged", Database::kFiles,
       [](D d, int32_t L, int32_t) { Put32(d, 12, L ^ 0x100); },
       "ALLFILES' section length"},
  };
  const std::string users = ReadFile(Users() + ".DAT"), files = ReadFile(Files() + ".DAT");
  for (const HeaderDamage& c : cases) {
    SCOPED_TRACE(c.what);
    const bool is_users = c.db == Database::kUsers;
    const std::string name = is_users ? Users() : Files();
    const std::string& pristine = is_users ? users : files;
    WriteFile(Users() + ".DAT", users);
    WriteFile(Files() + ".DAT", files);
    const int32_t L = I32At(pristine, 12), H = I32At(pristine, 8);
    std::string damaged = pristine;
    c.apply(damaged, L, H);
    WriteFile(name + ".DAT", damaged);
    const int32_t whole = int32_t(std::min<uint64_t>(damaged.size() / L - 1, uint64_t(H)));
    const std::map<int32_t, std::string> expected = DirectRecords(pristine, c.db, L, whole);
    ASSERT_GT(expected.size(), 100u);

    // The salvage gives every whole record, slot for slot, before anything is repaired.
    Salvage salvaged;
    std::string error;
    ASSERT_TRUE(SalvageRecords(name, c.db, c.given_length, salvaged, error)) << error;
    EXPECT_EQ(salvaged.record_length, L);
    std::map<int32_t, std::string> slots(salvaged.slots.begin(), salvaged.slots.end());
    size_t expected_slots = 0;
    for (const auto& [n, bytes] : expected) {
      expected_slots += bytes.size() / size_t(L);
      for (size_t at = 0; at < bytes.size(); at += size_t(L)) {
        const int32_t slot = at == 0 ? n : I32At(bytes, at - 4);
        EXPECT_EQ(slots[slot], bytes.substr(at, size_t(L))) << "slot " << slot;
      }
    }
    EXPECT_EQ(slots.size(), expected_slots);

    const RebuildReport r = RebuildIndexes(name, c.db, {}, c.given_length);
    ASSERT_TRUE(r.ok) << r.error;
    bool said = false;
    for (const std::string& d : r.derived) said = said || d.find(c.derived) != std::string::npos;
    EXPECT_TRUE(said) << (r.derived.empty() ? "nothing derived" : r.derived.front());
    EXPECT_EQ(r.records, int32_t(expected.size()));
    EXPECT_EQ(r.partial_bytes, damaged.size() % L);
    const db::DatabaseCheck after = CheckDatabase(name, c.db);
    EXPECT_TRUE(after.Clean()) << after.problems.front();

    // Read by offset: the same records at the same numbers, byte for byte, and no other.
    const std::string rebuilt = ReadFile(name + ".DAT");
    EXPECT_EQ(I32At(rebuilt, 12), L);
    EXPECT_EQ(I32At(rebuilt, 8), int32_t(rebuilt.size() / L) - 1);
    EXPECT_EQ(rebuilt.size() % L, 0u);
    EXPECT_TRUE(DirectRecords(rebuilt, c.db, L, INT32_MAX) == expected);

    // The engine finds every user by name at its number, as the programs look it up.
    store::StoreHandle h = nullptr;
    Open(h, name);
    ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
    for (const auto& [n, bytes] : expected) {
      const size_t at = is_users ? db::UserRecord::kUserName : db::FileRecord::kFileName;
      const std::string text = bytes.substr(at + 1, uint8_t(bytes[at]));
      int32_t found = 0;
      store::FindKey(h, 1, found, is_users ? db::UserNameKey(text) : db::FileNameKey(text));
      EXPECT_TRUE(store::StoreStatus.ok && found == n) << text;
    }
    store::StoreClose(h);
    store::ReleasePageBuffer();
    WriteFile(name + ".IX", ReadFile(name + ".IX"));  // the next case starts from the data file
  }
}

// A rebuild of a cut ALLUSERS whose free head is damaged, killed at one of its last writes
// (every write from there on lost): the store is left marked, and the next rebuild gives
// back every whole record all the same.
TEST_F(HeaderDamageTest, ARebuildKilledHalfwayIsRunAgainToTheSameRecords) {
  namespace dos = platform::dos;
  const std::string pristine = ReadFile(Users() + ".DAT");
  const int32_t L = I32At(pristine, 12), H = I32At(pristine, 8);
  std::string damaged = pristine.substr(0, size_t(H - 3) * L + 100);
  damaged.replace(0, 4, Le32(H + 7));
  const std::map<int32_t, std::string> expected = DirectRecords(pristine, Database::kUsers, L, H - 4);
  WriteFile(Users() + ".DAT", damaged);
  dos::ResetCounters();
  ASSERT_TRUE(RebuildIndexes(Users(), Database::kUsers).ok);
  const int64_t writes = dos::CallCounters().writes;
  for (int64_t lost : {1, 2, 3, 4, 5, 6, 8, 12, 20}) {
    SCOPED_TRACE("the last " + std::to_string(lost) + " writes lost");
    WriteFile(Users() + ".DAT", damaged);
    dos::Fault f;
    f.op = dos::FaultOp::kWrite;
    f.after = writes - lost;
    f.sticky = true;
    dos::ResetCounters();
    dos::InjectFault(f);
    const bool done = RebuildIndexes(Users(), Database::kUsers).ok;
    dos::ClearFaults();
    store::ReleasePageBuffer();
    // Untouched, or marked so that no program opens it until it is repaired, or repaired
    // but for telling the other nodes.
    const std::string left = ReadFile(Users() + ".DAT");
    EXPECT_TRUE(left == damaged || left[20] == 1 ||
                (!done && lost == 1 && CheckDatabase(Users(), Database::kUsers).Clean()));
    const RebuildReport again = RebuildIndexes(Users(), Database::kUsers);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_TRUE(CheckDatabase(Users(), Database::kUsers).Clean());
    EXPECT_TRUE(DirectRecords(ReadFile(Users() + ".DAT"), Database::kUsers, L, INT32_MAX) ==
                expected);
  }
}

// Key headers that differ from the database's key layout and user texts longer than their
// fields: check names them; rebuild writes the key headers from the layout (saying which
// it changed) and keeps the records whose texts are too long, still naming them.
TEST_F(WildcatStoreTest, CheckComparesKeyHeadersWithTheLayoutAndUserTextsWithTheirFields) {
  const auto users = Records(Users(), Database::kUsers);
  const int32_t bob = Named(users, Database::kUsers, "BOB JONES")->number;
  const uint64_t bob_at = uint64_t(bob) * db::UserRecord::Length(3);
  auto patch_ix = [](const std::string& name, size_t at, const std::string& bytes) {
    std::string ix = ReadFile(name + ".IX");
    ix.replace(at, bytes.size(), bytes);
    WriteFile(name + ".IX", ix);
  };
  const struct {
    const char* what;
    std::string name;
    Database db;
    std::function<void()> apply;
    std::string reported;
    bool rebuild_mends;  // a key header: rebuild writes it from the layout
  } cases[] = {
      {"ALLUSERS key 1 allowing duplicates", Users(), Database::kUsers,
       [&] { patch_ix(Users(), 20, std::string(1, '\1')); },
       "ALLUSERS key 1 (user names): the key header says duplicates allowed; the key is unique",
       true},
      {"ALLFILES key 3 unique", Files(), Database::kFiles,
       [&] { patch_ix(Files(), 1122 + 1246 + 20, std::string(1, '\0')); },
       "ALLFILES key 3 (areas, dates and times): the key header says unique; the key allows "
       "duplicates",
       true},
      {"ALLUSERS DOOR.SYS line 14 text over its field", Users(), Database::kUsers,
       [&] { Patch(Users(), bob_at + db::UserRecord::kDoorSysLine14, std::string(1, '\xC8')); },
       "record " + std::to_string(bob) +
           ": DOOR.SYS line 14 text of 200 characters, its field holds 14",
       false},
      {"ALLUSERS second name over its field", Users(), Database::kUsers,
       [&] { Patch(Users(), bob_at + db::UserRecord::kSecondName, std::string(1, '\x67')); },
       "record " + std::to_string(bob) + ": second name of 103 characters, its field holds 102",
       false},
  };
  const std::string users_dat = ReadFile(Users() + ".DAT"), users_ix = ReadFile(Users() + ".IX");
  const std::string files_ix = ReadFile(Files() + ".IX");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Users() + ".DAT", users_dat);
    WriteFile(Users() + ".IX", users_ix);
    WriteFile(Files() + ".IX", files_ix);
    c.apply();
    const size_t records = Records(c.name, c.db).size();
    const db::DatabaseCheck before = CheckDatabase(c.name, c.db);
    EXPECT_TRUE(Mentions(before, c.reported))
        << (before.problems.empty() ? "clean" : before.problems.front());
    const RebuildReport r = RebuildIndexes(c.name, c.db);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.records, int32_t(records));
    const std::vector<std::string>& said = c.rebuild_mends ? r.key_headers : r.notes;
    EXPECT_NE(std::find(said.begin(), said.end(), c.reported), said.end());
    EXPECT_EQ(CheckDatabase(c.name, c.db).Clean(), c.rebuild_mends);
    EXPECT_EQ(Records(c.name, c.db).size(), records);
    if (c.rebuild_mends && c.db == Database::kUsers) {
      // Mended: the engine refuses a second user of the same name again.
      store::StoreHandle h = nullptr;
      Open(h, Users());
      ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
      store::StoreLock(h);
      store::AddKey(h, 1, bob + 1, db::UserNameKey("BOB JONES"));
      EXPECT_EQ(store::StoreStatus.error, 10230);
      store::StoreUnlock(h);
      store::StoreClose(h);
      store::ReleasePageBuffer();
    }
  }
}

// A record whose section chain breaks is not whole: check names it, rebuild drops it with
// the sections only it reached, keeps every other record byte for byte and says why.
TEST_F(WildcatStoreTest, ARecordWhoseChainBreaksIsReportedAndDropped) {
  const auto files = Records(Files(), Database::kFiles);
  const db::FoundRecord* longest = Named(files, Database::kFiles, "LONG.TXT");
  ASSERT_NE(longest, nullptr);
  const int32_t number = longest->number;
  // The link to the next section is the last four bytes of a slot. For a record in slot 5 that is
  // 1485 + 293 = byte 1778.
  const uint64_t link = uint64_t(number) * kSection + kSection - 4;
  const std::string saved = ReadFile(Files() + ".DAT");
  const struct {
    const char* what;
    int32_t next;
    const char* why;
  } cases[] = {{"a chain naming a slot beyond the file", 999999, "not a live record slot"},
               {"a chain coming back to its record", number, "loop"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Files() + ".DAT", saved);
    // Read from the saved copy, because the patch on the next line overwrites this very link in
    // the file. It is the only way left to name the section that the broken chain no longer
    // reaches.
    const int32_t first_continuation = I32At(saved, link);
    Patch(Files(), link, Le32(c.next));
    const db::DatabaseCheck before = CheckDatabase(Files(), Database::kFiles);
    EXPECT_TRUE(Mentions(before, "slot " + std::to_string(number) + ": a record that is not whole"));
    EXPECT_TRUE(Mentions(before, "slot " + std::to_string(first_continuation) +
                                     ": a continuation section that no whole record reaches"));
    const RebuildReport r = RebuildIndexes(Files(), Database::kFiles);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.records, static_cast<int32_t>(files.size()) - 1);
    ASSERT_EQ(r.dropped.size(), 5u);  // the first section and its four continuations
    bool named = false, continuation = false;
    for (const DroppedSlot& x : r.dropped) {
      // Slot and reason must match in the same entry. Checked apart, the right slot with a wrong
      // reason would pass as long as some other slot had the right one.
      named = named || (x.slot == number && x.why.find(c.why) != std::string::npos);
      continuation = continuation || x.slot == first_continuation;
    }
    EXPECT_TRUE(named);
    EXPECT_TRUE(continuation);
    const db::DatabaseCheck after = CheckDatabase(Files(), Database::kFiles);
    EXPECT_TRUE(after.Clean()) << after.problems.front();
    const auto again = Records(Files(), Database::kFiles);
    EXPECT_EQ(again.size(), files.size() - 1);
    // Looks up each remaining record by its number in the list read before the damage. A record
    // that was moved to another slot would find no partner, or one with other contents, so this
    // proves both place and bytes.
    for (const db::FoundRecord& f : again) {
      const db::FoundRecord* was = nullptr;
      for (const db::FoundRecord& o : files) was = o.number == f.number ? &o : was;
      ASSERT_NE(was, nullptr);
      EXPECT_TRUE(was->bytes == f.bytes) << "record " << f.number;
    }
  }
}

// A slot zeroed: no record, and the continuation sections a zeroed first section led to
// belong to no record. Check names both; rebuild drops them instead of indexing a record
// that is not one, and the store is clean afterwards.
TEST_F(WildcatStoreTest, ZeroedSlotsAreReportedAndDroppedNotIndexed) {
  const auto files = Records(Files(), Database::kFiles);
  const auto users = Records(Users(), Database::kUsers);
  const int32_t single = Named(files, Database::kFiles, "F0000001.ZIP")->number;
  const int32_t longest = Named(files, Database::kFiles, "LONG.TXT")->number;
  // Must be read before the slots are zeroed below, since the link lies in the first section of
  // LONG.TXT and is wiped along with it.
  const int32_t orphan =
      I32At(ReadFile(Files() + ".DAT"), uint64_t(longest) * kSection + kSection - 4);
  const int32_t bob = Named(users, Database::kUsers, "BOB JONES")->number;
  const uint64_t user_length = db::UserRecord::Length(3);
  // Zeroes the whole slot, status and link included. The free chain does not name the slot, so it
  // still counts as live and has to be judged, and not passed over as free.
  Patch(Files(), uint64_t(single) * kSection, std::string(kSection, '\0'));
  Patch(Files(), uint64_t(longest) * kSection, std::string(kSection, '\0'));
  Patch(Users(), uint64_t(bob) * user_length, std::string(user_length, '\0'));
  // `kept` counts records and not slots. ALLFILES loses two, 304 to 302, although the continuation
  // sections of LONG.TXT are dropped as well; ALLUSERS loses one, 153 to 152.
  const struct {
    std::string name;
    Database db;
    std::vector<std::pair<int32_t, std::string>> reported;
    size_t kept;
  } cases[] = {
      {Files(), Database::kFiles,
       {{single, "all zero bytes"}, {longest, "all zero bytes"},
        {orphan, "a continuation section that no whole record reaches"}},
       files.size() - 2},
      {Users(), Database::kUsers, {{bob, "all zero bytes"}}, users.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(DatabaseName(c.db));
    const db::DatabaseCheck before = CheckDatabase(c.name, c.db);
    for (const auto& [slot, why] : c.reported) {
      EXPECT_TRUE(Mentions(before, "slot " + std::to_string(slot) + ": " + why)) << slot;
    }
    const RebuildReport r = RebuildIndexes(c.name, c.db);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.records, static_cast<int32_t>(c.kept));
    // The rebuild has to drop the same slots that the check reported, so that its list can be read
    // against the check's.
    for (const auto& [slot, why] : c.reported) {
      bool dropped = false;
      for (const DroppedSlot& x : r.dropped) dropped = dropped || x.slot == slot;
      EXPECT_TRUE(dropped) << slot;
    }
    const db::DatabaseCheck after = CheckDatabase(c.name, c.db);
    EXPECT_TRUE(after.Clean()) << after.problems.front();
    EXPECT_EQ(after.records, static_cast<int32_t>(c.kept));
  }
}

// An import killed halfway (every write from the 400th on is lost, as when the process is
// killed there) leaves records behind a data header that counts none, and the mark set.
// Rebuild recovers every record written whole: the store is clean and holds exactly the
// records of the exported store up to the last slot written, byte for byte.
TEST_F(WildcatStoreTest, AKilledImportIsRebuiltToEveryRecordItWrote) {
  std::string json, error;
  ASSERT_TRUE(store::ExportStoreJson(Files(), json, error)) << error;
  const std::string copy = bbs_.root + "copy/ALLFILES";
  fs::create_directories(bbs_.root + "copy");
  namespace dos = platform::dos;
  dos::Fault f;
  f.op = dos::FaultOp::kWrite;
  f.after = 50;
  f.sticky = true;
  dos::ResetCounters();
  dos::InjectFault(f);
  EXPECT_FALSE(store::ImportStoreJson(copy, json, error));
  dos::ClearFaults();
  store::ReleasePageBuffer();
  const std::string dat = ReadFile(copy + ".DAT");
  const int32_t written = static_cast<int32_t>(dat.size() / kSection) - 1;
  ASSERT_GT(written, 100);
  ASSERT_EQ(dat[20], 1);
  const store::CheckReport damaged = store::CheckStore(copy);
  EXPECT_FALSE(damaged.Clean());
  const RebuildReport r = RebuildIndexes(copy, Database::kFiles);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_GT(r.recovered, 100);
  const db::DatabaseCheck after = CheckDatabase(copy, Database::kFiles);
  EXPECT_TRUE(after.Clean()) << after.problems.front();
  const auto original = Records(Files(), Database::kFiles);
  const auto recovered = Records(copy, Database::kFiles);
  size_t expected = 0;
  for (const db::FoundRecord& o : original) expected += o.number <= written ? 1 : 0;
  ASSERT_EQ(recovered.size(), expected);
  ASSERT_EQ(r.records, static_cast<int32_t>(expected));
  for (size_t i = 0; i < recovered.size(); ++i) {
    EXPECT_EQ(recovered[i].number, original[i].number);
    EXPECT_TRUE(recovered[i].bytes == original[i].bytes) << "record " << recovered[i].number;
  }
}

TEST_F(WildcatStoreTest, RebuildWaitsForNobodyAndRefusesAStoreInUse) {
  // The store opened once has its shared-access file; a reader holds its node slot.
  store::StoreHandle h = nullptr;
  Open(h, Users());
  ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
  store::StoreClose(h);
  namespace dos = platform::dos;
  dos::Handle reader = dos::kNoHandle;
  // Opened without denying others access, so that the rebuild can open the file too and is turned
  // away by the lock and not by the sharing mode.
  ASSERT_EQ(dos::Open(Users() + ".DIA", dos::kReadWrite | dos::kDenyNone, reader), 0);
  // Locks the one byte at offset 3, where the node slots begin, as a program does while it has the
  // store open.
  ASSERT_EQ(dos::Lock(reader, 3, 1), 0);
  const std::string ix = ReadFile(Users() + ".IX");
  const RebuildReport busy = RebuildIndexes(Users(), Database::kUsers);
  EXPECT_FALSE(busy.ok);
  EXPECT_NE(busy.error.find("in use"), std::string::npos) << busy.error;
  EXPECT_EQ(ReadFile(Users() + ".IX"), ix);
  // The lock has to go before the second rebuild, which would otherwise be refused just like the
  // first.
  dos::Unlock(reader, 3, 1);
  dos::Close(reader);

  // Free again: rebuilt, and every node's slot says that everything changed.
  const RebuildReport r = RebuildIndexes(Users(), Database::kUsers);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string dia = ReadFile(Users() + ".DIA");
  // Makes sure that there are node slots behind the first three bytes. With none, the comparison
  // with FF bytes below would hold for an empty string and prove nothing.
  ASSERT_GT(dia.size(), 3u);
  EXPECT_EQ(dia.substr(1, 2), std::string("\xD0\x07", 2));  // no journal
  EXPECT_EQ(dia.substr(3), std::string(dia.size() - 3, '\xFF'));
  Open(h, Users());
  EXPECT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
  int32_t record = 0;
  // Looks up the second name that SetUp gave to Ann, in lower case, to show that the new index
  // serves more than key 1 after a normal open.
  store::FindKey(h, 4, record, db::PackKey("annie", 19));
  EXPECT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
  store::StoreClose(h);
}

TEST_F(WildcatStoreTest, DumpShowsRecordsByField) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  std::string error;
  ASSERT_TRUE(DumpRecords(Files(), Database::kFiles, out, error)) << error;
  ASSERT_TRUE(DumpRecords(Users(), Database::kUsers, out, error)) << error;
  // open_memstream sets the buffer and its size when the stream is flushed or closed, so the text
  // may be read only after this. The buffer then belongs to the caller and is freed once it has
  // been copied.
  std::fclose(out);
  const std::string dump(text, size);
  std::free(text);
  // The parts cover what a reader of the dump relies on: control characters appear escaped, so a
  // carriage return in the text shows as a backslash and an r, and all six keyword fields are
  // shown, the unused ones as empty quotes.
  for (const char* part : {"ALLFILES: 304 records", "file \"TOOLS.ZIP\"  area 2",
                           "Password \"SECRET\"  Flags 0x0008 (password)",
                           "Attach \"Unpack with PKUNZIP.\\rNeeds DOS 3.3 or later.\\r\"",
                           "Keywords \"LONG\" \"TEXT\" \"\" \"\" \"\" \"\"",
                           "FileDate 34088 (1993-05-01)", "user \"ANN SMITH\"",
                           "SecLevelName \"SYSOP\"  SecondName \"ANNIE\"",
                           "Extension 12 bytes"}) {
    EXPECT_NE(dump.find(part), std::string::npos) << part;
  }
}

// The name is cut down to its last path component, with slash and backslash both accepted, before
// it is compared. In a name of two paths joined by a semicolon the first one decides. A directory
// called ALLUSERS does not count, and neither does a longer name that merely begins that way.
TEST(WildcatStoreNames, TheDatabaseIsToldByItsFileName) {
  EXPECT_EQ(DatabaseOf("/srv/bbs/ALLUSERS"), Database::kUsers);
  EXPECT_EQ(DatabaseOf("C:\\WC\\allfiles.old"), Database::kFiles);
  EXPECT_EQ(DatabaseOf("/srv/bbs/ALLFILES;/srv/idx/OTHER"), Database::kFiles);
  EXPECT_EQ(DatabaseOf("/srv/ALLUSERS/MSGS"), Database::kNone);
  EXPECT_EQ(DatabaseOf("ALLUSERS2"), Database::kNone);
}

// Import writes under a name that can never be the store's own: each part loses its
// extension before the marker goes on.
TEST(WildcatStoreNames, ImportsTemporaryNameIsNeverTheStoresOwn) {
  EXPECT_EQ(ImportTemporaryName("/srv/bbs/ALLUSERS", 12), "/srv/bbs/ALLUSERS~IMPORT12");
  EXPECT_EQ(ImportTemporaryName("C:\\WC\\ALLUSERS.OLD", 12), "C:\\WC\\ALLUSERS~IMPORT12");
  EXPECT_EQ(ImportTemporaryName("DATA\\A ; IDX\\A.X", 7), "DATA\\A~IMPORT7;IDX\\A~IMPORT7");
  EXPECT_EQ(store::ForceExtension(ImportTemporaryName("/w.x/S.OLD", 5), "DAT"),
            "/w.x/S~IMPORT5.DAT");
}

// --- The built tool ---------------------------------------------------------------------

using testing::ToolPath;
using testing::ToolRun;
// The arguments are passed as one command line, so the tests put paths in single quotes to keep a
// space from splitting them.
ToolRun Quillon(const std::string& args) { return testing::RunTool(args, true); }

TEST(WildcatStoreTool, ChecksDumpsAndRebuildsWhatMakebbsWrote) {
  // These tests need the finished program, which may not exist when the tests are built alone.
  // They are then skipped and not failed.
  if (ToolPath().empty() || !fs::exists(ToolPath())) GTEST_SKIP() << "quillon is not built";
  TempDir dir;
  ASSERT_EQ(Quillon("makebbs --files 120 --users 40 '" + dir.path() + "'").code, 0);
  const std::string files = "'" + dir.path() + "ALLFILES'";
  const std::string users = "'" + dir.path() + "ALLUSERS'";
  ToolRun check = Quillon("store check " + files);
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("ALLFILES keys: clean (120 records"), std::string::npos) << check.out;
  EXPECT_EQ(Quillon("store check " + users).code, 0);
  ToolRun dump = Quillon("store dump " + users + " --records");
  EXPECT_EQ(dump.code, 0);
  EXPECT_NE(dump.out.find("user \"USER 000040\""), std::string::npos);

  // A file renamed behind the index and the ModifiedMark of a program that died.
  std::string dat = ReadFile(dir / "ALLFILES.DAT");
  // The first letter of the name in slot 5, one past the length byte. The assertion on the next
  // line confirms that the name expected there really is there, so a change in the layout or in
  // the maker's order stops the test before a wrong byte is patched.
  const size_t name = kSection * 5 + db::FileRecord::kFileName + 1;
  ASSERT_EQ(dat.substr(name, 8), "F0000005");
  dat[name] = 'G';
  dat[20] = 1;
  WriteFile(dir / "ALLFILES.DAT", dat);
  check = Quillon("store check " + files);
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.out.find("is not indexed under"), std::string::npos) << check.out;

  ToolRun rebuild = Quillon("store rebuild " + files);
  EXPECT_EQ(rebuild.code, 0) << rebuild.out;
  EXPECT_NE(rebuild.out.find("indexes rebuilt from 120 records"), std::string::npos)
      << rebuild.out;
  // The renamed file keeps its new name and only the mark is cleared: the program, like
  // RebuildIndexes, leaves the records as they are.
  dat[20] = 0;
  EXPECT_EQ(ReadFile(dir / "ALLFILES.DAT"), dat);
  check = Quillon("store check " + files);
  EXPECT_EQ(check.code, 0) << check.out;

  // Exit code 2 stands for a command that cannot be carried out as given, here a store that is
  // neither database and an unknown option. It differs from the 1 that the check returns for
  // problems found.
  EXPECT_EQ(Quillon("store rebuild '" + dir.path() + "FILEAREA'").code, 2);
  EXPECT_EQ(Quillon("store rebuild " + users + " --bogus").code, 2);

  // 870 bytes appended to ALLUSERS: check says so; a zeroed index page: export refuses the
  // store (a backup missing what the page held), unless asked to salvage.
  const std::string users_dat = ReadFile(dir / "ALLUSERS.DAT");
  WriteFile(dir / "ALLUSERS.DAT", users_dat + std::string(870, 'u'));
  check = Quillon("store check " + users);
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.out.find("bytes beyond highest record"), std::string::npos) << check.out;
  // The data file is put back first, so that the refusal of the export below can only come from
  // the index.
  WriteFile(dir / "ALLUSERS.DAT", users_dat);
  std::string ix = ReadFile(dir / "ALLUSERS.IX");
  const size_t row = 6410, page = 1742;
  ASSERT_GE(ix.size(), row + page);
  // Keeps the first 6 bytes of the page and zeroes the other 1736, up to byte 8152. The file
  // length does not change, so the loss has to be noticed from what the page holds.
  ix.replace(row + 6, page - 6, std::string(page - 6, '\0'));  // key 1's page 1
  WriteFile(dir / "ALLUSERS.IX", ix);
  ToolRun exported = Quillon("store export " + users);
  EXPECT_EQ(exported.code, 1);
  EXPECT_NE(exported.out.find("does not pass check"), std::string::npos) << exported.out;
  exported = Quillon("store export " + users + " --salvage");
  EXPECT_EQ(exported.code, 0);
  EXPECT_NE(exported.out.find("\"records\""), std::string::npos);
}

// A read the host fails, and a damaged page: check, dump and rebuild name the file, the
// host's error and the page beside their one-line failure.
TEST(WildcatStoreTool, FailuresNameTheFileTheHostErrorAndThePage) {
  if (ToolPath().empty() || !fs::exists(ToolPath())) GTEST_SKIP() << "quillon is not built";
  TempDir dir;
  ASSERT_EQ(Quillon("makebbs --files 5 --users 40 '" + dir.path() + "'").code, 0);
  const std::string users = "'" + dir.path() + "ALLUSERS'";
  // The first read: rebuild's is the journal's head, which tells whether one is pending.
  const std::pair<const char*, const char*> cases[] = {
      {"check", "ALLUSERS.DAT"}, {"dump", "ALLUSERS.DAT"}, {"rebuild", "ALLUSERS.DIA"}};
  for (const auto& [command, file] : cases) {
    SCOPED_TRACE(command);
    const ToolRun failed = testing::RunTool(std::string("store ") + command + " " + users, true,
                                            "QUILLON_FAULT=read:0");
    EXPECT_EQ(failed.code, 1) << failed.out;
    for (const std::string& part : {"read " + dir.path() + file,
                                    std::string("Input/output error (errno 5, injected)")}) {
      EXPECT_NE(failed.out.find(part), std::string::npos) << part << " not in: " << failed.out;
    }
  }
  // Key 1's page 1 (the first row after the headers) claims 63 items.
  std::string ix = ReadFile(dir / "ALLUSERS.IX");
  const size_t row = 6410;
  ASSERT_GE(ix.size(), 2 * row);
  ix[row] = 63;
  ix[row + 1] = 0;
  WriteFile(dir / "ALLUSERS.IX", ix);
  const ToolRun check = Quillon("store check " + users);
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.out.find("ALLUSERS.IX key 1 page 1: "), std::string::npos) << check.out;
}

// What a killed import leaves: check names it (also before the store exists), clean removes
// what no running import writes, and the next import of the store clears it too.
TEST(WildcatStoreTool, ImportLeftoversAreNamedAndRemoved) {
  if (ToolPath().empty() || !fs::exists(ToolPath())) GTEST_SKIP() << "quillon is not built";
  TempDir dir;
  ASSERT_EQ(Quillon("makebbs --files 20 --users 5 '" + dir.path() + "'").code, 0);
  const ToolRun exported = testing::RunTool("store export '" + dir.path() + "ALLFILES'", false);
  ASSERT_EQ(exported.code, 0);
  WriteFile(dir / "x.json", exported.out);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // its number names no process now
  const std::string dead = std::to_string(child), alive = std::to_string(::getpid());
  auto leave = [&](const std::string& pid) {
    for (const char* ext : {"DAT", "IX", "DIA"}) {
      WriteFile(dir / ("NEW~IMPORT" + pid + "." + ext), ReadFile(dir / (std::string("ALLFILES.") + ext)));
    }
  };
  leave(dead);
  WriteFile(dir / ("NEW~IMPORT" + alive + ".DAT"), "half");
  const std::string store = "'" + dir.path() + "NEW'";

  ToolRun check = Quillon("store check " + store);
  EXPECT_EQ(check.code, 1);
  for (const char* ext : {"DAT", "IX", "DIA"}) {
    EXPECT_NE(check.out.find("NEW~IMPORT" + dead + "." + ext + ": left by an import that was "
                             "killed (process " + dead + " is gone)"),
              std::string::npos)
        << check.out;
  }
  EXPECT_NE(check.out.find("NEW~IMPORT" + alive + ".DAT: being written by an import (process " +
                           alive + " runs)"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("quillon store clean"), std::string::npos) << check.out;

  ToolRun clean = Quillon("store clean " + store);
  EXPECT_EQ(clean.code, 1) << clean.out;  // the running one is kept
  for (const char* ext : {"DAT", "IX", "DIA"}) {
    EXPECT_FALSE(fs::exists(dir / ("NEW~IMPORT" + dead + "." + ext))) << ext;
  }
  EXPECT_TRUE(fs::exists(dir / ("NEW~IMPORT" + alive + ".DAT")));

  leave(dead);
  ToolRun import = Quillon("store import " + store + " '" + dir.path() + "x.json'");
  EXPECT_EQ(import.code, 0) << import.out;
  EXPECT_NE(import.out.find("removed"), std::string::npos) << import.out;
  EXPECT_FALSE(fs::exists(dir / ("NEW~IMPORT" + dead + ".DAT")));
  // The store is whole; a running import's file is named, not held against it.
  check = Quillon("store check " + store);
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("being written by an import"), std::string::npos) << check.out;
  fs::remove(dir / ("NEW~IMPORT" + alive + ".DAT"));
  clean = Quillon("store clean " + store);
  EXPECT_EQ(clean.code, 0) << clean.out;
  EXPECT_NE(clean.out.find("nothing left by an import"), std::string::npos) << clean.out;
}

// A cut ALLUSERS: export refuses it, --salvage writes every whole record in a form that
// imports into a store that passes check, and rebuild says what it trusted and derived.
TEST(WildcatStoreTool, ACutDatabaseIsSalvagedAndRebuilt) {
  if (ToolPath().empty() || !fs::exists(ToolPath())) GTEST_SKIP() << "quillon is not built";
  TempDir dir;
  ASSERT_EQ(Quillon("makebbs --files 20 --users 40 '" + dir.path() + "'").code, 0);
  const std::string users = "'" + dir.path() + "ALLUSERS'";
  std::string dat = ReadFile(dir / "ALLUSERS.DAT");
  const int32_t L = I32At(dat, 12), H = I32At(dat, 8);
  dat.resize(size_t(H - 5) * L + 300);  // slots up to H - 6 whole, a partial one after them
  WriteFile(dir / "ALLUSERS.DAT", dat);
  EXPECT_EQ(Quillon("store export " + users).code, 1);
  const ToolRun salvaged = testing::RunTool("store export " + users + " --salvage", false);
  ASSERT_EQ(salvaged.code, 0);
  size_t records = 0;
  for (size_t at = 0; (at = salvaged.out.find("\"ref\"", at)) != std::string::npos; ++at) {
    ++records;
  }
  EXPECT_GT(records, size_t(H - 6));  // every record and the entries they call for
  WriteFile(dir / "u.json", salvaged.out);
  ASSERT_EQ(Quillon("store import '" + dir.path() + "copy/ALLUSERS' '" + dir.path() + "u.json'").code,
            1);  // no such directory yet
  fs::create_directories(dir / "copy");
  ASSERT_EQ(Quillon("store import '" + dir.path() + "copy/ALLUSERS' '" + dir.path() + "u.json'").code,
            0);
  const ToolRun copy = Quillon("store check '" + dir.path() + "copy/ALLUSERS'");
  EXPECT_EQ(copy.code, 0) << copy.out;
  EXPECT_NE(copy.out.find("(" + std::to_string(H - 6) + " records"), std::string::npos) << copy.out;

  const ToolRun rebuild = Quillon("store rebuild " + users);
  EXPECT_EQ(rebuild.code, 1) << rebuild.out;  // the partial slot was cut off
  for (const std::string& part :
       {"indexes rebuilt from " + std::to_string(H - 6) + " records",
        "trusted: record length " + std::to_string(L) + " (the data header's)",
        "derived: highest record " + std::to_string(H - 6) + ": the data file ends after slot",
        std::string("dropped 300 bytes of a partial slot")}) {
    EXPECT_NE(rebuild.out.find(part), std::string::npos) << part << "\n" << rebuild.out;
  }
  EXPECT_EQ(Quillon("store check " + users).code, 0);
}

}  // namespace
}  // namespace quillon::tools::wildcat_databases
