// Tests of the ALLUSERS record layout, its keys and the pure update and totals decisions.
#include "common/user_db.h"

#include <gtest/gtest.h>

#include <string>

#include "common/db_keys.h"

namespace quillon::db {
namespace {

// Uses EXPECT rather than ASSERT because a fatal gtest assertion needs a function that returns
// void. Fields other than the two names keep the values of a fresh record.
UserRecord MakeUser(const std::string& name, const std::string& level = "NORMAL") {
  UserRecord r;
  EXPECT_TRUE(r.SetUserName(name));
  EXPECT_TRUE(r.SetSecLevelName(level));
  return r;
}

// Each extension adds four bytes to the fixed 870: ten of them give 870 + 40 = 910. The largest
// count has to fill the buffer exactly.
TEST(UserRecordTest, LengthFollowsExtensionCount) {
  EXPECT_EQ(UserRecord::Length(0), 870u);
  EXPECT_EQ(UserRecord::Length(10), 910u);
  EXPECT_EQ(UserRecord::Length(UserRecord::kMaxExtensionCount), UserRecord::kBufferSize);
}

// Most values have a different byte in each position, so a swapped order or a shifted offset shows
// up: 0x1234 must be stored as 0x34 at 414 and 0x12 at 415.
TEST(UserRecordTest, NumbersAtTheirOffsetsLittleEndian) {
  UserRecord r;
  r.SetDoorSysLine21(0x17);
  r.SetLastCallDate(0x1234);
  r.SetIndexedNumber(0x2345);
  r.SetUserFlags(0x0010);
  r.SetUploadCount(0x3456);
  r.SetDownloadCountA(0x4567);
  r.SetDoorSysLine16(0x5678);
  r.SetMinutesLeft(0x6789);
  r.SetDownloadCountB(0x01020304);
  r.SetDownloadKbA(-2);
  r.SetUploadKb(0x11223344);
  r.SetDownloadKbB(0x55667788);
  const auto& b = r.bytes;
  EXPECT_EQ(b[413], 0x17);
  EXPECT_EQ(b[414], 0x34);
  EXPECT_EQ(b[415], 0x12);
  EXPECT_EQ(b[804], 0x45);
  EXPECT_EQ(b[805], 0x23);
  EXPECT_EQ(b[812], 0x10);
  EXPECT_EQ(b[818], 0x56);
  EXPECT_EQ(b[820], 0x67);
  EXPECT_EQ(b[822], 0x78);
  EXPECT_EQ(b[824], 0x89);
  EXPECT_EQ(b[825], 0x67);
  EXPECT_EQ(b[826], 0x04);
  EXPECT_EQ(b[829], 0x01);
  // -2 is FE FF FF FF in little-endian two's complement, so the low byte differs from the high
  // one.
  EXPECT_EQ(b[830], 0xFE);
  EXPECT_EQ(b[833], 0xFF);
  EXPECT_EQ(b[834], 0x44);
  EXPECT_EQ(b[837], 0x11);
  EXPECT_EQ(b[838], 0x88);
  EXPECT_EQ(b[841], 0x55);
  // The flags word 0x0010 set above carries the bit that AnsiColour() tests.
  EXPECT_TRUE(r.AnsiColour());
  EXPECT_EQ(r.DownloadKbA(), -2);
  EXPECT_EQ(r.MinutesLeft(), 0x6789);
}

TEST(UserRecordTest, TextFieldsAreLengthPrefixed) {
  UserRecord r;
  ASSERT_TRUE(r.SetUserName("JOHN Q PUBLIC"));
  ASSERT_TRUE(r.SetSecLevelName("NORMAL"));
  ASSERT_TRUE(r.SetSecondName("JQP"));
  ASSERT_TRUE(r.SetDoorSysLine14("SECRET"));
  ASSERT_TRUE(r.SetDoorSysLine12("555-1212"));
  ASSERT_TRUE(r.SetDoorSysLine13("555-9999"));
  // The byte at the field's offset is the length and the text starts one byte later: 13 characters
  // put 13 at offset 4 and 'J' at 5.
  EXPECT_EQ(r.bytes[4], 13);
  EXPECT_EQ(r.bytes[5], 'J');
  EXPECT_EQ(r.bytes[124], 6);
  EXPECT_EQ(r.bytes[310], 3);
  EXPECT_EQ(r.bytes[61], 6);
  EXPECT_EQ(r.bytes[76], 8);
  EXPECT_EQ(r.bytes[92], 8);
  EXPECT_EQ(r.UserName(), "JOHN Q PUBLIC");
  EXPECT_EQ(r.SecondName(), "JQP");
  EXPECT_EQ(r.DoorSysLine12(), "555-1212");
  // Too long for the field: refused, nothing written.
  EXPECT_FALSE(r.SetUserName(std::string(26, 'A')));
  // Eleven characters against a capacity of ten, so one too many is already refused.
  EXPECT_FALSE(r.SetSecLevelName("ELEVENCHARS"));
  EXPECT_EQ(r.UserName(), "JOHN Q PUBLIC");
}

// Runs the same boundary checks over every text field. The lambdas capture nothing, which is what
// lets them convert to the plain function pointers in the table.
TEST(UserRecordTest, TextFieldOffsetsAndCapacities) {
  struct Case {
    const char* what;
    size_t offset, capacity;
    bool (*set)(UserRecord&, std::string_view);
    std::string (*get)(const UserRecord&);
  };
  const Case cases[] = {
      {"UserName", 4, 25, [](UserRecord& r, std::string_view t) { return r.SetUserName(t); },
       [](const UserRecord& r) { return r.UserName(); }},
      {"line 14", 61, 14, [](UserRecord& r, std::string_view t) { return r.SetDoorSysLine14(t); },
       [](const UserRecord& r) { return r.DoorSysLine14(); }},
      {"line 12", 76, 15, [](UserRecord& r, std::string_view t) { return r.SetDoorSysLine12(t); },
       [](const UserRecord& r) { return r.DoorSysLine12(); }},
      {"line 13", 92, 31, [](UserRecord& r, std::string_view t) { return r.SetDoorSysLine13(t); },
       [](const UserRecord& r) { return r.DoorSysLine13(); }},
      {"SecLevelName", 124, 10,
       [](UserRecord& r, std::string_view t) { return r.SetSecLevelName(t); },
       [](const UserRecord& r) { return r.SecLevelName(); }},
      {"SecondName", 310, 25, [](UserRecord& r, std::string_view t) { return r.SetSecondName(t); },
       [](const UserRecord& r) { return r.SecondName(); }},
  };
  for (const Case& c : cases) {
    UserRecord r;
    // A fill that no setter writes here makes a stray write visible. For UserName, at offset 4
    // with capacity 25, bytes 3 and 30 must still be 0xEE after a full-length set.
    r.bytes.fill(0xEE);
    const std::string full(c.capacity, 'T');
    ASSERT_TRUE(c.set(r, full)) << c.what;
    EXPECT_EQ(r.bytes[c.offset], c.capacity) << c.what;
    EXPECT_EQ(r.bytes[c.offset - 1], 0xEE) << c.what;
    EXPECT_EQ(r.bytes[c.offset + 1 + c.capacity], 0xEE) << c.what << ": next field touched";
    EXPECT_EQ(c.get(r), full) << c.what;
    EXPECT_FALSE(c.set(r, full + "T")) << c.what;
  }
}

// A length byte above the capacity is cut to the capacity on reading. Trusting 200 in a
// 25-character field would pull in the fields behind it.
TEST(UserRecordTest, DamagedLengthByteReadsOnlyTheSlots) {
  UserRecord r;
  r.bytes[4] = 200;  // more than the 25 slots
  EXPECT_EQ(r.UserName().size(), 25u);
  r.bytes[124] = 255;
  EXPECT_EQ(r.SecLevelName().size(), 10u);
}

// Key 1 puts the last word of the name first, and key 2 is the packed level followed by key 1, 8 +
// 19 = 27 bytes. An empty string means that the record has no such key, which is also the answer
// for numbers outside 1 to 4.
TEST(UserKeyTest, KeysOfARecord) {
  UserRecord r = MakeUser("JOHN Q PUBLIC", "NORMAL");
  r.SetIndexedNumber(300);
  EXPECT_EQ(UserKey(r, 1), PackKey("PUBLIC JOHN Q", 19));
  EXPECT_EQ(UserKey(r, 1).size(), 19u);
  EXPECT_EQ(UserKey(r, 2), PackKey("NORMAL", 8) + PackKey("PUBLIC JOHN Q", 19));
  EXPECT_EQ(UserKey(r, 2).size(), 27u);
  EXPECT_EQ(UserKey(r, 3), WordKey(300));
  EXPECT_EQ(UserKey(r, 4), "");  // no second name: not indexed
  ASSERT_TRUE(r.SetSecondName("Johnny"));
  EXPECT_EQ(UserKey(r, 4), PackKey("JOHNNY", 19));
  EXPECT_EQ(UserKey(r, 0), "");
  EXPECT_EQ(UserKey(r, 5), "");
}

// Case is folded, but the words must all be there: leaving out the "Q" leads to another key.
TEST(UserKeyTest, NameLookupIgnoresCase) {
  UserRecord r = MakeUser("JOHN Q PUBLIC");
  EXPECT_EQ(UserNameKey("john q public"), UserKey(r, 1));
  EXPECT_EQ(UserNameKey("JOHN Q PUBLIC"), UserKey(r, 1));
  EXPECT_NE(UserNameKey("JOHN PUBLIC"), UserKey(r, 1));
}

TEST(UserKeyTest, SecondNameKeyUsesTwentyFiveCharacters) {
  UserRecord a, b;
  // Written by other software: a 30-character second name (the field has room for it).
  std::string name25(25, 'N');
  std::string longer = name25 + "_____";
  // The bytes are set directly because SetSecondName refuses more than 25 characters.
  a.bytes[310] = static_cast<uint8_t>(longer.size());
  for (size_t i = 0; i < longer.size(); ++i) a.bytes[311 + i] = static_cast<uint8_t>(longer[i]);
  ASSERT_TRUE(b.SetSecondName(name25));
  // Reading gives all 30 characters while the key is built from the first 25, so both records
  // share key 4.
  EXPECT_EQ(a.SecondName(), longer);
  EXPECT_EQ(UserKey(a, 4), UserKey(b, 4));
}

TEST(UserKeyPlanTest, OnlyMinutesChangedTouchesNoKey) {
  UserRecord old_record = MakeUser("JOHN SMITH");
  UserRecord changed = old_record;
  changed.SetMinutesLeft(99);
  KeyPlan plan = PlanUserKeyChanges(old_record, changed);
  EXPECT_TRUE(plan.remove.empty());
  EXPECT_TRUE(plan.add.empty());
}

// An empty old key has no index entry, so planning its removal would make the update fail on a key
// that is not there.
TEST(UserKeyPlanTest, SecondNameFromEmptyIsOnlyAdded) {
  UserRecord old_record = MakeUser("JOHN SMITH");
  UserRecord changed = old_record;
  ASSERT_TRUE(changed.SetSecondName("SMITTY"));
  KeyPlan plan = PlanUserKeyChanges(old_record, changed);
  EXPECT_TRUE(plan.remove.empty());
  ASSERT_EQ(plan.add.size(), 1u);
  EXPECT_EQ(plan.add[0], (KeyChange{4, PackKey("SMITTY", 19), {}}));
}

// The mirror case: the old entry goes, and the empty new key must not be added.
TEST(UserKeyPlanTest, SecondNameClearedIsOnlyRemoved) {
  UserRecord old_record = MakeUser("JOHN SMITH");
  ASSERT_TRUE(old_record.SetSecondName("SMITTY"));
  UserRecord changed = old_record;
  ASSERT_TRUE(changed.SetSecondName(""));
  KeyPlan plan = PlanUserKeyChanges(old_record, changed);
  ASSERT_EQ(plan.remove.size(), 1u);
  EXPECT_EQ(plan.remove[0].key, 4);
  EXPECT_TRUE(plan.add.empty());
}

// The level stays NORMAL, yet key 2 moves as well because it contains the name. Keys 3 and 4 are
// equal in both records and appear in neither list. The indexes also fix the order, key 1 before
// key 2.
TEST(UserKeyPlanTest, RenameMovesKeysOneAndTwo) {
  UserRecord old_record = MakeUser("JOHN SMITH");
  UserRecord changed = MakeUser("JANE SMITH");
  KeyPlan plan = PlanUserKeyChanges(old_record, changed);
  ASSERT_EQ(plan.remove.size(), 2u);
  EXPECT_EQ(plan.remove[0], (KeyChange{1, UserKey(old_record, 1), {}}));
  EXPECT_EQ(plan.remove[1], (KeyChange{2, UserKey(old_record, 2), {}}));
  ASSERT_EQ(plan.add.size(), 2u);
  EXPECT_EQ(plan.add[0], (KeyChange{1, UserKey(changed, 1), {}}));
  EXPECT_EQ(plan.add[1], (KeyChange{2, UserKey(changed, 2), {}}));
}

// Both spellings pack to the same keys, so the new spelling reaches the record without any index
// work.
TEST(UserKeyPlanTest, CaseOnlyRenameTouchesNoKey) {
  KeyPlan plan = PlanUserKeyChanges(MakeUser("JOHN SMITH"), MakeUser("John Smith"));
  EXPECT_TRUE(plan.remove.empty());
  EXPECT_TRUE(plan.add.empty());
}

// Names are compared by the key they lead to and not by their text, since the key is what decides
// whether two names are the same user.
TEST(UserNameChangesTest, OnlyAnotherKeyIsARename) {
  struct Case {
    const char* stored;
    const char* name;
    bool changes;
  };
  const Case cases[] = {
      {"JOHN SMITH", "JOHN SMITH", false},
      {"JOHN SMITH", "john smith", false},   // same user, other spelling
      {"JOHN SMITH", "JOHN SMITH ", true},   // reordered: " JOHN SMITH", another key
      {"JOHN SMITH", "JANE SMITH", true},
      {"JOHN SMITH", "SMITH JOHN", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserNameChanges(c.stored, c.name), c.changes) << c.stored << " / " << c.name;
  }
}

// The i * 7 pattern gives neighbouring bytes different values, so a copy shifted by a few bytes
// would fail. The minutes lie below offset 870 and must keep the changed value, not the stored
// one.
TEST(UserRecordTest, StoredExtensionIsKept) {
  UserRecord stored = MakeUser("JOHN SMITH");
  UserRecord changed = stored;
  for (size_t i = 870; i < UserRecord::kBufferSize; ++i) {
    stored.bytes[i] = static_cast<uint8_t>(i * 7);
    changed.bytes[i] = 0xEE;
  }
  changed.SetMinutesLeft(42);
  KeepStoredExtension(stored, changed);
  EXPECT_TRUE(std::equal(stored.bytes.begin() + 870, stored.bytes.end(),
                         changed.bytes.begin() + 870));
  EXPECT_EQ(changed.MinutesLeft(), 42);
}

// Credit is kilobytes * 1024 divided by three times the speed, with the fraction dropped, then
// multiplied by the factor. At 2400 the divisor is 7200, so 204800 / 7200 = 28.4 counts as 28.
TEST(UploadCreditTest, Cases) {
  struct Case {
    int32_t kilobytes, speed;
    uint8_t factor;
    int32_t minutes;
  };
  const Case cases[] = {
      {200, 2400, 2, 56},    // 204800 div 7200 = 28, times 2
      {100, 2400, 2, 28},    // 102400 div 7200 = 14
      {100, 14400, 2, 4},    // 102400 div 43200 = 2
      {100, 0, 2, 0},        // local logon: no division by zero
      {100, -2400, 2, 0},    // damaged speed: no credit
      {0, 2400, 2, 0},
      {5, 2400, 0, 0},
      {3000000, 2400, 1, 426666},  // 3072000000 div 7200: no 32-bit overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UploadCreditMinutes(c.kilobytes, c.speed, c.factor), c.minutes)
        << c.kilobytes << " KB at " << c.speed;
  }
}

// The totals take the net amounts, 1000 + 100 - 30 = 1070 KB and 10 + 3 - 1 = 12 files, while the
// minutes grow by the full credit, 60 + 28 = 88.
TEST(UploadTotalsTest, RejectedFilesAreTakenOffTheCountsNotTheCredit) {
  UserRecord r = MakeUser("JOHN SMITH");
  r.SetUploadKb(1000);
  r.SetUploadCount(10);
  r.SetMinutesLeft(60);
  int32_t credit = UploadCreditMinutes(100, 2400, 2);
  AddUploadTotals(r, 100, 3, 30, 1, credit);
  EXPECT_EQ(r.UploadKb(), 1070);
  EXPECT_EQ(r.UploadCount(), 12);
  EXPECT_EQ(credit, 28);
  EXPECT_EQ(r.MinutesLeft(), 88);
}

// Sums are cut to the width of their field: 65535 + 2 = 65537 is stored as 1, 65530 + 10 = 65540
// as 4, and the signed kilobytes go from the largest value to the smallest.
TEST(UploadTotalsTest, WidthsWrapAsStored) {
  UserRecord r;
  r.SetUploadCount(65535);
  r.SetMinutesLeft(65530);
  r.SetUploadKb(INT32_MAX);
  AddUploadTotals(r, 1, 2, 0, 0, 10);
  EXPECT_EQ(r.UploadCount(), 1);
  EXPECT_EQ(r.MinutesLeft(), 4);
  EXPECT_EQ(r.UploadKb(), INT32_MIN);
}

// Passed through a signed 16-bit value, 40000 would become -25536 and lower the total.
TEST(UploadTotalsTest, LargeRunsAddTheirFullKilobytes) {
  UserRecord r;
  AddUploadTotals(r, 40000, 1, 0, 0, 0);  // above 32767: not folded into 16 bits
  EXPECT_EQ(r.UploadKb(), 40000);
}

// Both pairs get the same amounts but differ in width: count A wraps from 65535 + 2 to 1, while
// count B has 32 bits.
TEST(DownloadTotalsTest, BothCounterPairsGrow) {
  UserRecord r;
  r.SetDownloadKbA(10);
  r.SetDownloadKbB(20);
  r.SetDownloadCountA(65535);
  r.SetDownloadCountB(5);
  AddDownloadTotals(r, 300, 2);
  EXPECT_EQ(r.DownloadKbA(), 310);
  EXPECT_EQ(r.DownloadKbB(), 320);
  EXPECT_EQ(r.DownloadCountA(), 1);  // 16-bit: wraps
  EXPECT_EQ(r.DownloadCountB(), 7);  // 32-bit
}

}  // namespace
}  // namespace quillon::db
