// Tests of the ALLUSERS operations: lookup, the caller's record, UPDATEREC and the totals.
#include "common/user_db_access.h"

#include <gtest/gtest.h>

#include <string>

#include "common/db_keys.h"
#include "common/db_testing.h"

namespace quillon::db {
namespace {

class UserDbTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    OpenUserDatabase();
    UserBuffer() = UserRecord{};
  }

  static UserRecord Stored(int32_t ref) {
    UserRecord u;
    ReadUser(ref, u);
    EXPECT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
    return u;
  }

  // SECLEVEL.DAT in the home directory with one level and its credit factor.
  void WriteSecLevel(const std::string& name, uint8_t factor) {
    node::SecLevelRecord level;
    ASSERT_TRUE(level.SetName(name));
    level.SetCreditFactor(factor);
    platform::testing::WriteFile(
        Path("SECLEVEL.DAT"),
        std::string(reinterpret_cast<const char*>(level.bytes.data()), level.bytes.size()));
  }
};

TEST_F(UserDbTest, FindsAUserByNameInAnyCase) {
  UserRecord u = MakeUser("JOHN Q PUBLIC");
  int32_t ref = AddUser(u);
  int32_t found = 0;
  EXPECT_TRUE(FindUser("john q public", found));
  EXPECT_EQ(found, ref);
  EXPECT_EQ(UserRefOf("JOHN Q PUBLIC"), ref);
  EXPECT_EQ(UserRefOf("JOHN PUBLIC"), 0);
  EXPECT_EQ(Stored(ref).UserName(), "JOHN Q PUBLIC");
}

TEST_F(UserDbTest, LoadsTheCallerNamedInTheNodeRecord) {
  UserRecord u = MakeUser("JOHN SMITH");
  u.SetUserFlags(UserRecord::kAnsiColour);
  u.SetMinutesLeft(45);
  AddUser(u);
  ASSERT_TRUE(node::Files().node.SetCallerName("John Smith"));
  LoadCallerRecord();
  EXPECT_EQ(UserBuffer().UserName(), "JOHN SMITH");
  EXPECT_TRUE(UserBuffer().AnsiColour());
  EXPECT_EQ(UserBuffer().MinutesLeft(), 45);
}

TEST_F(UserDbTest, AMissingCallerGetsAnEmptyRecord) {
  UserBuffer().SetMinutesLeft(99);
  ASSERT_TRUE(node::Files().node.SetCallerName("NOBODY HERE"));
  LoadCallerRecord();
  EXPECT_EQ(UserBuffer().UserName(), "");
  EXPECT_FALSE(UserBuffer().AnsiColour());
  EXPECT_EQ(UserBuffer().MinutesLeft(), 0);
}

TEST_F(UserDbTest, MinutesOnlyRewritesTheRecordAndKeepsTheStoredExtension) {
  UserRecord u = MakeUser("JOHN SMITH");
  for (size_t i = 870; i < 910; ++i) u.bytes[i] = static_cast<uint8_t>(i);
  int32_t ref = AddUser(u);
  UserRecord changed = u;
  changed.SetMinutesLeft(120);
  for (size_t i = 870; i < 910; ++i) changed.bytes[i] = 0xEE;  // a stale buffer
  EXPECT_TRUE(UpdateUserRecord(changed, "JOHN SMITH"));
  UserRecord stored = Stored(ref);
  EXPECT_EQ(stored.MinutesLeft(), 120);
  for (size_t i = 870; i < 910; ++i) ASSERT_EQ(stored.bytes[i], static_cast<uint8_t>(i)) << i;
  for (int16_t n = 1; n <= 3; ++n) EXPECT_TRUE(Indexed(DatabaseSlot::User, n, UserKey(u, n)));
  EXPECT_FALSE(Slot(DatabaseSlot::User).locked);
}

TEST_F(UserDbTest, MinutesOnlyDeletesNoKey) {
  UserRecord u = MakeUser("JOHN SMITH");
  ASSERT_TRUE(u.SetSecondName("SMITTY"));
  int32_t ref = AddUser(u);
  // Key 4's entry taken away behind UPDATEREC: deleting it would fail and end the program,
  // re-adding any key that is still there would fail as well.
  ASSERT_TRUE(DeleteEntry(DatabaseSlot::User, 4, ref, UserKey(u, 4)));
  UserRecord changed = u;
  changed.SetMinutesLeft(5);
  EXPECT_TRUE(UpdateUserRecord(changed, "JOHN SMITH"));
  EXPECT_EQ(Stored(ref).MinutesLeft(), 5);
  EXPECT_FALSE(Indexed(DatabaseSlot::User, 4, UserKey(u, 4)));
}

TEST_F(UserDbTest, SecondNameFromEmptyAddsKeyFour) {
  UserRecord u = MakeUser("JOHN SMITH");
  int32_t ref = AddUser(u);
  UserRecord changed = u;
  ASSERT_TRUE(changed.SetSecondName("SMITTY"));
  // No key 4 to delete: a delete would fail and end the program.
  EXPECT_TRUE(UpdateUserRecord(changed, "JOHN SMITH"));
  int32_t found = 0;
  EXPECT_TRUE(Indexed(DatabaseSlot::User, 4, PackKey("SMITTY", 19), &found));
  EXPECT_EQ(found, ref);
}

TEST_F(UserDbTest, RenameMovesTheNameKeys) {
  UserRecord u = MakeUser("JOHN SMITH");
  int32_t ref = AddUser(u);
  UserRecord changed = u;
  ASSERT_TRUE(changed.SetUserName("JOHNNY SMITH"));
  EXPECT_TRUE(UpdateUserRecord(changed, "JOHN SMITH"));
  EXPECT_EQ(UserRefOf("JOHNNY SMITH"), ref);
  EXPECT_EQ(UserRefOf("JOHN SMITH"), 0);
  EXPECT_FALSE(Indexed(DatabaseSlot::User, 2, UserKey(u, 2)));
  EXPECT_TRUE(Indexed(DatabaseSlot::User, 2, UserKey(changed, 2)));
}

TEST_F(UserDbTest, RenameOntoAnotherUserIsRefusedAndChangesNothing) {
  UserRecord john = MakeUser("JOHN SMITH");
  UserRecord jane = MakeUser("JANE SMITH");
  int32_t john_ref = AddUser(john);
  AddUser(jane);
  UserRecord changed = john;
  ASSERT_TRUE(changed.SetUserName("JANE SMITH"));
  changed.SetMinutesLeft(999);
  EXPECT_FALSE(UpdateUserRecord(changed, "JOHN SMITH"));
  EXPECT_EQ(Stored(john_ref).MinutesLeft(), 60);
  EXPECT_EQ(Stored(john_ref).UserName(), "JOHN SMITH");
  EXPECT_FALSE(Slot(DatabaseSlot::User).locked);
}

TEST_F(UserDbTest, NameInAnotherCaseIsTheSameUser) {
  // The node record spells the caller's name in another case than ALLUSERS does.
  UserRecord u = MakeUser("JOHN SMITH");
  int32_t ref = AddUser(u);
  UserRecord changed = u;
  changed.SetMinutesLeft(61);
  EXPECT_TRUE(UpdateUserRecord(changed, "John Smith"));
  EXPECT_EQ(Stored(ref).MinutesLeft(), 61);
}

TEST_F(UserDbTest, UnknownStoredNameIsNotUpdated) {
  UserRecord u = MakeUser("JOHN SMITH");
  EXPECT_FALSE(UpdateUserRecord(u, "JOHN SMITH"));
}

TEST_F(UserDbTest, UploadTotalsAndCredit) {
  WriteSecLevel("NORMAL", 2);
  node::Files().node.SetConnectSpeed(2400);
  UserRecord u = MakeUser("JOHN SMITH");
  u.SetUploadKb(500);
  u.SetUploadCount(4);
  int32_t ref = AddUser(u);
  EXPECT_EQ(ApplyUploadTotals("john smith", 200, 3, 0, 0), 56);
  UserRecord stored = Stored(ref);
  EXPECT_EQ(stored.UploadKb(), 700);
  EXPECT_EQ(stored.UploadCount(), 7);
  EXPECT_EQ(stored.MinutesLeft(), 116);
  EXPECT_FALSE(Slot(DatabaseSlot::User).locked);
}

TEST_F(UserDbTest, RejectedUploadsAreTakenOffTheTotalsOnly) {
  WriteSecLevel("NORMAL", 2);
  node::Files().node.SetConnectSpeed(2400);
  UserRecord u = MakeUser("JOHN SMITH");
  int32_t ref = AddUser(u);
  EXPECT_EQ(ApplyUploadTotals("JOHN SMITH", 100, 3, 30, 1), 28);  // from all 100 KB
  UserRecord stored = Stored(ref);
  EXPECT_EQ(stored.UploadKb(), 70);
  EXPECT_EQ(stored.UploadCount(), 2);
  EXPECT_EQ(stored.MinutesLeft(), 88);
}

TEST_F(UserDbTest, CreditFactorComesFromTheCallersOwnLevel) {
  // NORMAL is not the last record: a search that fell through would credit SYSOP's factor.
  node::SecLevelRecord normal, sysop;
  ASSERT_TRUE(normal.SetName("NORMAL"));
  normal.SetCreditFactor(2);
  ASSERT_TRUE(sysop.SetName("SYSOP"));
  sysop.SetCreditFactor(5);
  platform::testing::WriteFile(
      Path("SECLEVEL.DAT"),
      std::string(reinterpret_cast<const char*>(normal.bytes.data()), normal.bytes.size()) +
          std::string(reinterpret_cast<const char*>(sysop.bytes.data()), sysop.bytes.size()));
  node::Files().node.SetConnectSpeed(2400);
  UserRecord u = MakeUser("JOHN SMITH", "NORMAL");
  int32_t ref = AddUser(u);
  EXPECT_EQ(ApplyUploadTotals("JOHN SMITH", 200, 1, 0, 0), 56);
  EXPECT_EQ(Stored(ref).MinutesLeft(), 116);
  EXPECT_FALSE(node::Files().sec_file.IsOpen());  // closed after the update
}

TEST_F(UserDbTest, LocalLogonEarnsNoCredit) {
  WriteSecLevel("NORMAL", 2);
  node::Files().node.SetConnectSpeed(0);
  UserRecord u = MakeUser("JOHN SMITH");
  int32_t ref = AddUser(u);
  EXPECT_EQ(ApplyUploadTotals("JOHN SMITH", 200, 1, 0, 0), 0);
  UserRecord stored = Stored(ref);
  EXPECT_EQ(stored.UploadKb(), 200);
  EXPECT_EQ(stored.UploadCount(), 1);
  EXPECT_EQ(stored.MinutesLeft(), 60);
}

TEST_F(UserDbTest, DownloadTotals) {
  UserRecord u = MakeUser("JOHN SMITH");
  int32_t ref = AddUser(u);
  ApplyDownloadTotals("JOHN SMITH", 300, 2);
  UserRecord stored = Stored(ref);
  EXPECT_EQ(stored.DownloadKbA(), 300);
  EXPECT_EQ(stored.DownloadKbB(), 300);
  EXPECT_EQ(stored.DownloadCountA(), 2);
  EXPECT_EQ(stored.DownloadCountB(), 2);
  EXPECT_EQ(stored.MinutesLeft(), 60);
}

TEST_F(UserDbTest, MissingCallerIsReportedAndTheRunGoesOn) {
  EXPECT_EQ(ApplyUploadTotals("NOBODY", 100, 1, 0, 0), 0);
  EXPECT_EQ(platform::screen::RowText(15).substr(22, 24), "No Such User In DataBase");
  EXPECT_EQ(platform::screen::At(15, 23).attr, 15);
  platform::screen::ForgetScreenState();
  ApplyDownloadTotals("NOBODY", 100, 1);
  EXPECT_EQ(platform::screen::RowText(15).substr(22, 24), "No Such User In DataBase");
  EXPECT_FALSE(Slot(DatabaseSlot::User).locked);
}

TEST_F(UserDbTest, TotalsInsideAnOuterLockLeaveItHeld) {
  UserRecord u = MakeUser("JOHN SMITH");
  AddUser(u);
  ASSERT_TRUE(LockDatabase(DatabaseSlot::User));
  ApplyDownloadTotals("JOHN SMITH", 1, 1);
  EXPECT_TRUE(Slot(DatabaseSlot::User).locked);
  UnlockDatabase(DatabaseSlot::User);
}

TEST_F(UserDbTest, StoreFailureInUpdateEndsTheProgram) {
  UserRecord u = MakeUser("JOHN SMITH");
  AddUser(u);
  UserRecord changed = u;
  ASSERT_TRUE(changed.SetSecondName("SMITTY"));
  // Another record already holds key 4 "SMITTY": the store refuses the new entry.
  UserRecord other = MakeUser("OTHER ONE");
  ASSERT_TRUE(other.SetSecondName("SMITTY"));
  AddUser(other);
  EXPECT_EQ(FatalRow([&] { UpdateUserRecord(changed, "JOHN SMITH"); }),
            "Error Unable to add user key  10230");
}

TEST_F(UserDbTest, AKeyThatCannotBeDeletedNamesItsNumberAndABlank) {
  UserRecord u = MakeUser("JOHN SMITH");
  ASSERT_TRUE(u.SetSecondName("SMITTY"));
  int32_t ref = AddUser(u);
  // Key 4's entry taken away behind UPDATEREC: the delete of the old key fails.
  ASSERT_TRUE(DeleteEntry(DatabaseSlot::User, 4, ref, UserKey(u, 4)));
  UserRecord changed = u;
  ASSERT_TRUE(changed.SetSecondName("SMITH"));
  std::string row = FatalRow([&] { UpdateUserRecord(changed, "JOHN SMITH"); });
  const std::string prefix = "Error Unable to delete user key #4   ";  // n, one blank, two
  EXPECT_EQ(row.substr(0, prefix.size()), prefix) << row;
  EXPECT_GT(row.size(), prefix.size()) << "the store's error number";
}

TEST_F(UserDbTest, TotalsOnARecordThatCannotBeReadEndTheProgram) {
  // Adding to a buffer that was not read would write a stale or empty record over the user.
  UserRecord u = MakeUser("JOHN SMITH");
  u.SetUploadKb(500);
  int32_t ref = AddUser(u);
  const std::string row = FatalRow([] {
    // The operation's lookup reads what was read here, so the read after those is the
    // record's.
    ASSERT_TRUE(
        FailTheRecordRead(DatabaseSlot::User, [] { (void)UserRefOf("JOHN SMITH"); }, true));
    ApplyDownloadTotals("JOHN SMITH", 10, 1);
  });
  const std::string prefix = "Error Unable to load user record  ";
  EXPECT_EQ(row.substr(0, prefix.size()), prefix) << row;
  EXPECT_EQ(Stored(ref).UploadKb(), 500);
  EXPECT_EQ(Stored(ref).UserName(), "JOHN SMITH");
}

TEST_F(UserDbTest, TotalsThatUpdateRecFailsToWriteEndTheProgram) {
  // A damaged index: key 1 of "BOB JONES" leads to JOHN SMITH's record, so UPDATEREC sees a
  // rename onto a name that exists and refuses it.
  UserRecord u = MakeUser("JOHN SMITH");
  int32_t ref = AddUser(u);
  ASSERT_TRUE(AddEntry(DatabaseSlot::User, 1, ref, UserNameKey("BOB JONES")));
  EXPECT_EQ(FatalRow([] { ApplyDownloadTotals("BOB JONES", 10, 1); }),
            "Error Updating User Record (UPDATEREC)  0");
  WriteSecLevel("NORMAL", 1);
  EXPECT_EQ(FatalRow([] { ApplyUploadTotals("BOB JONES", 10, 1, 0, 0); }),
            "Error Updating User Record (UPDATEREC)  0");
  EXPECT_EQ(Stored(ref).DownloadKbA(), 0);  // nothing written
}

}  // namespace
}  // namespace quillon::db
