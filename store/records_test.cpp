// Tests of the store's files and records: layouts, the free chain, open refusals, the
// ModifiedMark, names, error classes and the exit chain.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "platform/runtime.h"
#include "store/store_fixture.h"

namespace quillon::store::testing {
namespace {

// Each entry is a key's length and its duplicates flag, in column order. The layout tests below
// expect exact page sizes for these lists, so changing a length also moves the columns of the keys
// after it.
const std::vector<KeyDescriptor> kAllFiles = {{9, 0}, {11, 0}, {8, 1}, {10, 0}, {19, 1}, {8, 1}};
const std::vector<KeyDescriptor> kAllUsers = {{19, 0}, {27, 0}, {2, 1}, {19, 0}};

// The returned string is a temporary that lives to the end of the full expression, so calling
// data() on it inside a call's arguments is valid for that call only.
std::string Record(int32_t length, char fill) { return std::string(size_t(length), fill); }

TEST_F(StoreTest, NewAllFilesStoreLayoutIsExact) {
  StoreHandle h = nullptr;
  Create(h, "ALLFILES", 297, kAllFiles);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  ASSERT_NE(h, nullptr);
  StoreClose(h);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  const std::string dat = Bytes(Path("ALLFILES.DAT"));
  // Slot 0 holds the header and is filled to a whole record length, so an empty store is one slot
  // long and record n starts at n * 297.
  ASSERT_EQ(dat.size(), 297u);
  // A chain head of -1 means no free slot; 0 cannot serve for that, as ValidDataHeader refuses it.
  EXPECT_EQ(I32At(dat, 0), -1);
  EXPECT_EQ(I32At(dat, 4), 0);
  EXPECT_EQ(I32At(dat, 8), 0);
  EXPECT_EQ(I32At(dat, 12), 297);
  EXPECT_EQ(I32At(dat, 16), 6);
  // Create first writes the mark as 1, so a creation cut short cannot be opened. It becomes 0 when
  // CoreClose writes the finished header.
  EXPECT_EQ(dat[20], 0);
  EXPECT_EQ(dat.substr(21), std::string(297 - 21, '\0'));
  const std::string ix = Bytes(Path("ALLFILES.IX"));
  // One row is a page for each key side by side, and row 0 holds the key headers. A page takes 62
  // * length + 564 bytes, so length 9 gives 1122, and the six pages add up to 7414.
  ASSERT_EQ(ix.size(), 7414u);
  const int32_t page_sizes[] = {1122, 1246, 1060, 1184, 1742, 1060};
  const int dups[] = {0, 0, 1, 0, 1, 1};
  size_t column = 0;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(I32At(ix, column + 0), -1);
    EXPECT_EQ(I32At(ix, column + 4), 0);
    EXPECT_EQ(I32At(ix, column + 8), 0);
    EXPECT_EQ(I32At(ix, column + 12), page_sizes[i]);
    EXPECT_EQ(I32At(ix, column + 16), 0);
    EXPECT_EQ(ix[column + 20], dups[i]);
    // The entry count sits at 22, not on a four-byte boundary, because the duplicates flag and a
    // zero byte take 20 and 21.
    EXPECT_EQ(I32At(ix, column + 22), 0);
    column += size_t(page_sizes[i]);
  }
  EXPECT_TRUE(Bytes(Path("ALLFILES.DIA")).size() >= 3u);
  EXPECT_TRUE(CheckStore(Path("ALLFILES")).Clean());
}

TEST_F(StoreTest, AllUsersRowIs6410Bytes) {
  StoreHandle h = nullptr;
  Create(h, "ALLUSERS", 870, kAllUsers);
  ASSERT_TRUE(StoreStatus.ok);
  // Lengths 19, 27, 2 and 19 give 1742 + 2238 + 688 + 1742 = 6410. CoreOpen builds row_size up
  // again from the page sizes in the key headers, so this checks what was read back and not only
  // what create worked out.
  EXPECT_EQ(h->row_size, 6410u);
  const int32_t sizes[] = {1742, 2238, 688, 1742};
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(h->areas[i].slot_size, sizes[i - 1]);
  StoreClose(h);
  EXPECT_EQ(Bytes(Path("ALLUSERS.IX")).size(), 6410u);
}

struct CreateRefusal {
  int32_t length;
  std::vector<KeyDescriptor> keys;
  // Kept apart from keys.size() so that counts out of range, 11 and -1, can be passed without
  // filling more descriptors than the array has.
  int16_t key_count;
  uint16_t error;
};

// Record length and key count are refused before a file is made. Key lengths are checked after
// both files exist, so those cases depend on CreateCleanUp deleting them; with lengths 5 and 31
// the first key is already laid out when the second is refused.
TEST_F(StoreTest, CreateRefusalsLeaveNoFiles) {
  const CreateRefusal cases[] = {
      {20, {}, 0, kErrRecordLength},
      {100, {}, 11, kErrKeyCount},
      {100, {}, -1, kErrKeyCount},
      {100, {{0, 0}}, 1, kErrKeyLength},
      {100, {{5, 0}, {31, 0}}, 2, kErrKeyLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    KeyDescriptor d[kMaxKeys] = {};
    for (size_t i = 0; i < c.keys.size(); ++i) d[i] = c.keys[i];
    StoreHandle h = nullptr;
    StoreCreate(h, Path("BAD"), c.length, c.key_count, d);
    EXPECT_FALSE(StoreStatus.ok);
    EXPECT_EQ(StoreStatus.error, c.error);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(std::filesystem::exists(Path("BAD.DAT")));
    EXPECT_FALSE(std::filesystem::exists(Path("BAD.IX")));
  }
}

TEST_F(StoreTest, FreeChainIsLastInFirstOut) {
  StoreHandle h = nullptr;
  Create(h, "S", 40, {});
  ASSERT_TRUE(StoreStatus.ok);
  StoreLock(h);
  for (int i = 1; i <= 3; ++i) {
    int32_t n = 0;
    AddRecord(h, n, Record(40, char('a' + i)).data());
    ASSERT_TRUE(StoreStatus.ok);
    EXPECT_EQ(n, i);
  }
  // Deleting 1 and then 3 leaves the chain 3 -> 1 -> -1. The next two adds take 3 and 1, and the
  // third finds the chain empty and extends the file to slot 4.
  DeleteRecord(h, 1);
  DeleteRecord(h, 3);
  ASSERT_TRUE(StoreStatus.ok);
  int32_t got[3] = {};
  for (int32_t& n : got) AddRecord(h, n, Record(40, 'z').data());
  EXPECT_EQ(got[0], 3);
  EXPECT_EQ(got[1], 1);
  EXPECT_EQ(got[2], 4);
  StoreClose(h);
  EXPECT_TRUE(CheckStore(Path("S")).Clean());
}

TEST_F(StoreTest, DeletedSlotKeepsItsBytesBehindTheLink) {
  StoreHandle h = nullptr;
  Create(h, "S", 30, {});
  StoreLock(h);
  int32_t n = 0;
  for (int i = 0; i < 3; ++i) AddRecord(h, n, Record(30, char('A' + i)).data());
  DeleteRecord(h, 2);
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_EQ(UsedRecords(h), 2);
  StoreClose(h);
  const std::string dat = Bytes(Path("S.DAT"));
  // Slot 2 starts at 2 * 30 = 60. Its link is -1 because the chain was empty when it was freed,
  // and only these four bytes of the record are overwritten.
  EXPECT_EQ(I32At(dat, 60), -1);
  EXPECT_EQ(dat.substr(64, 26), std::string(26, 'B'));
  EXPECT_EQ(I32At(dat, 0), 2);  // chain head
  EXPECT_EQ(I32At(dat, 4), 1);
}

TEST_F(StoreTest, UsedRecordsCountsLiveOnes) {
  StoreHandle h = nullptr;
  Create(h, "S", 25, {});
  StoreLock(h);
  int32_t n = 0;
  for (int i = 0; i < 5; ++i) AddRecord(h, n, Record(25, 'x').data());
  DeleteRecord(h, 4);
  DeleteRecord(h, 2);
  EXPECT_EQ(UsedRecords(h), 3);
  EXPECT_EQ(RecordLength(h), 25);
  StoreClose(h);
}

TEST_F(StoreTest, RecordRoundTripAndReadBeyondEnd) {
  StoreHandle h = nullptr;
  Create(h, "S", 50, {});
  StoreLock(h);
  int32_t n = 0;
  AddRecord(h, n, Record(50, 'q').data());
  PutRecord(h, n, Record(50, 'r').data());
  ASSERT_TRUE(StoreStatus.ok);
  std::string out(50, '\0');
  GetRecord(h, n, out.data());
  EXPECT_EQ(out, Record(50, 'r'));
  // The file ends after slot 1, at 100 bytes, while record 9 would start at 450.
  GetRecord(h, 9, out.data());
  EXPECT_EQ(StoreStatus.error, kErrShortRead);
  StoreUnlock(h);
  GetRecord(h, 1, out.data());  // reads need no lock
  EXPECT_TRUE(StoreStatus.ok);
  StoreClose(h);
}

// Record `i` of a held-back test: its number in its first bytes, a fill by number after.
std::string Numbered(int32_t i) {
  // Fills repeat after 26 records, so the number in the first four bytes is what tells record 1
  // from record 27 and shows up a record written to the wrong slot.
  std::string r(297, char('a' + i % 26));
  std::memcpy(r.data(), &i, sizeof i);
  return r;
}

// A single-user store "S" of 297-byte records, locked, holding records 1 to `count`.
class HeldRecordsTest : public StoreTest {
 protected:
  StoreHandle NumberedStore(int32_t count) {
    StoreHandle h = nullptr;
    Create(h, "S", 297, {});
    StoreLock(h);
    for (int32_t i = 1; i <= count; ++i) {
      // The number is not checked here: with an empty free chain AllocateSlot counts up from 1, so
      // record i lands in slot i.
      int32_t n = 0;
      AddRecord(h, n, Numbered(i).data());
    }
    return h;
  }
};

// A single-user store writes appended records many to a write call; every later call sees
// them in place, in the order they were made.
TEST_F(HeldRecordsTest, AppendedRecordsAreWrittenManyToAWriteCall) {
  StoreHandle h = nullptr;
  Create(h, "S", 297, {});
  StoreLock(h);
  // Reset after create and lock, so that only the mark and the appended records are counted.
  platform::dos::ResetCounters();
  for (int32_t i = 1; i <= 2000; ++i) {
    int32_t n = 0;
    AddRecord(h, n, Numbered(i).data());
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    ASSERT_EQ(n, i);
  }
  // 594,000 bytes: the mark, then nine full buffers of 65,520 (the rest is still held).
  EXPECT_LE(platform::dos::CallCounters().writes, 12);
  PutRecord(h, 1999, Numbered(7).data());  // over a record still held: lands after it
  std::string out(297, '\0');
  GetRecord(h, 2000, out.data());
  EXPECT_EQ(out, Numbered(2000));
  EXPECT_EQ(UsedRecords(h), 2000);
  StoreUnlock(h);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  const std::string dat = Bytes(Path("S.DAT"));
  ASSERT_EQ(dat.size(), 297u * 2001);
  // Mismatches are counted and compared once, so a failure prints one number instead of up to
  // 2,000 records of 297 bytes.
  int wrong = 0;
  for (int32_t i = 1; i <= 2000; ++i) {
    wrong += dat.substr(297 * size_t(i), 297) != Numbered(i == 1999 ? 7 : i);
  }
  EXPECT_EQ(wrong, 0);
  StoreClose(h);
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_TRUE(CheckStore(Path("S")).Clean());
}

// Held records that cannot be written fail the call that writes them out and every later
// write: nothing can clear the ModifiedMark over a record that was lost.
TEST_F(HeldRecordsTest, AHeldRecordThatCannotBeWrittenLeavesTheStoreMarked) {
  // The second unlock runs with the fault cleared, so its failure cannot come from the disk: it
  // shows that the loss is remembered after the held records have been given up.
  const auto unlock_twice = [](StoreHandle h) {
    StoreUnlock(h);
    EXPECT_FALSE(StoreStatus.ok);
    platform::dos::ClearFaults();
    StoreUnlock(h);  // the disk has room again, the records are still gone
    EXPECT_FALSE(StoreStatus.ok);
  };
  struct Case {
    const char* name;
    bool puts;      // records put after the adds were written
    int64_t after;  // writes before the held records' (an unlock posts before the mark)
    std::function<void(StoreHandle)> out;  // what writes the held records out
  } cases[] = {
      {"appended, written out by the unlock", false, 0, unlock_twice},
      {"appended, written out by the close", false, 0, [](StoreHandle) {}},
      {"put, written out by the unlock", true, 1, unlock_twice},
      {"put, written out by deleting one of them", true, 0,
       [](StoreHandle h) {
         // 7 is odd, so it was put and is still held. ReleaseSlot calls ForgetRecord, which writes
         // the held records back before the link is written, and that write meets the fault.
         DeleteRecord(h, 7);
         EXPECT_FALSE(StoreStatus.ok);
         platform::dos::ClearFaults();
         // 8 is even and was never put, so nothing of its own is waiting; only the earlier loss
         // can make this delete fail.
         DeleteRecord(h, 8);
         EXPECT_FALSE(StoreStatus.ok);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHandle h = NumberedStore(100);
    if (c.puts) {
      // The unlock writes out the appended records and clears the mark. The first put then sets
      // the mark on disk again, before the fault is injected, so that write does not count towards
      // `after`.
      StoreUnlock(h);
      StoreLock(h);
      for (int32_t i = 1; i <= 100; i += 2) PutRecord(h, i, Numbered(i + 1000).data());
    }
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    const std::string before = Bytes(Path("S.DAT"));
    if (c.puts) {
      ASSERT_EQ(before.substr(297, 297), Numbered(1));  // held so far
    } else {
      // 100 records take 29,700 bytes, less than one write buffer of 65,520, so at least part of
      // them has not reached the file.
      ASSERT_LT(before.size(), 297u * 101);
    }
    platform::dos::Fault f;
    f.op = platform::dos::FaultOp::kWrite;
    f.kind = platform::dos::FaultKind::kDiskFull;
    f.after = c.after;
    platform::dos::InjectFault(f);  // one write only: the held records
    c.out(h);
    // In the close case `out` does nothing, so this call is the one that writes the held records
    // and meets the fault.
    StoreClose(h);
    EXPECT_EQ(StoreStatus.error, kErrClose);
    platform::dos::ClearFaults();
    // CoreClose writes the mark as 0 only while its earlier steps have succeeded. After a lost
    // record the byte stays 1, and CoreOpen refuses the store because of it.
    EXPECT_EQ(Bytes(Path("S.DAT"))[20], 1);
    StoreOpen(h, Path("S"));
    EXPECT_EQ(StoreStatus.error, kErrOpenRefused);
    // The next case creates the same store name again and must start without these files.
    std::filesystem::remove(Path("S.DAT"));
    std::filesystem::remove(Path("S.IX"));
  }
}

// Records put in a single-user store wait in the record cache and go back with their
// neighbours: runs of them in one write call, the unchanged ones between rewritten as they
// are, a free slot never written over.
TEST_F(HeldRecordsTest, PutRecordsGoBackToTheFileInRuns) {
  StoreHandle h = NumberedStore(2000);
  // Slot 500 lies between 499 and 502, which are both put below. ReleaseSlot drops it from the
  // record cache, so WriteBackRecords ends a run at 499 and starts another at 502; bridging the
  // gap would write over the free chain's link.
  DeleteRecord(h, 500);
  StoreUnlock(h);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  // Taken after the unlock, so it holds the link as well as the old bytes behind it.
  const std::string freed = Bytes(Path("S.DAT")).substr(297 * 500, 297);
  StoreLock(h);
  platform::dos::ResetCounters();
  for (int32_t i = 1; i <= 2000; i += 3) {
    if (i != 500) PutRecord(h, i, Numbered(i + 5000).data());
  }
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  // This needs a cache in which no two of the puts share an entry, since a held record is written
  // back when another takes its place. The adds make room for that: at record 1,024 the cache asks
  // for 2 * (1,024 + 64) = 2,176 entries.
  EXPECT_EQ(platform::dos::CallCounters().writes, 1);  // the ModifiedMark only
  std::string out(297, '\0');
  GetRecord(h, 1000, out.data());
  // 1000 is one of the numbers put, as 1, 4, 7 and so on, and holds 1000 + 5000. The file still
  // has the old bytes, so the read must be answered from the cache.
  EXPECT_EQ(out, Numbered(6000));
  StoreUnlock(h);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  // 667 records put: about ten runs of 220 slots at most, two around the free slot.
  EXPECT_LE(platform::dos::CallCounters().writes, 20);
  // A held record deleted keeps its newest bytes behind the free chain's link.
  StoreLock(h);
  PutRecord(h, 1999, Numbered(9999).data());
  // The order inside matters: the held bytes go to the slot first and the link goes over them. The
  // other way round, the write-back would destroy the link.
  DeleteRecord(h, 1999);
  StoreUnlock(h);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  const std::string dat = Bytes(Path("S.DAT"));
  ASSERT_EQ(dat.size(), 297u * 2001);
  EXPECT_EQ(dat.substr(297 * 500, 297), freed);
  // The first four bytes are now the chain's link, which leaves 293 of the record's 297 to
  // compare.
  EXPECT_EQ(dat.substr(297 * 1999 + 4, 293), Numbered(9999).substr(4));
  int wrong = 0;
  for (int32_t i = 1; i < 1999; ++i) {
    if (i != 500) wrong += dat.substr(297 * size_t(i), 297) != Numbered(i % 3 == 1 ? i + 5000 : i);
  }
  EXPECT_EQ(wrong, 0);
  StoreClose(h);
  EXPECT_TRUE(CheckStore(Path("S")).Clean());
}

// Puts, reads, deletes and adds at random against a model, with a record cache so small
// that held records keep meeting in its entries, and a cache that grows with the store.
TEST_F(HeldRecordsTest, MatchAModelThroughEveryOperation) {
  // A cache entry is 12 + 297 = 309 bytes and the cache takes at most a quarter of the free heap.
  // With 200 KB that is at most 51,200 / 309 = 165 entries, so records 165 or fewer apart soon
  // share one and force write-backs.
  for (const size_t heap_bytes : {size_t(200) << 10, size_t(8) << 20}) {
    SCOPED_TRACE(heap_bytes);
    // The order counts: the engine is reset before its heap is replaced and started afterwards, so
    // that it holds no memory from the old heap.
    ResetEngineForTests();
    platform::heap::Reset(heap_bytes);
    StoreEngineStart();
    StoreHandle h = nullptr;
    Create(h, "M", 297, {});
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    // Index 0 stands for the header's slot, so an index is a record number and model.size() is the
    // number of slots in the file.
    std::vector<std::string> model(1);  // slot -> newest bytes
    std::vector<bool> live(1);
    std::vector<int32_t> freed;  // most recently freed last
    // The fixed seed, used with % and no library distribution, gives the same operations on each
    // run, so a failure reported at some op can be repeated.
    std::mt19937 rng(5);
    auto check_file = [&] {
      const std::string dat = Bytes(Path("M.DAT"));
      // An ASSERT inside the lambda leaves only the lambda; the test itself goes on after a failed
      // size check.
      ASSERT_EQ(dat.size(), 297 * model.size());
      int wrong = 0;
      for (size_t n = 1; n < model.size(); ++n) {
        const size_t from = live[n] ? 0 : 4;  // a free slot's link, its old bytes behind
        wrong += dat.compare(297 * n + from, 297 - from, model[n], from) != 0;
      }
      EXPECT_EQ(wrong, 0);
    };
    StoreLock(h);
    for (int op = 1; op <= 6000; ++op) {
      // Out of 100: 20 adds, 50 puts, 25 reads and 5 deletes. An operation other than an add that
      // picks a free slot does nothing.
      const uint32_t what = rng() % 100;
      // A number from 1 to the last slot, or 0 while there is none, which turns the operation into
      // an add.
      const int32_t some = model.size() > 1 ? int32_t(1 + rng() % (model.size() - 1)) : 0;
      std::string bytes = Numbered(op);
      if (what < 20 || some == 0) {
        int32_t n = 0;
        AddRecord(h, n, bytes.data());
        ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
        if (!freed.empty()) {
          // The store must reuse the slot freed last, and take a new one at the end of the file
          // only when none is free.
          ASSERT_EQ(n, freed.back());
          freed.pop_back();
        } else {
          ASSERT_EQ(size_t(n), model.size());
          model.emplace_back();
          live.push_back(false);
        }
        model[size_t(n)] = bytes;
        live[size_t(n)] = true;
      } else if (what < 70 && live[size_t(some)]) {
        PutRecord(h, some, bytes.data());
        model[size_t(some)] = bytes;
      } else if (what < 95 && live[size_t(some)]) {
        std::string out(297, '\0');
        GetRecord(h, some, out.data());
        ASSERT_EQ(out, model[size_t(some)]) << "op " << op;
      } else if (live[size_t(some)]) {
        DeleteRecord(h, some);
        live[size_t(some)] = false;
        freed.push_back(some);
      }
      ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error << " at op " << op;
      if (op % 1500 == 0) {
        // Held records are not in the file until the unlock, so the file can be compared with the
        // model only after it.
        StoreUnlock(h);
        ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
        check_file();
        StoreLock(h);
      }
    }
    StoreClose(h);
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    check_file();
    EXPECT_TRUE(CheckStore(Path("M")).Clean());
    std::filesystem::remove(Path("M.DAT"));
    std::filesystem::remove(Path("M.IX"));
    std::filesystem::remove(Path("M.DIA"));
  }
}

TEST_F(StoreTest, RecordNumberZeroAndUnlockedChangesAreRefused) {
  StoreHandle h = nullptr;
  Create(h, "S", 30, {});
  int32_t n = 0;
  AddRecord(h, n, Record(30, 'a').data());
  // The refusal comes from AddRecord itself: CoreAddRecord does not look at the lock.
  EXPECT_EQ(StoreStatus.error, kErrAddRecordUnlocked);
  PutRecord(h, 1, Record(30, 'a').data());
  EXPECT_EQ(StoreStatus.error, kErrPutRecordUnlocked);
  DeleteRecord(h, 1);
  EXPECT_EQ(StoreStatus.error, kErrDeleteRecordUnlocked);
  StoreLock(h);
  AddRecord(h, n, Record(30, 'a').data());
  const std::string before = Bytes(Path("S.DAT"));
  PutRecord(h, 0, Record(30, 'b').data());
  EXPECT_EQ(StoreStatus.error, kErrPutRecordZero);
  DeleteRecord(h, 0);
  EXPECT_EQ(StoreStatus.error, kErrDeleteRecordZero);
  // A slot the file does not have cannot join the free chain.
  DeleteRecord(h, 7);
  EXPECT_EQ(StoreStatus.error, kErrDeleteRecordZero);
  // The refused calls must change nothing, not even write out the record just added if it is still
  // held back.
  EXPECT_EQ(Bytes(Path("S.DAT")), before);
  StoreClose(h);
  EXPECT_TRUE(CheckStore(Path("S")).Clean());
}

TEST_F(StoreTest, ModifiedMarkFollowsLocksAndClose) {
  StoreHandle h = nullptr;
  Create(h, "S", 30, {});
  StoreLock(h);
  EXPECT_EQ(Bytes(Path("S.DAT"))[20], 0);
  int32_t n = 0;
  AddRecord(h, n, Record(30, 'a').data());
  // The mark goes to the file at the first change, ahead of the records that may still be held, so
  // a program that dies in between leaves a store that will not open.
  EXPECT_EQ(Bytes(Path("S.DAT"))[20], 1);
  StoreUnlock(h);
  EXPECT_EQ(Bytes(Path("S.DAT"))[20], 0);
  EXPECT_EQ(I32At(Bytes(Path("S.DAT")), 8), 1);
  // The next change under a new lock sets the mark again.
  StoreLock(h);
  AddRecord(h, n, Record(30, 'b').data());
  EXPECT_EQ(Bytes(Path("S.DAT"))[20], 1);
  StoreClose(h);
  const std::string dat = Bytes(Path("S.DAT"));
  EXPECT_EQ(dat[20], 0);
  EXPECT_EQ(I32At(dat, 8), 2);
}

TEST_F(StoreTest, OpenRefusals) {
  StoreHandle h = nullptr;
  Create(h, "S", 30, {{5, 0}});
  StoreOpen(h, Path("S"));
  EXPECT_EQ(StoreStatus.error, kErrAlreadyOpen);
  StoreClose(h);

  // Each damage is undone before the next one, so that each open meets a single cause.
  Poke(Path("S.DAT"), 20, std::string(1, '\1'));
  StoreOpen(h, Path("S"));
  EXPECT_EQ(StoreStatus.error, kErrOpenRefused);
  EXPECT_EQ(h, nullptr);
  Poke(Path("S.DAT"), 20, std::string(1, '\0'));

  // 0x0b is 11 keys, one of the counts that create refuses as well. CoreOpen reads only the low
  // byte of this field.
  Poke(Path("S.DAT"), 16, std::string(1, '\x0b'));
  StoreOpen(h, Path("S"));
  EXPECT_EQ(StoreStatus.error, kErrTooManyKeys);
  Poke(Path("S.DAT"), 16, std::string(1, '\1'));

  // The smallest page, for a key of length 1, is 62 + 564 = 626, so 600 is refused before a key
  // length is worked out from it.
  Poke(Path("S.IX"), 12, Le32(600));
  StoreOpen(h, Path("S"));
  EXPECT_EQ(StoreStatus.error, kErrPageSize);
  Poke(Path("S.IX"), 12, Le32(62 * 5 + 564));

  std::filesystem::remove(Path("S.IX"));
  StoreOpen(h, Path("S"));
  // A missing index is reported as a refused open, while a missing data file keeps the error of
  // FileOpen, as the next case shows.
  EXPECT_EQ(StoreStatus.error, kErrOpenRefused);

  StoreOpen(h, Path("NONE"));
  EXPECT_EQ(StoreStatus.error, kErrNotFound);
  EXPECT_EQ(ErrorClass(), 1);
}

TEST_F(StoreTest, CloseOfNilHandle) {
  StoreHandle h = nullptr;
  StoreClose(h);
  EXPECT_EQ(StoreStatus.error, kErrNotOpen);
  Create(h, "S", 30, {});
  StoreHandle copy = h;
  StoreClose(h);
  EXPECT_TRUE(StoreStatus.ok);
  EXPECT_EQ(h, nullptr);
  // CoreClose has freed the block, so `copy` points at released memory. The check for an open
  // store must therefore not read the block it is given.
  StoreClose(copy);
  EXPECT_EQ(StoreStatus.error, kErrNotOpen);
}

TEST_F(StoreTest, SharedAccessFileIsRecreated) {
  StoreHandle h = nullptr;
  Create(h, "S", 30, {{4, 0}});
  StoreClose(h);
  std::filesystem::remove(Path("S.DIA"));
  StoreOpen(h, Path("S"));
  ASSERT_TRUE(StoreStatus.ok);
  const std::string dia = Bytes(Path("S.DIA"));
  ASSERT_EQ(dia.size(), 4u);  // gate, end mark, node 0's slot of one byte
  // 2000 is 0x07D0, low byte first. The casts matter: where char is signed, 0xD0 would extend to a
  // negative number and spoil the result.
  EXPECT_EQ(uint8_t(dia[1]) | uint8_t(dia[2]) << 8, 2000);
  StoreClose(h);
}

TEST(StoreNames, SplitAndExtensions) {
  struct Case {
    const char* name;
    const char* dat;
    const char* ix;
  } cases[] = {
      {"C:\\WC\\ALLUSERS.OLD", "C:\\WC\\ALLUSERS.DAT", "C:\\WC\\ALLUSERS.IX"},
      {"C:\\W.C\\ALLUSERS", "C:\\W.C\\ALLUSERS.DAT", "C:\\W.C\\ALLUSERS.IX"},
      {"DATA\\A ; IDX\\A", "DATA\\A.DAT", "IDX\\A.IX"},
      {"A;B;C", "A.DAT", "B.IX"},
  };
  for (const auto& c : cases) {
    const StoreNames n = SplitStoreName(c.name);
    EXPECT_EQ(ForceExtension(n.data, "DAT"), c.dat);
    EXPECT_EQ(ForceExtension(n.index, "IX"), c.ix);
  }
  EXPECT_EQ(ForceExtension(SplitStoreName("DATA\\A ; IDX\\A").data, "DIA"), "DATA\\A.DIA");
  EXPECT_EQ(SplitStoreName(std::string(200, 'X')).data.size(), 128u);
}

TEST(StoreErrors, Classes) {
  struct Case {
    uint16_t error;
    int cls;
  } cases[] = {{0, 0},       {10110, 2}, {10330, 2}, {10200, 1}, {10250, 1}, {9903, 1},
               {10001, 3},   {10010, 4}, {10190, 4}, {10140, 4}, {9901, 4},  {10376, 4},
               {10363, 2},   {10355, 2}, {10500, 99}, {9902, 4}, {10311, 99}, {1, 99}};
  for (const auto& c : cases) {
    StoreStatus = Status{false, c.error};
    EXPECT_EQ(ErrorClass(), c.cls) << c.error;
  }
  // StoreStatus is shared by the whole program, so the last error set here would otherwise remain
  // for later tests.
  ClearStatus();
}

TEST_F(StoreTest, LongPathIsRefusedNotCut) {
  StoreHandle h = nullptr;
  const std::string name = dir_ + "/" + std::string(70, 'L');
  KeyDescriptor d[kMaxKeys] = {};
  StoreCreate(h, name, 30, 0, d);
  EXPECT_EQ(StoreStatus.error, kErrCreatePath);
  // A shortened path would have left a file under another name, so the directory must stay empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(StoreTest, DriveNotReadyIs10110) {
  StoreHandle h = nullptr;
  KeyDescriptor d[kMaxKeys] = {};
  unsetenv("QUILLON_DRIVE_Q");
  // CoreCreate clears the status after trying to delete an old DIA file, so the error seen here
  // comes from creating the data file and is saved while the block is freed.
  StoreCreate(h, "Q:\\WC\\STORE", 30, 0, d);
  EXPECT_EQ(StoreStatus.error, kErrDriveNotReady);
  EXPECT_EQ(ErrorClass(), 2);
  // The flags are cleared: the next call starts clean.
  Create(h, "S", 30, {});
  EXPECT_TRUE(StoreStatus.ok);
  StoreClose(h);
}

TEST_F(StoreTest, HeapShortagesGiveErrorNumbers) {
  // 100 bytes is less than the 220 that NewBlock asks for, so create stops before it touches a
  // file.
  platform::heap::Reset(100);
  StoreHandle h = nullptr;
  KeyDescriptor d[kMaxKeys] = {};
  StoreCreate(h, Path("S"), 30, 0, d);
  EXPECT_EQ(StoreStatus.error, kErrCreateHeap);
  EXPECT_FALSE(std::filesystem::exists(Path("S.DAT")));
  // Room for seven frames and 1,000 bytes over; fewer than eight is an error, and the page list
  // must be left empty.
  platform::heap::Reset(7 * kFrameBytes + 1000);
  EXPECT_LT(AllocPageBuffer(0), 8);
  EXPECT_EQ(StoreStatus.error, kErrFewFrames);
  EXPECT_EQ(TheEngine().cache.head, nullptr);
}

TEST_F(StoreTest, StoreCloseAllRunsInTheExitChain) {
  StoreHandle h = nullptr;
  Create(h, "S", 30, {});
  // The block runs in a child process, so the parent sees its work only through the exit code and
  // the file.
  EXPECT_EXIT(
      {
        StoreLock(h);
        int32_t n = 0;
        AddRecord(h, n, std::string(30, 'x').data());
        platform::rt::Halt(StoreStatus.ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The child closed the store at exit: the mark is clear and the record counted.
  const std::string dat = Bytes(Path("S.DAT"));
  EXPECT_EQ(dat[20], 0);
  EXPECT_EQ(I32At(dat, 8), 1);
}

}  // namespace
}  // namespace quillon::store::testing
