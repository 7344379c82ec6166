// Tests of the ALLFILES record layout, its keys and the pure update decisions.
#include "common/file_db.h"

#include <gtest/gtest.h>

#include <string>

#include "common/db_keys.h"

namespace quillon::db {
namespace {

// Checks where values land in the record's bytes, which index keys a record yields, and which key
// changes an update calls for. The layout cases write through the setters and then look at the raw
// bytes, so a setter and getter that agree on a wrong offset still fail. The key and plan cases
// start from a small record with a name, an area and an uploader, alter it, and compare the
// resulting keys or the add and remove lists.
FileRecord MakeFile(const std::string& name, uint16_t area = 3) {
  FileRecord r;
  EXPECT_TRUE(r.SetFileName(name));
  r.SetArea(area);
  EXPECT_TRUE(r.SetUploader("JOHN SMITH"));
  return r;
}

TEST(FileRecordTest, FieldsAtTheirOffsets) {
  FileRecord r;
  // Four different bytes make the order visible: the low byte 0x04 must land at offset 4 and the
  // high byte 0x01 at offset 7.
  r.SetSize(0x01020304);
  ASSERT_TRUE(r.SetFileName("README.TXT"));
  ASSERT_TRUE(r.SetPassword("SESAME"));
  r.SetFileDate(33675);
  // 86399 is the last second of a day and needs more than 16 bits, so it shows that the time is
  // stored wider than a word.
  r.SetFileTime(86399);
  r.SetLastDate(0xABCD);
  r.SetLastTime(-1);
  ASSERT_TRUE(r.SetUploader("JOHN SMITH"));
  ASSERT_TRUE(r.SetDescription("A file"));
  r.SetFlags(FileRecord::kHasPassword | FileRecord::kScanRejected);
  r.SetDownloads(0x1234);
  r.SetArea(0x0203);
  ASSERT_TRUE(r.SetKeyword(1, "GAME"));
  ASSERT_TRUE(r.SetKeyword(6, "LAST"));
  ASSERT_TRUE(r.SetExtraPath("C:\\EXTRA\\"));
  ASSERT_TRUE(r.SetAttach("line\r"));
  const auto& b = r.bytes;
  EXPECT_EQ(b[4], 0x04);
  EXPECT_EQ(b[7], 0x01);
  EXPECT_EQ(b[8], 10);
  EXPECT_EQ(b[9], 'R');
  EXPECT_EQ(b[21], 6);
  EXPECT_EQ(b[36] | (b[37] << 8), 33675);
  EXPECT_EQ(b[38] | (b[39] << 8) | (b[40] << 16), 86399);
  EXPECT_EQ(b[42], 0xCD);
  EXPECT_EQ(b[44], 0xFF);
  EXPECT_EQ(b[48], 10);
  EXPECT_EQ(b[74], 6);
  EXPECT_EQ(b[135], 5);
  EXPECT_EQ(b[137], 0x88);
  EXPECT_EQ(b[139], 0x34);
  EXPECT_EQ(b[143], 0x03);
  EXPECT_EQ(b[144], 0x02);
  EXPECT_EQ(b[145], 4);
  EXPECT_EQ(b[146], 'G');
  // Keyword slots are 11 bytes apart, a length byte and ten characters, so slot 6 starts at 145 +
  // 5 * 11 = 200.
  EXPECT_EQ(b[200], 4);
  EXPECT_EQ(b[201], 'L');
  EXPECT_EQ(b[211], 9);
  EXPECT_EQ(b[291], 'l');
  // The attachment starts at 291 and only its used part counts towards the stored length: 291 + 5
  // = 296.
  EXPECT_EQ(r.StoredLength(), 296u);
  EXPECT_EQ(r.Attach(), "line\r");
  EXPECT_TRUE(r.HasPassword());
  EXPECT_EQ(r.Keyword(6), "LAST");
  EXPECT_EQ(r.LastTime(), -1);
}

TEST(FileRecordTest, TextFieldOffsetsAndCapacities) {
  struct Case {
    const char* what;
    size_t offset, capacity;
    bool (*set)(FileRecord&, std::string_view);
    std::string (*get)(const FileRecord&);
  };
  const Case cases[] = {
      {"FileName", 8, 12, [](FileRecord& r, std::string_view t) { return r.SetFileName(t); },
       [](const FileRecord& r) { return r.FileName(); }},
      {"Password", 21, 14, [](FileRecord& r, std::string_view t) { return r.SetPassword(t); },
       [](const FileRecord& r) { return r.Password(); }},
      {"Uploader", 48, 25, [](FileRecord& r, std::string_view t) { return r.SetUploader(t); },
       [](const FileRecord& r) { return r.Uploader(); }},
      {"Description", 74, 60,
       [](FileRecord& r, std::string_view t) { return r.SetDescription(t); },
       [](const FileRecord& r) { return r.Description(); }},
      {"ExtraPath", 211, 79, [](FileRecord& r, std::string_view t) { return r.SetExtraPath(t); },
       [](const FileRecord& r) { return r.ExtraPath(); }},
  };
  for (const Case& c : cases) {
    FileRecord r;
    // A filler that differs from the lengths and text written below, so a byte changed outside the
    // field shows up.
    r.bytes.fill(0xEE);
    const std::string full(c.capacity, 'T');
    ASSERT_TRUE(c.set(r, full)) << c.what;
    EXPECT_EQ(r.bytes[c.offset], c.capacity) << c.what;
    EXPECT_EQ(r.bytes[c.offset - 1], 0xEE) << c.what;
    // For the file name this is 8 + 1 + 12 = 21, the length byte of the password: a full field
    // must end right before its neighbour.
    EXPECT_EQ(r.bytes[c.offset + 1 + c.capacity], 0xEE) << c.what << ": next field touched";
    EXPECT_EQ(c.get(r), full) << c.what;
    EXPECT_FALSE(c.set(r, full + "T")) << c.what;
  }
  for (int slot = 1; slot <= 6; ++slot) {
    FileRecord r;
    r.bytes.fill(0xEE);
    const size_t offset = 145 + 11 * static_cast<size_t>(slot - 1);
    ASSERT_TRUE(r.SetKeyword(slot, "KEYWORD_10"));
    EXPECT_EQ(r.bytes[offset], 10) << slot;
    EXPECT_EQ(r.bytes[offset - 1], 0xEE) << slot;
    EXPECT_EQ(r.bytes[offset + 11], 0xEE) << slot;
    EXPECT_EQ(r.Keyword(slot), "KEYWORD_10") << slot;
  }
}

TEST(FileRecordTest, RefusesWhatDoesNotFit) {
  FileRecord r;
  EXPECT_FALSE(r.SetFileName("THIRTEENCHARS"));
  EXPECT_FALSE(r.SetKeyword(0, "X"));
  EXPECT_FALSE(r.SetKeyword(7, "X"));
  EXPECT_FALSE(r.SetKeyword(1, "ELEVENCHARS"));
  EXPECT_TRUE(r.SetAttach(std::string(2048, 'x')));
  EXPECT_FALSE(r.SetAttach(std::string(2049, 'x')));
  // The refused 2049 characters must leave the earlier attachment's length in place.
  EXPECT_EQ(r.AttachLength(), 2048);
  EXPECT_EQ(r.Keyword(0), "");
}

TEST(FileRecordTest, DamagedAttachLengthDoesNotFit) {
  FileRecord r;
  // Written straight into the length word, low byte first, since SetAttach refuses this length:
  // 0x01 + 0x08 * 256 is one more than the limit of 2048.
  r.bytes[135] = 0x01;
  r.bytes[136] = 0x08;  // 2049
  EXPECT_FALSE(r.Fits());
  EXPECT_EQ(r.Attach(), "");
}

TEST(FileKeyTest, KeysOfARecord) {
  FileRecord r = MakeFile("readme.txt", 300);
  r.SetFileDate(33675);
  r.SetFileTime(3600);
  std::string key1 = PackKey("README.TXT", 9);
  EXPECT_EQ(FileKey(r, 1), key1);
  EXPECT_EQ(FileKey(r, 2), WordKey(300) + key1);
  EXPECT_EQ(FileKey(r, 2).size(), 11u);
  EXPECT_EQ(FileKey(r, 3), WordKey(300) + WordKey(33675) + LongKey(3600));
  // Keys hold numbers high byte first, unlike the record, so comparing bytes orders them by value;
  // the long also has its top bit set, 3600 giving 80 00 0E 10. The explicit length 8 is needed
  // because the literal contains a zero byte.
  EXPECT_EQ(FileKey(r, 3), std::string("\x01\x2C\x83\x8B\x80\x00\x0E\x10", 8));
  EXPECT_EQ(FileKey(r, 4), "0" + key1);
  EXPECT_EQ(FileKey(r, 4).size(), 10u);
  EXPECT_EQ(FileKey(r, 5), PackKey("JOHN SMITH", 19));
  r.SetFlags(FileRecord::kHasPassword);
  EXPECT_EQ(FileKey(r, 4), "1" + key1);
  ASSERT_TRUE(r.SetUploader(""));
  EXPECT_EQ(FileKey(r, 5), "");
  EXPECT_EQ(FileKey(r, 6), "");
  EXPECT_EQ(KeywordKey("game"), PackKey("GAME", 8));
  EXPECT_EQ(FileNameKey("readme.txt"), FileNameKey("README.TXT"));
}

TEST(FileKeyPlanTest, NewRecordKeys) {
  FileRecord r = MakeFile("GAME.ZIP");
  ASSERT_TRUE(r.SetKeyword(1, "ARCADE"));
  ASSERT_TRUE(r.SetKeyword(3, "SHOOTER"));
  KeyPlan plan = PlanNewFileKeys(r);
  EXPECT_TRUE(plan.remove.empty());
  // Five keys from the record itself plus one for each of the two filled slots; empty slot 2 adds
  // nothing.
  ASSERT_EQ(plan.add.size(), 7u);
  for (int16_t n = 1; n <= 5; ++n) EXPECT_EQ(plan.add[n - 1].key, n);
  EXPECT_EQ(plan.add[5], (KeyChange{6, KeywordKey("ARCADE"), "ARCADE"}));
  EXPECT_EQ(plan.add[6], (KeyChange{6, KeywordKey("SHOOTER"), "SHOOTER"}));
}

TEST(FileKeyPlanTest, NoUploaderNoKeyFive) {
  FileRecord r = MakeFile("GAME.ZIP");
  ASSERT_TRUE(r.SetUploader(""));
  KeyPlan plan = PlanNewFileKeys(r);
  ASSERT_EQ(plan.add.size(), 4u);
  for (const KeyChange& c : plan.add) EXPECT_NE(c.key, 5);
}

TEST(FileKeyPlanTest, KeywordTypedTwiceIsIndexedOnce) {
  FileRecord r = MakeFile("GAME.ZIP");
  ASSERT_TRUE(r.SetKeyword(1, "GAME"));
  // Differs from slot 1 only in case, and both spellings pack to the same key, so a second entry
  // would be a duplicate.
  ASSERT_TRUE(r.SetKeyword(2, "game"));
  KeyPlan plan = PlanNewFileKeys(r);
  int keywords = 0;
  for (const KeyChange& c : plan.add) keywords += c.key == 6;
  EXPECT_EQ(keywords, 1);
}

TEST(FileKeyPlanTest, DownloadCountTouchesNoKey) {
  FileRecord old_record = MakeFile("GAME.ZIP");
  ASSERT_TRUE(old_record.SetKeyword(1, "ARCADE"));
  FileRecord changed = old_record;
  // Updates the count and the last date and time; key 3 is built from the file's own date and
  // time, so no key moves.
  CountDownload(changed, 40000, 1234);
  KeyPlan plan = PlanFileKeyChanges(old_record, changed);
  EXPECT_TRUE(plan.remove.empty());
  EXPECT_TRUE(plan.add.empty());
}

TEST(FileKeyPlanTest, PasswordFlagMovesKeyFour) {
  FileRecord old_record = MakeFile("GAME.ZIP");
  FileRecord changed = old_record;
  changed.SetFlags(FileRecord::kHasPassword);
  KeyPlan plan = PlanFileKeyChanges(old_record, changed);
  ASSERT_EQ(plan.remove.size(), 1u);
  ASSERT_EQ(plan.add.size(), 1u);
  // The flag is the leading character of key 4, so setting it means one removal of the old key and
  // one addition of the new.
  EXPECT_EQ(plan.remove[0], (KeyChange{4, "0" + FileNameKey("GAME.ZIP"), {}}));
  EXPECT_EQ(plan.add[0], (KeyChange{4, "1" + FileNameKey("GAME.ZIP"), {}}));
}

TEST(FileKeyPlanTest, KeywordChanges) {
  FileRecord old_record = MakeFile("GAME.ZIP");
  ASSERT_TRUE(old_record.SetKeyword(1, "ARCADE"));
  ASSERT_TRUE(old_record.SetKeyword(2, "OLD"));
  ASSERT_TRUE(old_record.SetKeyword(3, "TWICE"));
  ASSERT_TRUE(old_record.SetKeyword(4, "TWICE"));
  FileRecord changed = old_record;
  ASSERT_TRUE(changed.SetKeyword(1, ""));        // ARCADE moves to slot 5
  ASSERT_TRUE(changed.SetKeyword(5, "ARCADE"));
  ASSERT_TRUE(changed.SetKeyword(2, "NEW"));     // replaced
  ASSERT_TRUE(changed.SetKeyword(4, ""));        // TWICE still in slot 3
  // Keywords are compared as sets of keys, not slot by slot: ARCADE, OLD, TWICE becomes TWICE,
  // NEW, ARCADE, which leaves OLD to remove and NEW to add.
  KeyPlan plan = PlanFileKeyChanges(old_record, changed);
  ASSERT_EQ(plan.remove.size(), 1u);
  EXPECT_EQ(plan.remove[0], (KeyChange{6, KeywordKey("OLD"), "OLD"}));
  ASSERT_EQ(plan.add.size(), 1u);
  EXPECT_EQ(plan.add[0], (KeyChange{6, KeywordKey("NEW"), "NEW"}));
}

TEST(FileNameChangesTest, OnlyAnotherKeyIsARename) {
  EXPECT_FALSE(FileNameChanges("README.TXT", "README.TXT"));
  EXPECT_FALSE(FileNameChanges("readme.txt", "README.TXT"));
  EXPECT_TRUE(FileNameChanges("README.TXT", "README.DOC"));
}

TEST(CountDownloadTest, WrapsAndStampsTheDay) {
  FileRecord r = MakeFile("GAME.ZIP");
  ASSERT_TRUE(r.SetAttach(std::string(100, 'a')));
  // The largest 16-bit count: one more download wraps to 0.
  r.SetDownloads(65535);
  CountDownload(r, 45000, 3723);
  EXPECT_EQ(r.Downloads(), 0);
  EXPECT_EQ(r.LastDate(), 45000);
  EXPECT_EQ(r.LastTime(), 3723);
  // The attachment survives the update: 291 fixed bytes + 100 = 391.
  EXPECT_EQ(r.StoredLength(), 391u);
  EXPECT_EQ(r.Attach(), std::string(100, 'a'));
}

}  // namespace
}  // namespace quillon::db
