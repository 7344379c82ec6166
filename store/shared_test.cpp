// Tests of shared access between processes (fork) through the real byte-range locks: a
// writer excludes readers and other writers, and its posted changes reach the other node.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/store_fixture.h"

namespace quillon::store::testing {
namespace {

void Send(int fd) {
  const char c = 1;
  ASSERT_EQ(write(fd, &c, 1), 1);
}
void Wait(int fd) {
  char c;
  ASSERT_EQ(read(fd, &c, 1), 1);
}

TEST_F(StoreTest, TwoNodesShareAStoreThroughTheLocks) {
  JoinNetwork(1);
  ASSERT_TRUE(StoreStatus.ok);
  ASSERT_GE(Cache(16), 8);
  StoreHandle h = nullptr;
  Create(h, "N", 24, {{4, 0}});
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreLock(h);
  int32_t n = 0;
  AddRecord(h, n, std::string(24, 'a').data());
  AddKey(h, 1, n, "ONE");
  StoreUnlock(h);
  ASSERT_TRUE(StoreStatus.ok);
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Node 2: a program of its own, with its own handles.
    BecomeNode(2, 16);
    StoreHandle b = nullptr;
    StoreOpen(b, Path("N"));
    int code = StoreStatus.ok ? 0 : 10;
    int32_t r = 0;
    FindKey(b, 1, r, "ONE");
    if (!StoreStatus.ok || r != 1) code = 11;
    Send(to_parent[1]);
    Wait(to_child[0]);  // node 1 holds the write lock now
    StoreLock(b);
    if (StoreStatus.error != kErrLock) code = 12;
    FindKey(b, 1, r, "ONE");
    if (StoreStatus.error != kErrFindKeyDos || ErrorClass() != 2) code = 13;
    int32_t m = 0;
    AddRecord(b, m, std::string(24, 'b').data());
    if (StoreStatus.error != kErrAddRecordUnlocked) code = 14;
    Send(to_parent[1]);
    Wait(to_child[0]);  // node 1 has unlocked
    FindKey(b, 1, r, "TWO");
    if (!StoreStatus.ok || r != 2) code = 15;
    StoreClose(b);
    if (!StoreStatus.ok) code = 16;
    _exit(code);
  }
  Wait(to_parent[0]);
  StoreLock(h);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreLock(h);  // twice: nothing happens
  AddRecord(h, n, std::string(24, 'c').data());
  AddKey(h, 1, n, "TWO");
  ASSERT_TRUE(StoreStatus.ok);
  Send(to_child[1]);
  Wait(to_parent[0]);
  StoreUnlock(h);  // once is enough
  ASSERT_TRUE(StoreStatus.ok);
  // Posted to node 2's slot (1 byte at 3 + 2): data header, key 1 and "changed"; node 1's
  // own slot stays clear.
  std::string dia = Bytes(Path("N.DIA"));
  ASSERT_GE(dia.size(), 6u);
  EXPECT_EQ(uint8_t(dia[5]), 0x07);
  EXPECT_EQ(uint8_t(dia[4]), 0x00);
  Send(to_child[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Node 2's read applied its slot (dropping its cached pages of key 1, so it found TWO)
  // and cleared it.
  dia = Bytes(Path("N.DIA"));
  EXPECT_EQ(uint8_t(dia[5]), 0x00);
  StoreClose(h);
  EXPECT_TRUE(StoreStatus.ok);
  EXPECT_TRUE(CheckStore(Path("N")).Clean());
  StoreExit();
  EXPECT_EQ(NetworkType(), 0);
}

// Two programs with one node number would share the node's slot and lose each other's
// changes: while a node has the store open, another program opening it with that number is
// refused (not retried: the number is wrong, not busy); other numbers open, and the number
// is free again once the first closes.
TEST_F(StoreTest, ANodeNumberOpensAStoreOnceAtATime) {
  JoinNetwork(3);
  ASSERT_GE(Cache(16), 8);
  StoreHandle h = nullptr;
  Create(h, "P", 24, {{4, 0}});
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreClose(h);
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  // Forked before the open: a child must not share (and release) the parent's locks.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    // The parent opens a second handle meanwhile, holding the gate for a moment: a
    // gate conflict (class 2) is retried as the database layer does.
    auto open = [this](StoreHandle& b) {
      for (int i = 0; i < 2000; ++i) {
        StoreOpen(b, Path("P"));
        if (StoreStatus.ok || ErrorClass() != 2) return;
        usleep(1000);
      }
    };
    BecomeNode(3, 16);
    Wait(to_child[0]);  // node 3 has it open
    StoreHandle b = nullptr;
    open(b);
    if (StoreStatus.error != kErrNodeInUse || ErrorClass() != 4 || b != nullptr) code = 10;
    BecomeNode(4, 16);
    open(b);
    if (!StoreStatus.ok) code = 11;
    StoreClose(b);
    Send(to_parent[1]);
    Wait(to_child[0]);  // node 3 has closed
    BecomeNode(3, 16);
    open(b);
    if (!StoreStatus.ok) code = 12;
    StoreClose(b);
    _exit(code);
  }
  StoreOpen(h, Path("P"));
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  Send(to_child[1]);
  // A second handle of this process is no second program.
  StoreHandle again = nullptr;
  StoreOpen(again, Path("P"));
  EXPECT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreClose(again);
  Wait(to_parent[0]);
  StoreClose(h);
  Send(to_child[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  StoreExit();
}

// Before StoreInit the engine runs single-user as node 0: a read clears node 0's slot and
// leaves the end mark in front of the slots alone.
TEST_F(StoreTest, ReadsBeforeStoreInitKeepTheEndMark) {
  ASSERT_GE(Cache(16), 8);
  StoreHandle h = nullptr;
  Create(h, "E", 24, {{4, 0}});
  ASSERT_TRUE(StoreStatus.ok);
  StoreLock(h);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  int32_t n = 0;
  AddRecord(h, n, std::string(24, 'a').data());
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  AddKey(h, 1, n, "ONE");
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreUnlock(h);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  int32_t r = 0;
  FindKey(h, 1, r, "ONE");
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  const std::string dia = Bytes(Path("E.DIA"));
  ASSERT_GE(dia.size(), 4u);
  EXPECT_EQ(uint8_t(dia[1]) | uint8_t(dia[2]) << 8, 2000);
  GetRecord(h, r, std::string(24, '\0').data());
  EXPECT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreClose(h);
}

// Node 2 in a child process: opens the store, changes it under the write lock and dies
// without a word once `writes` more writes of its unlock have reached the files (-1: it
// never unlocks). Answers the record it added.
int32_t DieInTheUnlock(const std::string& name, int64_t writes) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    BecomeNode(2, 16);
    StoreHandle b = nullptr;
    StoreOpen(b, name);
    StoreLock(b);
    int32_t n = -1;
    AddRecord(b, n, std::string(24, 'z').data());
    AddKey(b, 1, n, "ZED");
    if (!StoreStatus.ok) n = -1;
    if (write(out[1], &n, sizeof n) != sizeof n) _exit(1);
    if (writes >= 0) {
      platform::dos::Fault f;
      f.op = platform::dos::FaultOp::kWrite;
      f.after = writes;
      f.sticky = true;
      platform::dos::InjectFault(f);
      StoreUnlock(b);
    }
    _exit(0);  // no exit chain: the locks go as the process ends
  }
  close(out[1]);
  int32_t n = -1;
  if (read(out[0], &n, sizeof n) != sizeof n) n = -1;
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return n;
}

class DeadWriterTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    JoinNetwork(1);
    ASSERT_GE(Cache(16), 8);
  }
  // A store with one record and its key, open in this node with its headers and pages read.
  void Survivor() {
    for (const char* ext : {".DAT", ".IX", ".DIA"}) std::filesystem::remove(Path("W") + ext);
    Create(h_, "W", 24, {{4, 0}});
    ASSERT_TRUE(StoreStatus.ok);
    StoreLock(h_);
    int32_t n = 0;
    AddRecord(h_, n, std::string(24, 'a').data());
    AddKey(h_, 1, n, "ONE");
    StoreUnlock(h_);
    ASSERT_TRUE(StoreStatus.ok);
    int32_t r = 0;
    FindKey(h_, 1, r, "ONE");
    ASSERT_TRUE(StoreStatus.ok);
  }
  void TearDown() override {
    if (h_ != nullptr) StoreClose(h_);
    StoreExit();
    StoreTest::TearDown();
  }
  StoreHandle h_ = nullptr;
};

// A writer killed while it holds the write lock leaves the ModifiedMark set. The next node
// to take the lock must not clear it with its own unlock: it is refused as open refuses.
TEST_F(DeadWriterTest, AMarkLeftByADeadWriterStaysAndIsReported) {
  Survivor();
  ASSERT_GT(DieInTheUnlock(Path("W"), -1), 0);
  EXPECT_EQ(Bytes(Path("W.DAT"))[20], 1);
  StoreLock(h_);
  EXPECT_EQ(StoreStatus.error, kErrOpenRefused);
  EXPECT_FALSE(h_->net->write_locked);
  StoreUnlock(h_);
  StoreClose(h_);
  EXPECT_EQ(Bytes(Path("W.DAT"))[20], 1);
  EXPECT_FALSE(CheckStore(Path("W")).Clean());
  StoreOpen(h_, Path("W"));
  EXPECT_EQ(StoreStatus.error, kErrOpenRefused);
}

// A writer dying after any write of its unlock: the next node either sees every change it
// made (it told every node), or finds the mark set; never a clean mark over changes that
// its cached headers and pages do not show.
TEST_F(DeadWriterTest, AWriterDyingInItsUnlockIsSeenOrReported) {
  for (int64_t writes = 0;; ++writes) {
    SCOPED_TRACE("died after write " + std::to_string(writes) + " of the unlock");
    Survivor();
    const int32_t added = DieInTheUnlock(Path("W"), writes);
    ASSERT_GT(added, 0);
    StoreLock(h_);
    if (StoreStatus.error == kErrOpenRefused) {
      EXPECT_EQ(Bytes(Path("W.DAT"))[20], 1);
      StoreClose(h_);
      h_ = nullptr;
      ASSERT_LT(writes, 20);
      continue;
    }
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    int32_t r = 0;
    FindKey(h_, 1, r, "ZED");
    EXPECT_TRUE(StoreStatus.ok) << StoreStatus.error;
    EXPECT_EQ(r, added);
    EXPECT_EQ(UsedRecords(h_), 2);
    int32_t n = 0;
    AddRecord(h_, n, std::string(24, 'b').data());
    EXPECT_NE(n, added);
    StoreClose(h_);
    h_ = nullptr;
    const CheckReport c = CheckStore(Path("W"));
    for (const auto& p : c.problems) ADD_FAILURE() << p;
    break;  // the whole unlock reached the files
  }
}

// Two nodes find the shared-access file missing at the same moment. The one that comes
// second must use the file the first one made, never truncate it or delete it under the
// first one's locks; a third file would let two writers lock at once.
StoreHandle racing_node = nullptr;
std::string racing_name;
void OtherNodeMakesTheFileFirst() {
  TheEngine().before_shared_create = nullptr;
  StoreOpen(racing_node, racing_name);
  if (StoreStatus.ok) StoreLock(racing_node);
}

TEST_F(StoreTest, NodesCreatingTheSharedFileAtOnceShareOne) {
  JoinNetwork(1);
  ASSERT_GE(Cache(16), 8);
  StoreHandle h = nullptr;
  Create(h, "R", 24, {{4, 0}});
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreClose(h);
  std::filesystem::remove(Path("R.DIA"));
  racing_name = Path("R");
  TheEngine().before_shared_create = OtherNodeMakesTheFileFirst;
  StoreOpen(h, Path("R"));
  ASSERT_NE(racing_node, nullptr) << "the other node's open did not run";
  ASSERT_TRUE(racing_node->net->write_locked);
  // The other node holds the write lock on the file it made: this open waits on that lock
  // (the caller retries), however often it tries.
  EXPECT_EQ(StoreStatus.error, kErrSharedFile);
  EXPECT_EQ(h, nullptr);
  ASSERT_TRUE(std::filesystem::exists(Path("R.DIA")));
  EXPECT_EQ(Bytes(Path("R.DIA")).size(), 3u + 251u);  // as the other node posted it
  StoreOpen(h, Path("R"));
  EXPECT_EQ(StoreStatus.error, kErrSharedFile);
  EXPECT_EQ(h, nullptr);
  int32_t n = 0;
  AddRecord(racing_node, n, std::string(24, 'r').data());
  AddKey(racing_node, 1, n, "RACE");
  StoreUnlock(racing_node);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreOpen(h, Path("R"));
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  int32_t r = 0;
  FindKey(h, 1, r, "RACE");
  EXPECT_TRUE(StoreStatus.ok) << StoreStatus.error;
  EXPECT_EQ(r, n);
  StoreLock(racing_node);
  ASSERT_TRUE(StoreStatus.ok);
  StoreLock(h);
  EXPECT_EQ(StoreStatus.error, kErrLock);  // one file, one lock
  StoreClose(racing_node);
  StoreClose(h);
  EXPECT_TRUE(CheckStore(Path("R")).Clean());
  StoreExit();
}

// An open of a store whose data file is missing leaves no shared-access file behind.
TEST_F(StoreTest, OpenOfAMissingStoreMakesNoSharedFile) {
  StoreHandle h = nullptr;
  StoreOpen(h, Path("NONE"));
  EXPECT_EQ(StoreStatus.error, kErrNotFound);
  EXPECT_FALSE(std::filesystem::exists(Path("NONE.DIA")));
}

TEST_F(StoreTest, NodeNumbersOfTheNetworkTypes) {
  struct Case {
    uint8_t type;
    const char* machine;
    int16_t requested;
    int16_t node;  // -1: cannot start
  } cases[] = {
      {3, "NODE1", 0, 99}, {6, "BBS12", 0, 13}, {6, "BBS", 0, -1},
      {2, nullptr, 0, -1}, {2, nullptr, 251, -1}, {2, nullptr, 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    if (c.machine != nullptr) setenv("QUILLON_MACHINE_NAME", c.machine, 1);
    JoinNetwork(c.requested, c.type);
    if (c.node < 0) {
      EXPECT_EQ(StoreStatus.error, kErrNetworkStart);
    } else {
      EXPECT_TRUE(StoreStatus.ok);
      EXPECT_EQ(NodeNumber(), c.node);
    }
    StoreExit();
  }
  unsetenv("QUILLON_MACHINE_NAME");
}

}  // namespace
}  // namespace quillon::store::testing
