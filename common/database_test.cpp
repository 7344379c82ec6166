// Tests of database access: creating and opening ALLUSERS and ALLFILES, the record-size
// check, closing, the whole-file lock flag, page buffers, and lock retries against another
// process that holds the lock.
#include "common/database.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/database_check.h"
#include "common/db_testing.h"
#include "common/node_testing.h"
#include "platform/idle.h"
#include "store/store_fixture.h"

namespace quillon::db {
namespace {

using testing::DatabaseTest;
namespace screen = platform::screen;

int32_t HeaderField(const std::string& bytes, size_t offset) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset])) |
                              static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 1])) << 8 |
                              static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 2])) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 3])) << 24);
}

TEST_F(DatabaseTest, CreatesAllUsersWithWildcatsLayout) {
  OpenUserDatabase();
  EXPECT_TRUE(Slot(DatabaseSlot::User).open);
  EXPECT_EQ(store::RecordLength(Handle(DatabaseSlot::User)), 910);
  CloseAllDatabases();
  std::string header = platform::testing::ReadFile(Path("ALLUSERS.DAT"));
  ASSERT_GE(header.size(), 21u);
  EXPECT_EQ(HeaderField(header, 12), 910);  // 870 + 4 * 10
  EXPECT_EQ(header[16], 4);                 // keys
  EXPECT_TRUE(platform::dos::FileExists(Path("ALLUSERS.IX")));
}

TEST_F(DatabaseTest, AllUsersKeysAreUniqueExceptKeyThree) {
  OpenUserDatabase();
  UserRecord a = MakeUser("JOHN SMITH");
  UserRecord b = MakeUser("JANE DOE");  // same IndexedNumber as a
  int32_t ra = AddUser(a);
  int32_t rb = AddUser(b);
  EXPECT_NE(ra, rb);
  ASSERT_TRUE(LockDatabase(DatabaseSlot::User));
  store::StoreHandle h = Handle(DatabaseSlot::User);
  store::AddKey(h, 1, rb, UserKey(a, 1));  // key 1 unique
  EXPECT_FALSE(store::StoreStatus.ok);
  store::AddKey(h, 4, rb, std::string(19, 'x'));
  EXPECT_TRUE(store::StoreStatus.ok);
  store::AddKey(h, 4, ra, std::string(19, 'x'));  // key 4 unique
  EXPECT_FALSE(store::StoreStatus.ok);
  store::AddKey(h, 2, rb, std::string(27, 'y'));  // 27 bytes fit key 2
  EXPECT_TRUE(store::StoreStatus.ok);
  UnlockDatabase(DatabaseSlot::User);
}

TEST_F(DatabaseTest, ReopensAnExistingAllUsers) {
  OpenUserDatabase();
  UserRecord u = MakeUser("JOHN SMITH");
  int32_t ref = AddUser(u);
  CloseAllDatabases();
  EXPECT_FALSE(Slot(DatabaseSlot::User).open);
  OpenUserDatabase();
  EXPECT_TRUE(Slot(DatabaseSlot::User).open);
  EXPECT_TRUE(Indexed(DatabaseSlot::User, 1, UserKey(u, 1)));
  EXPECT_GT(ref, 0);
}

TEST_F(DatabaseTest, ExtensionCountChangedIsASizeMismatch) {
  OpenUserDatabase();
  CloseAllDatabases();
  node::Files().config.SetExtensionCount(11);
  EXPECT_EQ(FatalRow(OpenUserDatabase), "Error User record size mismatch  0");
}

TEST_F(DatabaseTest, ExtensionCountBeyondTheBufferIsRefused) {
  node::Files().config.SetExtensionCount(1001);
  EXPECT_EQ(FatalRow(OpenUserDatabase), "Error User record size mismatch  0");
  EXPECT_FALSE(platform::dos::FileExists(Path("ALLUSERS.DAT")));
}

TEST_F(DatabaseTest, OpenFailureEndsWithTheProgramsWording) {
  // An ALLUSERS.DAT that is not a store: the open fails.
  platform::testing::WriteFile(Path("ALLUSERS.DAT"), "junk");
  SetProgram(Program::kStageUl);
  EXPECT_EQ(FatalRow(OpenUserDatabase).rfind("Error Unable To open user database  ", 0), 0u);
}

struct OpenFailureCase {
  Program program;
  bool users;           // ALLUSERS, else ALLFILES
  bool exists;          // a damaged database (open fails), else a missing directory (create)
  const char* message;  // on row 20 after "Error "
};

TEST_F(DatabaseTest, OpenAndCreateFailuresInEachProgramsWords) {
  const OpenFailureCase cases[] = {
      {Program::kSettleDl, true, false, "Unable to create user database"},
      {Program::kSettleUl, true, true, "Unable to open user database"},
      {Program::kStageDl, true, false, "Unable To create user database"},
      {Program::kStageDl, true, true, "Unable To open user database"},
      {Program::kStageUl, true, false, "Unable To create user database"},
      {Program::kSettleDl, false, false, "Unable to create file database"},
      {Program::kSettleDl, false, true, "Unable to open file database"},
      {Program::kStageDl, false, false, "Unable to create file database"},
      {Program::kStageDl, false, true, "Unable to open file database"},
  };
  for (const OpenFailureCase& c : cases) {
    node::MakeWildConfig& config = node::Files().config;
    const std::string good = dir_.path();
    const std::string directory = c.exists ? good : good + "NO-SUCH-DIRECTORY/";
    ASSERT_TRUE(c.users ? config.SetUserDatabaseDirectory(directory)
                        : config.SetFileDatabaseDirectory(directory));
    if (c.exists) {
      platform::testing::WriteFile(Path(c.users ? "ALLUSERS.DAT" : "ALLFILES.DAT"), "junk");
    }
    SetProgram(c.program);
    const std::string row = FatalRow([&] {
      if (c.users) {
        OpenUserDatabase();
      } else {
        OpenFileDatabase();
      }
    });
    const std::string prefix = std::string("Error ") + c.message + "  ";
    EXPECT_EQ(row.substr(0, prefix.size()), prefix) << row;
    ASSERT_TRUE(config.SetUserDatabaseDirectory(good));
    ASSERT_TRUE(config.SetFileDatabaseDirectory(good));
    std::remove(Path("ALLUSERS.DAT").c_str());
    std::remove(Path("ALLFILES.DAT").c_str());
  }
}

TEST_F(DatabaseTest, AFailedCloseIsFatalExceptInPwList) {
  for (Program program : {Program::kSettleUl, Program::kPwList}) {
    SetProgram(program);
    OpenFileDatabase();
    const std::string row = FatalRow([] {
      // A change still under the lock: the close has pages to write.
      ASSERT_TRUE(LockDatabase(DatabaseSlot::File));
      store::AddKey(Handle(DatabaseSlot::File), 1, 1, std::string(9, 'k'));
      ASSERT_TRUE(store::StoreStatus.ok);
      platform::dos::Fault fault;
      fault.op = platform::dos::FaultOp::kWrite;
      fault.sticky = true;
      platform::dos::InjectFault(fault);
      CloseAllDatabases();
      // PWLIST reports and carries on; it ends here by itself.
      if (Slot(DatabaseSlot::File).open) platform::rt::Halt(9);
      platform::rt::Halt(0);
    });
    const std::string expected = program == Program::kPwList ? "* ERROR * Error closing database"
                                                            : "Error Error closing database  ";
    EXPECT_EQ(row.substr(0, expected.size()), expected) << row;
    EXPECT_GT(row.size(), expected.size()) << "the store's error number";
    CloseAllDatabases();
    std::remove(Path("ALLFILES.DAT").c_str());
    std::remove(Path("ALLFILES.IX").c_str());
  }
}

TEST_F(DatabaseTest, CreatesAllFilesWithWildcatsLayout) {
  OpenFileDatabase();
  EXPECT_TRUE(Slot(DatabaseSlot::File).open);
  EXPECT_EQ(store::RecordLength(Handle(DatabaseSlot::File)), 297);
  CloseAllDatabases();
  std::string header = platform::testing::ReadFile(Path("ALLFILES.DAT"));
  ASSERT_GE(header.size(), 21u);
  EXPECT_EQ(HeaderField(header, 12), 297);
  EXPECT_EQ(header[16], 6);
}

TEST_F(DatabaseTest, CloseAllClosesOnlyWhatIsOpen) {
  OpenFileDatabase();
  CloseAllDatabases();
  EXPECT_TRUE(store::StoreStatus.ok);
  EXPECT_FALSE(Slot(DatabaseSlot::File).open);
  EXPECT_EQ(Handle(DatabaseSlot::File), nullptr);
  EXPECT_EQ(Row(20), "");
  CloseAllDatabases();  // nothing open: nothing happens
  EXPECT_EQ(Row(20), "");
}

TEST_F(DatabaseTest, LockTakenOnceAndReleasedByTheOuterCaller) {
  OpenUserDatabase();
  EXPECT_TRUE(LockDatabase(DatabaseSlot::User));
  EXPECT_TRUE(Slot(DatabaseSlot::User).locked);
  EXPECT_EQ(Databases().retry.lock_word, "USER");
  EXPECT_FALSE(LockDatabase(DatabaseSlot::User));  // nested: no second lock
  UnlockDatabase(DatabaseSlot::User);
  EXPECT_FALSE(Slot(DatabaseSlot::User).locked);
  UnlockDatabase(DatabaseSlot::User);  // not locked: nothing happens
  EXPECT_TRUE(store::StoreStatus.ok);
}

TEST(KeyLayoutTest, DescriptorBytesInKeyOrder) {
  struct Case {
    const KeyLayout& layout;
    std::vector<uint8_t> bytes;  // length, duplicates; per key
  };
  const Case cases[] = {
      {UserKeyLayout(), {19, 0, 27, 0, 2, 1, 19, 0}},
      {FileKeyLayout(), {9, 0, 11, 0, 8, 1, 10, 0, 19, 1, 8, 1}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.layout.count * 2, static_cast<int>(c.bytes.size()));
    for (int k = 0; k < c.layout.count; ++k) {
      EXPECT_EQ(c.layout.keys[k].length, c.bytes[2 * k]) << "key " << k + 1;
      EXPECT_EQ(c.layout.keys[k].duplicates, c.bytes[2 * k + 1]) << "key " << k + 1;
    }
  }
}

TEST_F(DatabaseTest, AllFilesKeysOneTwoAndFourAreUnique) {
  OpenFileDatabase();
  ASSERT_TRUE(LockDatabase(DatabaseSlot::File));
  store::StoreHandle h = Handle(DatabaseSlot::File);
  const int16_t lengths[] = {9, 11, 8, 10, 19, 8};
  const bool duplicates[] = {false, false, true, false, true, true};
  for (int16_t key = 1; key <= 6; ++key) {
    const std::string value(static_cast<size_t>(lengths[key - 1]), 'k');
    store::AddKey(h, key, 1, value);
    ASSERT_TRUE(store::StoreStatus.ok) << "key " << key << ": " << store::StoreStatus.error;
    store::AddKey(h, key, 2, value);  // the same value for another record
    EXPECT_EQ(store::StoreStatus.ok, duplicates[key - 1]) << "key " << key;
  }
  UnlockDatabase(DatabaseSlot::File);
}

struct OpenModeCase {
  Program program;
  uint8_t mode;
  bool journaled, flushed;
};

TEST_F(DatabaseTest, EachProgramAppliesOrIgnoresTheOpenMode) {
  OpenFileDatabase();
  node::Files().config.SetOpenMode(2);
  CloseAllDatabases();
  const OpenModeCase cases[] = {
      {Program::kSettleDl, 0, false, false}, {Program::kSettleDl, 1, false, true},
      {Program::kSettleDl, 2, true, false},  {Program::kSettleUl, 2, true, false},
      {Program::kPwList, 1, false, true},    {Program::kPwList, 2, true, false},
      {Program::kStageDl, 1, false, false},  {Program::kStageDl, 2, false, false},
      {Program::kStageUl, 2, false, false},  {Program::kSettleDl, 3, false, false},
  };
  for (const OpenModeCase& c : cases) {
    store::SetFlushMode(false);
    SetProgram(c.program);
    node::Files().config.SetOpenMode(c.mode);
    OpenFileDatabase();
    const int p = static_cast<int>(c.program);
    ASSERT_TRUE(Slot(DatabaseSlot::File).open) << p << " mode " << int(c.mode);
    EXPECT_EQ(Handle(DatabaseSlot::File)->journaled, c.journaled) << p << " mode " << int(c.mode);
    EXPECT_EQ(store::TheEngine().flush_mode, c.flushed) << p << " mode " << int(c.mode);
    CloseAllDatabases();
  }
}

TEST_F(DatabaseTest, ADatabaseCreatedInThisRunStaysAsCreated) {
  node::Files().config.SetOpenMode(2);
  OpenFileDatabase();
  EXPECT_FALSE(Handle(DatabaseSlot::File)->journaled);
  node::Files().config.SetOpenMode(1);
  OpenUserDatabase();
  EXPECT_FALSE(store::TheEngine().flush_mode);
}

// Before StartDatabases.
class DatabaseStartTest : public DatabaseTest {
 protected:
  DatabaseStartTest() { start_databases_ = false; }
};

TEST_F(DatabaseStartTest, PageBuffersFromHalfTheFreeHeap) {
  SizePageBuffers();
  EXPECT_TRUE(store::StoreStatus.ok);
}

TEST_F(DatabaseStartTest, NoPageBufferMemoryEndsTheProgram) {
  platform::heap::Reset(19000);  // half of it leaves too little for 8 page frames
  EXPECT_EQ(FatalRow(SizePageBuffers), "Error Insufficient Memory Available  10000");
}

// The cache may hold as many frames as fit above the budget, and builds them as pages
// need them: 8 at the start.
void ExpectCacheAbove(size_t avail, size_t budget) {
  const store::PageCache& c = store::TheEngine().cache;
  EXPECT_EQ(c.keep, budget);
  EXPECT_EQ(c.frames, 8u);
  EXPECT_LE(size_t(c.ceiling) * store::kFrameBytes, avail - budget);
  EXPECT_GT(size_t(c.ceiling + 1) * (store::kFrameBytes + 64), avail - budget);
  // Each frame: its header and an image of the largest page (no store is open yet).
  EXPECT_GE(platform::heap::MemAvail(),
            avail - 8 * (sizeof(store::PageFrame) + store::kImageBytes + 64));
}

TEST_F(DatabaseStartTest, FirstBudgetIsHalfTheFreeHeap) {
  platform::heap::Reset(150000);
  const size_t avail = platform::heap::MemAvail();
  SizePageBuffers();
  ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
  ExpectCacheAbove(avail, avail / 2);
}

TEST_F(DatabaseStartTest, ARefusedBudgetIsLoweredByTenThousandBytes) {
  // Half of the heap leaves room for fewer than 8 frames; 10000 bytes less leaves enough.
  platform::heap::Reset(34000);
  const size_t avail = platform::heap::MemAvail();
  ASSERT_LT(avail - avail / 2, 8 * store::kFrameBytes);
  SizePageBuffers();
  ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
  ExpectCacheAbove(avail, avail / 2 - 10000);
}

TEST_F(DatabaseStartTest, TheStoreGetsTheNodeNumberAndTheNetworkType) {
  node::Environment().node_number = 7;
  node::Files().config.bytes[380] = 2;  // type 2: the station is the node number
  StartDatabases();
  ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
  EXPECT_EQ(store::NetworkType(), 2);
  EXPECT_EQ(store::NodeNumber(), 7);
  NetworkExitHandler();
  EXPECT_EQ(store::NetworkType(), 0);  // shared mode left
}

TEST_F(DatabaseStartTest, StartInSingleUserModeAndLeaveOnce) {
  StartDatabases();
  EXPECT_TRUE(store::StoreStatus.ok);
  EXPECT_TRUE(Databases().exit_handler_installed);
  NetworkExitHandler();
  EXPECT_FALSE(Databases().exit_handler_installed);
  EXPECT_TRUE(Databases().network_left);
  EXPECT_EQ(Row(20), "");
}

TEST_F(DatabaseStartTest, BadNetworkTypeFailsTheStart) {
  node::Files().config.bytes[380] = 9;  // no such network type
  SetProgram(Program::kStageDl);
  EXPECT_EQ(FatalRow(StartDatabases), "Error Error initializing filer  10310");
}

// A handler that a later module puts in front of the chain.
platform::rt::ExitProc g_before_later = nullptr;
void LaterModuleExit() { platform::rt::SetExitProcedure(g_before_later); }

TEST_F(DatabaseStartTest, ExitChainRunsOnThroughTheNetworkHandler) {
  node::testing::ScreenProbe probe;
  EXPECT_EXIT(
      {
        ExpectExit();
        probe.Arm();  // an earlier module's handler
        StartDatabases();
        platform::rt::Halt(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(probe.Read().written);
}

TEST_F(DatabaseStartTest, DirectCallAtTheEndIsNotRepeatedAndKeepsTheChain) {
  node::testing::ScreenProbe probe;
  EXPECT_EXIT(
      {
        ExpectExit();
        probe.Arm();
        StartDatabases();
        g_before_later = platform::rt::ExitProcedure();
        platform::rt::SetExitProcedure(LaterModuleExit);
        NetworkExitHandler();  // the normal end, while a later handler is in front
        if (!Databases().network_left) platform::rt::Halt(9);
        platform::rt::Halt(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(probe.Read().written);
}

TEST_F(DatabaseStartTest, PwListReportsAnOpenFailureAndEndsWithCodeZero) {
  SetProgram(Program::kPwList);
  StartDatabases();
  platform::testing::WriteFile(Path("ALLFILES.DAT"), "junk");
  EXPECT_EQ(FatalRow(OpenFileDatabase).rfind("* ERROR * Unable to open file database", 0), 0u);
}

// --- Another node holds the lock ------------------------------------------------------------

// A child process that opens ALLUSERS as node 2, takes its write lock, says "L", and
// releases the lock when the parent writes to it ("U" back), or ends when the pipe closes.
class LockHolder {
 public:
  explicit LockHolder(const std::string& base) {
    int to_child[2], from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      store::ResetEngineForTests();
      store::testing::JoinNetwork(2);
      store::StoreHandle h = nullptr;
      store::StoreOpen(h, base);
      if (store::StoreStatus.ok) store::StoreLock(h);
      char c = store::StoreStatus.ok ? 'L' : 'E';
      if (::write(from_child[1], &c, 1) != 1) ::_exit(2);
      if (::read(to_child[0], &c, 1) == 1) {
        store::StoreUnlock(h);
        c = 'U';
        if (::write(from_child[1], &c, 1) != 1) ::_exit(2);
        while (::read(to_child[0], &c, 1) == 1) {
        }
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    char c = 0;
    locked_ = ::read(from_, &c, 1) == 1 && c == 'L';
  }
  ~LockHolder() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool locked() const { return locked_; }
  // Lets the child release the lock and waits until it has.
  bool Release() {
    char c = 'R';
    if (::write(to_, &c, 1) != 1) return false;
    return ::read(from_, &c, 1) == 1 && c == 'U';
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool locked_ = false;
};

class SharedLockTest : public DatabaseTest {
 protected:
  SharedLockTest() { start_databases_ = false; }
  void SetUp() override {
    DatabaseTest::SetUp();
    // ALLUSERS is made in single-user mode (the store cannot yet create a store while it
    // is shared), then the program starts on the network as node 1.
    OpenUserDatabase();
    CloseAllDatabases();
    node::Files().config.bytes[380] = 2;  // network type 2: the station is the node number
    StartDatabases();
    ASSERT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
    OpenUserDatabase();
  }
};

TEST_F(SharedLockTest, RetriesUntilTheOtherNodeReleases) {
  LockHolder holder(Path("ALLUSERS"));
  ASSERT_TRUE(holder.locked());
  screen::WriteAt(1, 65, 0x1F, "corner cells    ");
  std::vector<std::string> shown;  // row 20 at each wait
  bool released = false;
  // The other node lets go while this one waits for its third retry.
  platform::idle::HookId hook = platform::idle::AddSafePoint([&] {
    if (shown.empty() || shown.back() != Row(20)) shown.push_back(Row(20));
    if (shown.size() == 3 && !released) released = holder.Release();
  });
  EXPECT_TRUE(LockDatabase(DatabaseSlot::User));
  platform::idle::RemoveSafePoint(hook);
  EXPECT_TRUE(released);
  EXPECT_TRUE(store::StoreStatus.ok) << store::StoreStatus.error;
  EXPECT_TRUE(Slot(DatabaseSlot::User).locked);
  EXPECT_EQ(shown, (std::vector<std::string>{"Lock retry #0", "Lock retry #1", "Lock retry #2"}));
  EXPECT_EQ(Databases().retry.retries, 0);
  EXPECT_EQ(screen::RowText(1).substr(64, 16), "corner cells    ");
  UnlockDatabase(DatabaseSlot::User);
  EXPECT_TRUE(store::StoreStatus.ok);
}

TEST_F(SharedLockTest, GivesUpAfterFiftyRetriesAndNamesTheFile) {
  LockHolder holder(Path("ALLUSERS"));
  ASSERT_TRUE(holder.locked());
  uint64_t before = platform::clock::Milliseconds();
  EXPECT_TRUE(LockDatabase(DatabaseSlot::User));
  uint64_t waited = platform::clock::Milliseconds() - before;
  EXPECT_FALSE(store::StoreStatus.ok);
  EXPECT_EQ(store::StoreStatus.error, 10330);
  EXPECT_EQ(Row(20), "Unable to lock file USER10330");
  EXPECT_TRUE(Slot(DatabaseSlot::User).locked);  // set all the same: the update then fails
  EXPECT_GE(waited, 50u * 500u);
  EXPECT_LT(waited, 50u * 1000u + 1000u);
  // The update that follows is refused by the store: it does not hold the lock.
  UserRecord u = MakeUser("JOHN SMITH");
  int32_t ref = 0;
  store::AddRecord(Handle(DatabaseSlot::User), ref, u.bytes.data());
  EXPECT_FALSE(store::StoreStatus.ok);
}

TEST_F(SharedLockTest, AFatalErrorUnderTheLockLeavesTheChangesWholeAndTheLockFree) {
  // The program ends through FatalError while it holds the write lock on the network: the
  // exit chain leaves shared mode and closes the store, which publishes what was changed.
  UserRecord u = MakeUser("JOHN SMITH");
  EXPECT_EXIT(
      {
        ExpectExit();
        ASSERT_TRUE(LockDatabase(DatabaseSlot::User));
        AddUser(u);
        node::FatalError("Unable to add user key");
      },
      ::testing::ExitedWithCode(0), "");
  // Another node takes the lock at once and finds the user.
  LockHolder holder(Path("ALLUSERS"));
  EXPECT_TRUE(holder.locked());
  EXPECT_TRUE(holder.Release());
  CloseAllDatabases();
  NetworkExitHandler();
  DatabaseCheck check = CheckUserDatabase(Path("ALLUSERS"));
  EXPECT_TRUE(check.Clean()) << (check.problems.empty() ? "" : check.problems.front());
  EXPECT_EQ(check.records, 1);
}

}  // namespace
}  // namespace quillon::db
