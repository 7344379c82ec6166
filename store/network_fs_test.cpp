// A store on a network file system: its slot locks are taken on the data and index files
// too (the client makes coherent only a file that is locked), each paired with its unlock,
// and a journaled store flushes its commits there as on a local disk.
#include <stdlib.h>

#include "store/store_fixture.h"

namespace quillon::store::testing {
namespace {

namespace dos = platform::dos;

struct MirrorCase {
  const char* network_fs;  // QUILLON_NETWORK_FS; nullptr: what the file system says (local)
  dos::LockMode mode;
  bool mirrored;
};

class MirrorTest : public StoreTest, public ::testing::WithParamInterface<MirrorCase> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (GetParam().network_fs != nullptr) setenv("QUILLON_NETWORK_FS", GetParam().network_fs, 1);
    dos::SetLockMode(GetParam().mode);
  }
  void TearDown() override {
    unsetenv("QUILLON_NETWORK_FS");
    dos::SetLockMode(dos::LockMode::kAuto);
    StoreTest::TearDown();
  }
  // Whether some handle of this program holds bytes of the file from the first slot on: a
  // lock through another handle is refused then.
  bool Held(const std::string& file) {
    dos::Handle other = dos::kNoHandle;
    EXPECT_EQ(dos::Open(Path(file), dos::kReadWrite | dos::kDenyNone, other), dos::kOk);
    const uint16_t err = dos::Lock(other, 3, 1);
    if (err == dos::kOk) dos::Unlock(other, 3, 1);
    dos::Close(other);
    return err != dos::kOk;
  }
};

TEST_P(MirrorTest, SlotLocksCoverTheDataAndIndexFilesOnlyOnANetworkMount) {
  JoinNetwork(3);
  ASSERT_GE(Cache(16), 8);
  StoreHandle h = nullptr;
  Create(h, "M", 24, {{4, 0}, {4, 1}});
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreClose(h);
  StoreOpenJournaled(h, Path("M"));
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  for (int round = 0; round < 3; ++round) {
    StoreLock(h);
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    EXPECT_EQ(Held("M.DAT"), GetParam().mirrored);
    EXPECT_EQ(Held("M.IX"), GetParam().mirrored);
    EXPECT_TRUE(Held("M.DIA"));
    int32_t n = 0;
    StoreBeginUnit(h);
    AddRecord(h, n, std::string(24, char('a' + round)).data());
    AddKey(h, 1, n, "K" + std::to_string(round));
    AddKey(h, 2, n, "D");
    StoreEndUnit(h);
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    StoreUnlock(h);
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    // Unlocked, and after a read (which holds its own slot while it runs), nothing is held.
    for (const char* f : {"M.DAT", "M.IX", "M.DIA"}) EXPECT_FALSE(Held(f)) << f;
    int32_t r = 0;
    FindKey(h, 1, r, "K" + std::to_string(round));
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    EXPECT_EQ(r, n);
    for (const char* f : {"M.DAT", "M.IX", "M.DIA"}) EXPECT_FALSE(Held(f)) << f;
  }
  // A close with the write lock held gives every range back on every file.
  StoreLock(h);
  ASSERT_TRUE(StoreStatus.ok);
  StoreClose(h);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  for (const char* f : {"M.DAT", "M.IX", "M.DIA"}) EXPECT_FALSE(Held(f)) << f;
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, MirrorTest,
    ::testing::Values(MirrorCase{"on", dos::LockMode::kOpenFileDescription, true},
                      MirrorCase{"locks", dos::LockMode::kOpenFileDescription, true},
                      MirrorCase{"on", dos::LockMode::kProcess, true},
                      MirrorCase{"off", dos::LockMode::kOpenFileDescription, false},
                      MirrorCase{nullptr, dos::LockMode::kOpenFileDescription, false},
                      MirrorCase{nullptr, dos::LockMode::kProcess, false}));

// A journaled store shared on a network commits to the disk: every operation flushes its
// journal and the files it wrote before its unlock, as a single-user store does.
TEST_F(StoreTest, AJournaledStoreOnANetworkFlushesItsCommits) {
  for (uint8_t type : {uint8_t(2), uint8_t(6)}) {
    SCOPED_TRACE("network type " + std::to_string(type));
    Restart();
    setenv("QUILLON_MACHINE_NAME", "NODE4", 1);
    JoinNetwork(4, type);
    unsetenv("QUILLON_MACHINE_NAME");
    ASSERT_TRUE(StoreStatus.ok);
    ASSERT_GE(Cache(16), 8);
    const std::string name = "J" + std::to_string(type);
    StoreHandle h = nullptr;
    Create(h, name, 24, {{6, 0}});
    StoreClose(h);
    StoreOpenJournaled(h, Path(name));
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    dos::ResetCounters();
    constexpr int kOps = 20;
    for (int i = 0; i < kOps; ++i) {
      StoreLock(h);
      StoreBeginUnit(h);
      int32_t n = 0;
      AddRecord(h, n, std::string(24, 'x').data());
      AddKey(h, 1, n, "R" + std::to_string(i));
      StoreEndUnit(h);
      StoreUnlock(h);
      ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    }
    // The journal, the data file and the index file, once an operation each at least.
    EXPECT_GE(dos::CallCounters().commits, 3 * kOps);
    StoreClose(h);
  }
}

}  // namespace
}  // namespace quillon::store::testing
