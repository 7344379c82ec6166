// Test support for the database layer: a temporary BBS directory with MAKEWILD.DAT's
// database fields set, a fresh store engine, heap, screen and clock, and record builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/database.h"
#include "common/file_db.h"
#include "common/node_env.h"
#include "common/node_testing.h"
#include "common/user_db.h"
#include "common/wildcat_files.h"
#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/heap.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "platform/testing.h"
#include "store/engine.h"
#include "store/status.h"
#include "store/store.h"

namespace quillon::db::testing {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ExitExpected() = false;
    platform::rt::SetExitProcedure(ExitGuard);
    store::ResetEngineForTests();
    platform::heap::Reset(16u << 20);
    platform::dos::ClearFaults();
    node::testing::FreshNode();
    platform::clock::Randomize(1);
    ForgetDatabaseState();
    SetProgram(Program::kSettleDl);
    node::Environment().home_path = dir_.path();
    node::Environment().node_number = 1;
    node::MakeWildConfig& config = node::Files().config;
    ASSERT_TRUE(config.SetUserDatabaseDirectory(dir_.path()));
    ASSERT_TRUE(config.SetFileDatabaseDirectory(dir_.path()));
    config.SetExtensionCount(10);
    config.bytes[380] = network_type_;
    store::StoreEngineStart();
    if (start_databases_) {
      StartDatabases();
      ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
      ASSERT_TRUE(store::AllocVarRecBuffer(512));  // as the programs reserve it
    }
  }
  void TearDown() override {
    for (SlotState& s : Databases().slots) {
      if (s.handle != nullptr) store::StoreClose(s.handle);
    }
    ForgetDatabaseState();
    store::ReleaseVarRecBuffer();
    store::ReleasePageBuffer();
    store::ResetEngineForTests();
    platform::rt::SetExitProcedure(nullptr);
    store::ClearStatus();
  }

  std::string Path(const std::string& name) const { return dir_ / name; }

  // A death test's child that is meant to end the program says so first; any other end of
  // the program (a fatal error where none was expected) fails the test instead of quietly
  // ending the test binary with exit code 0.
  static void ExpectExit() { ExitExpected() = true; }

  // Adds a user with all four keys, as Wildcat! would; answers the reference.
  static int32_t AddUser(UserRecord& user) {
    store::StoreHandle h = Handle(DatabaseSlot::User);
    bool took = LockDatabase(DatabaseSlot::User);
    int32_t ref = 0;
    store::AddRecord(h, ref, user.bytes.data());
    EXPECT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
    for (int16_t n = 1; n <= 4; ++n) {
      std::string key = UserKey(user, n);
      if (key.empty()) continue;
      store::AddKey(h, n, ref, key);
      EXPECT_TRUE(store::StoreStatus.ok) << "key " << n << ": " << store::StoreStatus.error;
    }
    if (took) UnlockDatabase(DatabaseSlot::User);
    return ref;
  }

  // Puts an index entry in or takes one out behind the operations' backs (another node's
  // damage), under the slot's lock unless the test holds it; true when the store did it.
  static bool AddEntry(DatabaseSlot slot, int16_t key, int32_t ref, const std::string& value) {
    return ChangeEntry(slot, [&] { store::AddKey(Handle(slot), key, ref, value); });
  }
  static bool DeleteEntry(DatabaseSlot slot, int16_t key, int32_t ref,
                          const std::string& value) {
    return ChangeEntry(slot, [&] { store::DeleteKey(Handle(slot), key, ref, value); });
  }
  template <typename Change>
  static bool ChangeEntry(DatabaseSlot slot, Change change) {
    const bool took = LockDatabase(slot);
    change();
    const bool done = store::StoreStatus.ok;
    EXPECT_TRUE(done) << store::StoreStatus.error;
    if (took) UnlockDatabase(slot);
    return done;
  }

  static UserRecord MakeUser(const std::string& name, const std::string& level = "NORMAL") {
    UserRecord u;
    EXPECT_TRUE(u.SetUserName(name));
    EXPECT_TRUE(u.SetSecLevelName(level));
    u.SetMinutesLeft(60);
    u.SetIndexedNumber(7);
    return u;
  }

  static FileRecord MakeFile(const std::string& name, uint16_t area = 2) {
    FileRecord f;
    EXPECT_TRUE(f.SetFileName(name));
    f.SetArea(area);
    f.SetSize(12345);
    f.SetFileDate(33675);
    f.SetFileTime(3600);
    EXPECT_TRUE(f.SetUploader("JOHN SMITH"));
    EXPECT_TRUE(f.SetDescription("A test file"));
    return f;
  }

  // Whether key n of the slot's store holds an entry with this key string.
  static bool Indexed(DatabaseSlot slot, int16_t key, const std::string& value,
                      int32_t* ref = nullptr) {
    int32_t found = 0;
    store::FindKey(Handle(slot), key, found, value);
    if (ref != nullptr) *ref = found;
    return store::StoreStatus.ok;
  }

  // Takes the slot's lock and holds it (the operation then takes none), reads what `lookup`
  // reads twice so that its index pages are in the cache, and makes the next read from the
  // files, the record's, fail with a read fault: every time when `sticky` (a single failed
  // read is retried). False when the lock could not be taken.
  template <typename Lookup>
  [[nodiscard]] static bool FailTheRecordRead(DatabaseSlot slot, Lookup lookup, bool sticky) {
    if (!LockDatabase(slot)) return false;
    lookup();  // the index pages are in the cache from now on
    platform::dos::ResetCounters();
    lookup();
    store::ForgetRecords(Handle(slot));  // the record is read from the file
    platform::dos::Fault fault;
    fault.op = platform::dos::FaultOp::kRead;
    fault.after = platform::dos::CallCounters().reads;
    fault.error = platform::dos::kReadFault;
    fault.sticky = sticky;
    platform::dos::InjectFault(fault);
    return true;
  }

  static std::string Row(int row) {
    std::string text = platform::screen::RowText(row);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  }

  // Runs `body` in a death test's child that must end the program with exit code 0
  // through its exit chain; answers row 20 of the screen it left.
  template <typename Body>
  static std::string FatalRow(Body body) {
    node::testing::ScreenProbe probe;
    EXPECT_EXIT(
        {
          ExpectExit();
          probe.Arm();
          body();
        },
        ::testing::ExitedWithCode(0), "");
    auto s = probe.Read();
    return s.written ? s.Row(20) : "(the program did not end through its exit chain)";
  }

  static bool& ExitExpected() {
    static bool expected = false;
    return expected;
  }
  static void ExitGuard() {
    if (ExitExpected()) return;
    std::fprintf(stderr, "the program ended unexpectedly; row 20: %s\n",
                 platform::screen::RowText(20).c_str());
    std::_Exit(99);
  }

  platform::testing::TempDir dir_;
  bool start_databases_ = true;  // StartDatabases in SetUp
  uint8_t network_type_ = 0;     // MAKEWILD.DAT offset 380
};

}  // namespace quillon::db::testing
