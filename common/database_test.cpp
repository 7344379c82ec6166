// Tests of database access: creating and opening ALLUSERS and ALLFILES, the record-size
// check, closing, the whole-file lock flag, page buffers, and lock retries against another
// process that holds the lock.
#include "common/database.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/db_testing.h"
#include "common/node_testing.h"
#include "platform/idle.h"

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

// Row 20 of the screen a program left when it ended.
std::string Row20Of(const node::testing::ScreenProbe& probe) {
  auto s = probe.Read();
  return s.written ? s.Row(20) : "(the program did not end through its exit chain)";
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
  node::testing::ScreenProbe probe;
  EXPECT_EXIT(
      {
        ExpectExit();
        probe.Arm();
        OpenUserDatabase();
      },
      ::testing::ExitedWithCode(0), "");
  auto s = probe.Read();
  ASSERT_TRUE(s.written);  // the program ended through its exit chain
  EXPECT_EQ(s.Row(20), "Error User record size mismatch  0");
}

TEST_F(DatabaseTest, ExtensionCountBeyondTheBufferIsRefused) {
  node::Files().config.SetExtensionCount(1001);
  node::testing::ScreenProbe probe;
  EXPECT_EXIT(
      {
        ExpectExit();
        probe.Arm();
        OpenUserDatabase();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Row20Of(probe), "Error User record size mismatch  0");
  EXPECT_FALSE(platform::dos::FileExists(Path("ALLUSERS.DAT")));
}

TEST_F(DatabaseTest, OpenFailureEndsWithTheProgramsWording) {
  // An ALLUSERS.DAT that is not a store: the open fails.
  platform::testing::WriteFile(Path("ALLUSERS.DAT"), "junk");
  SetProgram(Program::StageUl);
  node::testing::ScreenProbe probe;
  EXPECT_EXIT(
      {
        ExpectExit();
        probe.Arm();
        OpenUserDatabase();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Row20Of(probe).rfind("Error Unable To open user database  ", 0), 0u);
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

TEST_F(DatabaseTest, OpenModeOneTurnsFlushModeOnAndTwoJournals) {
  OpenFileDatabase();
  CloseAllDatabases();
  for (uint8_t mode : {uint8_t{1}, uint8_t{2}, uint8_t{0}}) {
    node::Files().config.SetOpenMode(mode);
    OpenFileDatabase();
    EXPECT_TRUE(Slot(DatabaseSlot::File).open) << int(mode);
    CloseAllDatabases();
    EXPECT_TRUE(store::StoreStatus.ok) << int(mode) << ": " << store::StoreStatus.error;
  }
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
  node::testing::ScreenProbe probe;
  EXPECT_EXIT(
      {
        ExpectExit();
        probe.Arm();
        SizePageBuffers();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Row20Of(probe), "Error Insufficient Memory Available  10000");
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
  SetProgram(Program::StageDl);
  node::testing::ScreenProbe probe;
  EXPECT_EXIT(
      {
        ExpectExit();
        probe.Arm();
        StartDatabases();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Row20Of(probe), "Error Error initializing filer  10310");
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
  SetProgram(Program::PwList);
  StartDatabases();
  platform::testing::WriteFile(Path("ALLFILES.DAT"), "junk");
  node::testing::ScreenProbe probe;
  EXPECT_EXIT(
      {
        ExpectExit();
        probe.Arm();
        OpenFileDatabase();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Row20Of(probe).rfind("* ERROR * Unable to open file database", 0), 0u);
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
      store::SetNetworkType(2);
      store::SetNodeNumber(2);
      store::StoreInit(true);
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

}  // namespace
}  // namespace quillon::db
