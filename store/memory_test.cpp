// Tests of what the store keeps in memory between reads: cached records and pages are never
// served after another node changed them, and single-user reads check nothing on disk.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/heap.h"
#include "store/store_fixture.h"

namespace quillon::store::testing {
namespace {

constexpr int32_t kLength = 40;

std::string KeyOf(int i) { return "K" + std::to_string(1000000 + i); }
std::string RecordOf(int i, char fill) {
  std::string r(kLength, fill);
  r.replace(0, std::to_string(i).size(), std::to_string(i));
  return r;
}

class MemoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    JoinNetwork(1);
    ASSERT_TRUE(StoreStatus.ok);
    ASSERT_GE(Cache(64), 8);
    StoreHandle h = nullptr;
    Create(h, "C", kLength, {{8, 0}});
    ASSERT_TRUE(StoreStatus.ok);
    StoreLock(h);
    for (int i = 1; i <= 300; ++i) {  // a few levels of key pages
      int32_t n = 0;
      AddRecord(h, n, RecordOf(i, 'a').data());
      AddKey(h, 1, n, KeyOf(i));
      ASSERT_TRUE(StoreStatus.ok);
    }
    StoreUnlock(h);
    StoreClose(h);
  }
  void TearDown() override {
    if (h_ != nullptr) StoreClose(h_);
    StoreExit();
    StoreTest::TearDown();
  }
  std::string Read(int32_t n) {
    std::string got(kLength, '\0');
    GetRecord(h_, n, got.data());
    EXPECT_TRUE(StoreStatus.ok) << StoreStatus.error;
    return got;
  }
  StoreHandle h_ = nullptr;
};

// Node 2, another process, rewrites a record and changes the index while node 1 holds the
// store open with that record and the key's pages in memory: node 1's next reads, without
// the lock and under it, see node 2's record and entries.
TEST_F(MemoryTest, WhatAnotherNodeChangedIsReadAnew) {
  for (bool journaled : {false, true}) {
    SCOPED_TRACE(journaled ? "journaled" : "plain");
    if (journaled) {
      StoreOpenJournaled(h_, Path("C"));
    } else {
      StoreOpen(h_, Path("C"));
    }
    ASSERT_TRUE(StoreStatus.ok);
    const char fill = journaled ? 'j' : 'p';
    const int changed = journaled ? 15 : 5, gone = changed + 1;
    int32_t r = 0;
    FindKey(h_, 1, r, KeyOf(changed));
    ASSERT_TRUE(StoreStatus.ok);
    ASSERT_EQ(r, changed);
    ASSERT_EQ(Read(r), RecordOf(changed, 'a'));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FreshProgram();
      JoinNetwork(2);
      if (Cache(64) < 8) _exit(2);
      StoreHandle other = nullptr;
      if (journaled) {
        StoreOpenJournaled(other, Path("C"));
      } else {
        StoreOpen(other, Path("C"));
      }
      StoreLock(other);
      if (!StoreStatus.ok) _exit(3);
      PutRecord(other, changed, RecordOf(changed, fill).data());
      AddKey(other, 1, changed, "NEW" + std::string(1, fill));
      DeleteKey(other, 1, gone, KeyOf(gone));
      if (!StoreStatus.ok) _exit(4);
      StoreUnlock(other);
      StoreClose(other);
      _exit(StoreStatus.ok ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Read(changed), RecordOf(changed, fill));
    FindKey(h_, 1, r, "NEW" + std::string(1, fill));
    EXPECT_TRUE(StoreStatus.ok) << StoreStatus.error;
    EXPECT_EQ(r, changed);
    FindKey(h_, 1, r, KeyOf(gone));
    EXPECT_EQ(StoreStatus.error, kErrKeyNotFound);
    StoreLock(h_);
    EXPECT_EQ(Read(changed), RecordOf(changed, fill));
    StoreUnlock(h_);
    StoreClose(h_);
    ASSERT_TRUE(StoreStatus.ok);
  }
}

// Single-user, nothing else shares the store: a read takes no lock and reads nothing but
// what it needs, and a record read twice is read from the file once.
TEST_F(MemoryTest, SingleUserReadsCheckNothing) {
  StoreExit();
  StoreOpen(h_, Path("C"));
  ASSERT_TRUE(StoreStatus.ok);
  int32_t r = 0;
  FindKey(h_, 1, r, KeyOf(7));  // the key's pages come into the cache
  platform::dos::ResetCounters();
  FindKey(h_, 1, r, KeyOf(7));
  EXPECT_EQ(platform::dos::CallCounters().reads, 0);
  EXPECT_EQ(Read(r), RecordOf(7, 'a'));
  EXPECT_EQ(Read(r), RecordOf(7, 'a'));
  EXPECT_EQ(platform::dos::CallCounters().reads, 1);
  // A record changed by this program is served as changed.
  StoreLock(h_);
  PutRecord(h_, r, RecordOf(7, 'z').data());
  StoreUnlock(h_);
  EXPECT_EQ(Read(r), RecordOf(7, 'z'));
  // Taking the write lock reads nothing either: nobody else posts to the store or leaves
  // a ModifiedMark on it.
  platform::dos::ResetCounters();
  StoreLock(h_);
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_EQ(platform::dos::CallCounters().reads, 0);
  StoreUnlock(h_);
  StoreClose(h_);
  ASSERT_TRUE(StoreStatus.ok);
  StoreOpen(h_, Path("C"));
  EXPECT_EQ(Read(r), RecordOf(7, 'z'));
}

// A cache with room for far more frames than the store has pages builds what its pages
// need, and the record cache grows with the records read, not with the store's size: the
// heap (what the program launcher swaps out) holds what the program uses.
TEST_F(StoreTest, CachesTakeWhatTheStoresUse) {
  const size_t avail = platform::heap::MemAvail();
  ASSERT_GE(AllocPageBuffer(int32_t(avail / 2)), 1000u);
  EXPECT_EQ(TheEngine().cache.frames, 8u);
  StoreHandle h = nullptr;
  Create(h, "C", kLength, {{8, 0}});
  StoreLock(h);
  for (int i = 1; i <= 3000; ++i) {
    int32_t n = 0;
    AddRecord(h, n, RecordOf(i, 'a').data());
    AddKey(h, 1, n, KeyOf(i));
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  }
  StoreUnlock(h);
  StoreClose(h);
  StoreOpen(h, Path("C"));
  ASSERT_TRUE(StoreStatus.ok);
  const uint32_t pages = uint32_t(h->areas[1].highest);
  ASSERT_GT(pages, 40u);
  EXPECT_LE(TheEngine().cache.frames, pages + 8);
  EXPECT_EQ(h->record_entries, 256u);
  std::string got(kLength, '\0');
  for (int32_t n = 1; n <= 100; ++n) GetRecord(h, n, got.data());
  EXPECT_EQ(h->record_entries, 256u);
  for (int32_t n = 1; n <= 3000; ++n) {
    GetRecord(h, n, got.data());
    ASSERT_EQ(got, RecordOf(n, 'a'));
  }
  EXPECT_GE(h->record_entries, 2048u);
  EXPECT_GT(platform::heap::MemAvail(), avail - avail / 4);
  StoreClose(h);
}

// Growing stops at the frames AllocPageBuffer found room for (or where the heap would fall
// below its reserve); from there pages take the least recently used frame.
TEST_F(StoreTest, AGrowingCacheStopsAtItsRoom) {
  const uint32_t ceiling = Cache(40);
  ASSERT_GE(ceiling, 30u);
  const size_t reserve = TheEngine().cache.keep;
  StoreHandle h = nullptr;
  Create(h, "C", kLength, {{8, 0}});
  StoreLock(h);
  for (int i = 1; i <= 4000; ++i) {
    int32_t n = 0;
    AddRecord(h, n, RecordOf(i, 'a').data());
    AddKey(h, 1, n, KeyOf(i));
    ASSERT_TRUE(StoreStatus.ok);
  }
  ASSERT_GT(h->areas[1].highest, int32_t(ceiling));
  const uint32_t frames = TheEngine().cache.frames;
  EXPECT_LE(frames, ceiling);
  EXPECT_TRUE(frames == ceiling || platform::heap::MemAvail() < reserve + kFrameBytes);
  for (int i = 1; i <= 4000; i += 7) {
    int32_t r = 0;
    FindKey(h, 1, r, KeyOf(i));
    ASSERT_EQ(r, i);
  }
  EXPECT_EQ(TheEngine().cache.frames, frames);
  StoreUnlock(h);
  StoreClose(h);
  EXPECT_TRUE(StoreStatus.ok);
}

// A frame's image is as large as the largest page of the stores open when it was built, not
// the largest page there is; a store with larger pages opened later gets them into frames
// whose image grows, and every page reads back whole.
TEST_F(StoreTest, FramesTakeTheRoomOfTheStoresPages) {
  ASSERT_GE(AllocPageBuffer(int32_t(platform::heap::MemAvail() / 2)), 1000u);
  auto load = [&](StoreHandle& h, const std::string& name, uint8_t key_length) {
    Create(h, name, kLength, {{key_length, 0}});
    StoreLock(h);
    for (int i = 1; i <= 2000; ++i) {
      int32_t n = 0;
      AddRecord(h, n, RecordOf(i, 'a').data());
      AddKey(h, 1, n, KeyOf(i));
      ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    }
    StoreUnlock(h);
  };
  auto frames = [] {
    std::vector<const PageFrame*> all;
    const PageCache& c = TheEngine().cache;
    const PageFrame* f = c.head;
    for (uint32_t i = 0; i < c.frames; ++i, f = f->next) all.push_back(f);
    return all;
  };
  StoreHandle small = nullptr;
  load(small, "S", 8);  // pages of 1060 bytes
  size_t bytes = 0, sized = 0;
  for (const PageFrame* f : frames()) {
    EXPECT_TRUE(f->capacity == 1060 || f->capacity == kImageBytes) << f->capacity;
    sized += f->capacity == 1060;
    bytes += f->capacity;
  }
  EXPECT_GT(sized, 20u);
  EXPECT_GT(TheEngine().cache.bytes, bytes);  // the frames' own fields on top
  StoreHandle large = nullptr;
  load(large, "L", 30);  // pages of 2424 bytes, in frames made for 1060 before
  for (StoreHandle h : {small, large}) {
    for (int i = 1; i <= 2000; i += 3) {
      int32_t r = 0;
      FindKey(h, 1, r, KeyOf(i));
      ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
      ASSERT_EQ(r, i);
    }
  }
  for (const PageFrame* f : frames()) {
    if (f->owner == large) {
      EXPECT_EQ(f->capacity, kImageBytes);
    }
  }
  StoreClose(small);
  StoreClose(large);
  EXPECT_TRUE(StoreStatus.ok);
  for (const char* name : {"S", "L"}) EXPECT_TRUE(CheckStore(Path(name)).Clean()) << name;
}

// Where the stores' pages and records do not all fit, the page cache and the record cache
// share what the heap has room for in proportion to what each would need, whichever fills
// first: the record cache is not left a quarter of what the page cache did not take.
TEST_F(StoreTest, TheCachesShareTheHeapByWhatTheStoresHold) {
  platform::heap::Reset(3u << 20);
  const size_t avail = platform::heap::MemAvail();
  ASSERT_GE(AllocPageBuffer(int32_t(avail / 2)), 8u);
  constexpr int32_t kWide = 200;
  StoreHandle h = nullptr;
  KeyDescriptor d[kMaxKeys] = {{8, 0}};
  StoreCreate(h, Path("W"), kWide, 1, d);
  ASSERT_TRUE(StoreStatus.ok);
  std::string record(kWide, 'w');
  StoreLock(h);
  for (int i = 1; i <= 20000; ++i) {  // 4 MB of records, 0.5 MB of pages
    int32_t n = 0;
    AddRecord(h, n, record.data());
    AddKey(h, 1, n, KeyOf(i));
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  }
  StoreUnlock(h);
  std::string got(kWide, '\0');
  for (int round = 0; round < 2; ++round) {
    for (int32_t n = 1; n <= 20000; ++n) GetRecord(h, n, got.data());
  }
  ASSERT_TRUE(StoreStatus.ok);
  const PageCache& c = TheEngine().cache;
  const size_t records = size_t(h->record_entries) * (kWide + 12);
  EXPECT_GT(records, avail / 2);
  EXPECT_LE(records + c.bytes, c.budget);
  EXPECT_LT(c.bytes, c.budget / 4);
  EXPECT_GT(c.frames, 100u);
  EXPECT_GE(platform::heap::MemAvail(), c.margin);
  StoreClose(h);
  EXPECT_TRUE(StoreStatus.ok);
}

// A record read from the file does not push out one that was found in the cache since it
// came in: that one is spared once, and the next record read in its place takes it.
TEST_F(StoreTest, ARecordFoundAgainIsSparedOnce) {
  ASSERT_GE(Cache(64), 8u);
  StoreHandle h = nullptr;
  Create(h, "R", kLength, {});
  StoreLock(h);
  for (int i = 1; i <= 512; ++i) {
    int32_t n = 0;
    AddRecord(h, n, RecordOf(i, 'r').data());
  }
  StoreUnlock(h);
  StoreClose(h);
  StoreOpen(h, Path("R"));
  ASSERT_TRUE(StoreStatus.ok);
  ASSERT_EQ(h->record_entries, 256u);
  h->record_cache_full = true;  // the cache stays at 256 entries: 1 and 257 share one
  std::string got(kLength, '\0');
  auto reads = [&](int32_t from, int32_t to) {
    platform::dos::ResetCounters();
    for (int32_t n = from; n <= to; ++n) {
      GetRecord(h, n, got.data());
      EXPECT_EQ(got, RecordOf(n, 'r'));
    }
    return platform::dos::CallCounters().reads;
  };
  EXPECT_EQ(reads(1, 256), 256);
  EXPECT_EQ(reads(1, 256), 0);
  EXPECT_EQ(reads(257, 512), 256);  // 1 to 256 were found again: spared, not pushed out
  EXPECT_EQ(reads(257, 512), 256);  // spared once: now they go
  EXPECT_EQ(reads(257, 512), 0);
  EXPECT_EQ(reads(1, 256), 256);
  StoreClose(h);
}

}  // namespace
}  // namespace quillon::store::testing
