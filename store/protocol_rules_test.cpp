// Byte-level rules of the shared-access file and the journal that other programs on the
// BBS rely on: the .DIA layout, the change-set bits posted to node slots, which ranges are
// locked when, the journal records and the order of writes and flushes around them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "store/store_fixture.h"

namespace quillon::store::testing {
namespace {

namespace dos = platform::dos;

std::string Le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
std::string L32(int32_t v) { return Le16(uint16_t(uint32_t(v))) + Le16(uint16_t(uint32_t(v) >> 16)); }

class ProtocolTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_GE(Cache(16), 8);
  }
  void TearDown() override {
    if (other_ != dos::kNoHandle) dos::Close(other_);
    if (h_ != nullptr) StoreClose(h_);
    StoreExit();
    StoreTest::TearDown();
  }
  void Network(int16_t node) {
    JoinNetwork(node);
    ASSERT_TRUE(StoreStatus.ok);
  }
  // A store of `keys` keys of 4 bytes, records of 24 bytes, left open in h_.
  void Make(const std::string& name, int keys) {
    std::vector<KeyDescriptor> d(size_t(keys), KeyDescriptor{4, 0});
    Create(h_, name, 24, d);
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  }
  // A second handle on the shared-access file, as another node's program holds one.
  void OpenOther(const std::string& name) {
    ASSERT_EQ(dos::Open(Path(name + ".DIA"), dos::kReadWrite | dos::kDenyNone, other_), dos::kOk);
  }
  bool OtherCanLock(uint32_t offset, uint32_t length) {
    if (dos::Lock(other_, offset, length) != dos::kOk) return false;
    EXPECT_EQ(dos::Unlock(other_, offset, length), dos::kOk);
    return true;
  }
  StoreHandle h_ = nullptr;
  dos::Handle other_ = dos::kNoHandle;
};

// --- The shared-access file as StoreOpen makes it ----------------------------------------

TEST_F(ProtocolTest, SharedAccessFileAfterCreate) {
  struct Case {
    int keys;
    int16_t node;  // 0: single user
    uint32_t slot;  // S
  } cases[] = {{6, 0, 1}, {7, 0, 2}, {1, 1, 1}, {10, 7, 2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys * 100 + c.node);
    if (c.node != 0) Network(c.node);
    const std::string name = "C" + std::to_string(n++);
    Make(name, c.keys);
    const uint32_t nodes = c.node == 0 ? 1 : 251;
    const std::string dia = Bytes(Path(name + ".DIA"));
    ASSERT_EQ(dia.size(), 3 + nodes * c.slot);
    EXPECT_EQ(dia.substr(0, 3), std::string("\0", 1) + Le16(2000));
    // Every other node is told that everything changed; slot 0 and the creator's own slot
    // are zero.
    for (uint32_t j = 0; j < nodes; ++j) {
      const std::string slot = dia.substr(3 + j * c.slot, c.slot);
      const bool zero = j == 0 || j == uint32_t(c.node);
      EXPECT_EQ(slot, std::string(c.slot, zero ? '\0' : '\xFF')) << "slot " << j;
    }
    StoreClose(h_);
    ASSERT_TRUE(StoreStatus.ok);
    StoreExit();
  }
}

// A journaled store holds its journal from offset 1 while it is write-locked: each
// operation's first record cuts off the end mark and the slots, its end truncates the
// journal, and the unlock puts the end mark and the slots back. A lock leaves them standing,
// except where none stand as far as this node knows (just opened): then it cuts the file to
// its lock byte. A lock that only puts a record in place leaves the file as it found it.
TEST_F(ProtocolTest, JournaledLockLeavesTheSlotsAndUnlockPostsEverything) {
  Make("T", 2);
  StoreClose(h_);
  StoreOpenJournaled(h_, Path("T"));
  ASSERT_TRUE(StoreStatus.ok);
  const std::string posted = std::string("\0", 1) + Le16(2000) + std::string(1, '\0');
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    StoreLock(h_);
    ASSERT_TRUE(StoreStatus.ok);
    EXPECT_EQ(Bytes(Path("T.DIA")), round == 0 ? std::string(1, '\0') : posted);
    int32_t r = 0;
    AddRecord(h_, r, std::string(24, 'a').data());
    ASSERT_TRUE(StoreStatus.ok);
    EXPECT_EQ(Bytes(Path("T.DIA")), std::string(1, '\0'));
    StoreUnlock(h_);
    ASSERT_TRUE(StoreStatus.ok);
    EXPECT_EQ(Bytes(Path("T.DIA")), posted);
  }
  dos::ResetCounters();
  StoreLock(h_);
  PutRecord(h_, 1, std::string(24, 'b').data());
  StoreUnlock(h_);
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_EQ(dos::CallCounters().writes, 1);  // the record alone
  EXPECT_EQ(Bytes(Path("T.DIA")), posted);
}

// --- Change sets posted at unlock ----------------------------------------------------------

// Bit i of a slot (byte i div 8, least significant bit first) for each area whose header
// changed, bit n + 1 for "changed"; other slots are ORed, the own slot cleared, slot 0
// written back as read.
TEST_F(ProtocolTest, PostedChangeSetBits) {
  struct Case {
    int keys;
    bool record;  // an AddRecord under the lock
    int key;      // an AddKey on this key under the lock (0: none)
    std::string posted;
  } cases[] = {
      {1, false, 1, "\x06"},          // key 1 and changed
      {1, true, 0, "\x05"},           // data header and changed
      {6, true, 6, "\xC1"},           // bits 0, 6 and 7
      {7, false, 7, std::string("\x80\x01", 2)},
      {7, true, 0, std::string("\x01\x01", 2)},
      {10, true, 10, std::string("\x01\x0C", 2)},
  };
  Network(1);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string name = "P" + std::to_string(n++);
    Make(name, c.keys);
    const uint32_t S = uint32_t(c.keys + 1) / 8 + 1;
    ASSERT_EQ(S, c.posted.size());
    const std::string dia_path = Path(name + ".DIA");
    // Slot 0 holds bytes no one posts; the own slot a bit without "changed" (nothing to
    // apply); node 3 a bit of its own; the others nothing.
    Poke(dia_path, 3, std::string(S, '\x5A'));
    Poke(dia_path, 3 + S, std::string(S, '\0') .replace(0, 1, 1, '\x01'));
    for (uint32_t j = 2; j <= 250; ++j) Poke(dia_path, 3 + j * S, std::string(S, '\0'));
    Poke(dia_path, 3 + 3 * S, std::string(S, '\0').replace(0, 1, 1, '\x02'));
    StoreLock(h_);
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    if (c.record) {
      int32_t r = 0;
      AddRecord(h_, r, std::string(24, 'r').data());
      ASSERT_TRUE(StoreStatus.ok);
    }
    if (c.key != 0) {
      AddKey(h_, int16_t(c.key), 1, "KEY1");
      ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    }
    StoreUnlock(h_);
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    const std::string dia = Bytes(dia_path);
    ASSERT_EQ(dia.size(), 3 + 251 * S);
    EXPECT_EQ(dia.substr(1, 2), Le16(2000));
    EXPECT_EQ(dia.substr(3, S), std::string(S, '\x5A')) << "slot 0";
    EXPECT_EQ(dia.substr(3 + S, S), std::string(S, '\0')) << "own slot";
    EXPECT_EQ(dia.substr(3 + 2 * S, S), c.posted) << "slot 2";
    std::string third = c.posted;
    third[0] = char(third[0] | 0x02);
    EXPECT_EQ(dia.substr(3 + 3 * S, S), third) << "slot 3";
    EXPECT_EQ(dia.substr(3 + 250 * S, S), c.posted) << "slot 250";
    StoreClose(h_);
    ASSERT_TRUE(StoreStatus.ok);
  }
}

// The slots go out in pieces of at most 501 bytes of whole slots, the first one together
// with the end mark: with 2-byte slots for 251 nodes, 500 bytes and then 2.
TEST_F(ProtocolTest, PostGoesOutInPiecesOfWholeSlots) {
  Network(1);
  Make("Q", 7);
  const std::string dia_path = Path("Q.DIA");
  for (uint32_t j = 2; j <= 250; ++j) Poke(dia_path, 3 + j * 2, std::string(2, '\0'));
  StoreLock(h_);
  int32_t r = 0;
  AddRecord(h_, r, std::string(24, 'q').data());
  ASSERT_TRUE(StoreStatus.ok);
  // The unlock writes the data header, then the first piece, then the second: it fails.
  dos::ResetCounters();
  dos::Fault f;
  f.op = dos::FaultOp::kWrite;
  f.after = 2;
  dos::InjectFault(f);
  StoreUnlock(h_);
  EXPECT_EQ(StoreStatus.error, kErrDos);
  dos::ClearFaults();
  EXPECT_EQ(dos::CallCounters().writes, 3);
  std::string dia = Bytes(dia_path);
  ASSERT_EQ(dia.size(), 3u + 502u);
  EXPECT_EQ(dia.substr(1, 2), Le16(2000));
  EXPECT_EQ(dia.substr(3 + 2 * 2, 2), std::string("\x01\x01", 2));
  EXPECT_EQ(dia.substr(3 + 249 * 2, 2), std::string("\x01\x01", 2));  // last of piece 1
  EXPECT_EQ(dia.substr(3 + 250 * 2, 2), std::string(2, '\0'));        // piece 2 not out
  // The lock is still held: the unlock can be repeated.
  OpenOther("Q");
  EXPECT_FALSE(OtherCanLock(0, 1));
  StoreUnlock(h_);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  dia = Bytes(dia_path);
  EXPECT_EQ(dia.substr(3 + 250 * 2, 2), std::string("\x01\x01", 2));
  EXPECT_TRUE(OtherCanLock(0, 1));

  // One-byte slots for 251 nodes fit one piece.
  StoreClose(h_);
  Make("Q1", 1);
  StoreLock(h_);
  AddRecord(h_, r, std::string(24, 'q').data());
  dos::ResetCounters();
  StoreUnlock(h_);
  ASSERT_TRUE(StoreStatus.ok);
  // Data header (the mark still set), slots, then the mark cleared once every node is told.
  EXPECT_EQ(dos::CallCounters().writes, 3);
  EXPECT_EQ(Bytes(Path("Q1.DAT"))[20], 0);
}

// --- Locks ----------------------------------------------------------------------------------

// A read without the write lock takes only the own slot (3 + node x S, S bytes) and gives
// it back; a range another program holds elsewhere does not stop it.
TEST_F(ProtocolTest, ReadWithoutTheWriteLockTakesOnlyTheOwnSlot) {
  Network(1);
  Make("R", 1);
  StoreLock(h_);
  int32_t r = 0;
  AddRecord(h_, r, std::string(24, 'r').data());
  AddKey(h_, 1, r, "ONE");
  StoreUnlock(h_);
  ASSERT_TRUE(StoreStatus.ok);
  // Node 1: the end mark (3 bytes at 0) and the own slot right behind it come in one read
  // (no other reader's slot lies between); the record comes from the record cache.
  dos::ResetCounters();
  std::string record(24, '\0');
  GetRecord(h_, 1, record.data());
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_EQ(dos::CallCounters().reads, 1);
  EXPECT_EQ(record, std::string(24, 'r'));
  OpenOther("R");
  struct Held {
    uint32_t offset, length;
    bool blocks;
  } held[] = {
      {0, 1, false},    // gate: an opener or a writer elsewhere
      {1, 2, false},    // the end mark
      {3, 1, false},    // slot 0
      {4, 1, true},     // node 1's own slot
      {5, 1, false},    // node 2, reading
      {253, 1, false},  // node 250
      {3, 251, true},   // every slot: a writer
  };
  for (const Held& c : held) {
    SCOPED_TRACE(c.offset);
    ASSERT_EQ(dos::Lock(other_, c.offset, c.length), dos::kOk);
    const std::vector<std::pair<std::function<void()>, uint16_t>> reads = {
        {[&] { GetRecord(h_, 1, record.data()); }, kErrGetRecordDos},
        {[&] { int32_t x = 0; FindKey(h_, 1, x, "ONE"); }, kErrFindKeyDos},
        {[&] {
           int32_t x = 0;
           std::string k;
           ClearKey(h_, 1);
           NextKey(h_, 1, x, k);
         },
         kErrNextKeyDos},
        {[&] { ClearKey(h_, 1); }, kErrClearKeyDos},
        {[&] { UsedRecords(h_); }, kErrUsedRecordsDos},
    };
    for (const auto& [read, error] : reads) {
      read();
      if (c.blocks) {
        EXPECT_EQ(StoreStatus.error, error);
        EXPECT_EQ(ErrorClass(), 2);
      } else {
        EXPECT_TRUE(StoreStatus.ok) << StoreStatus.error;
      }
    }
    ASSERT_EQ(dos::Unlock(other_, c.offset, c.length), dos::kOk);
    // Nothing stays locked after a read.
    EXPECT_TRUE(OtherCanLock(0, 3 + 251));
  }
}

// A read whose change set cannot be applied fails, gives its slot lock back and reloads
// everything at the next read.
TEST_F(ProtocolTest, AFailedApplyLeavesNoSlotLockBehind) {
  Network(1);
  Make("A", 1);
  StoreLock(h_);
  int32_t r = 0;
  AddRecord(h_, r, std::string(24, 'a').data());
  AddKey(h_, 1, r, "ONE");
  StoreUnlock(h_);
  ASSERT_TRUE(StoreStatus.ok);
  Poke(Path("A.DIA"), 4, "\x06");  // another node changed key 1
  // The end mark and the slot are read, the slot cleared, then key 1's header: it fails.
  dos::Fault f;
  f.op = dos::FaultOp::kRead;
  f.after = 2;
  dos::InjectFault(f);
  int32_t found = 0;
  FindKey(h_, 1, found, "ONE");
  dos::ClearFaults();
  EXPECT_EQ(StoreStatus.error, kErrFindKeyDos);
  OpenOther("A");
  EXPECT_TRUE(OtherCanLock(0, 3 + 251));
  FindKey(h_, 1, found, "ONE");
  EXPECT_TRUE(StoreStatus.ok) << StoreStatus.error;
  EXPECT_EQ(found, r);
  StoreLock(h_);
  EXPECT_TRUE(StoreStatus.ok) << StoreStatus.error;
}

// The write lock is the gate plus every slot; the end mark and what lies beyond the slots
// stay free. It is taken gate first and given back whole when the slots are busy.
TEST_F(ProtocolTest, WriteLockRanges) {
  Network(1);
  Make("W", 1);
  OpenOther("W");
  StoreLock(h_);
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_FALSE(OtherCanLock(0, 1));
  for (uint32_t j : {0u, 1u, 2u, 250u}) EXPECT_FALSE(OtherCanLock(3 + j, 1)) << j;
  EXPECT_TRUE(OtherCanLock(1, 2));
  EXPECT_TRUE(OtherCanLock(3 + 251, 1));
  StoreUnlock(h_);
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_TRUE(OtherCanLock(0, 3 + 251));

  // A reader on node 2 holds its slot: 20 tries fail, the gate is given back.
  ASSERT_EQ(dos::Lock(other_, 5, 1), dos::kOk);
  StoreLock(h_);
  EXPECT_EQ(StoreStatus.error, kErrLock);
  EXPECT_TRUE(OtherCanLock(0, 1));
  ASSERT_EQ(dos::Unlock(other_, 5, 1), dos::kOk);
  // Another writer or an opener holds the gate: no slot is taken.
  ASSERT_EQ(dos::Lock(other_, 0, 1), dos::kOk);
  StoreLock(h_);
  EXPECT_EQ(StoreStatus.error, kErrLock);
  EXPECT_TRUE(OtherCanLock(3, 251));
  // Opening needs the gate.
  StoreHandle second = nullptr;
  StoreOpen(second, Path("W"));
  EXPECT_EQ(StoreStatus.error, kErrSharedFile);
  EXPECT_EQ(second, nullptr);
  ASSERT_EQ(dos::Unlock(other_, 0, 1), dos::kOk);
  // With the end mark in place the open takes only the gate; a pending journal needs every
  // slot, and a reader's slot lock refuses the recovery.
  ASSERT_EQ(dos::Lock(other_, 5, 1), dos::kOk);
  StoreOpen(second, Path("W"));
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreClose(second);
  StoreClose(h_);
  std::filesystem::resize_file(Path("W.DIA"), 1);
  StoreOpen(second, Path("W"));
  EXPECT_EQ(StoreStatus.error, kErrSharedFile);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(OtherCanLock(0, 1));
  ASSERT_EQ(dos::Unlock(other_, 5, 1), dos::kOk);
  StoreOpen(h_, Path("W"));
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  EXPECT_EQ(Bytes(Path("W.DIA")).size(), 3u + 251u);
}

// Changes need the write lock (10375 to 10379, nothing written); under it a DOS error
// becomes the operation's own number (10368 to 10372).
TEST_F(ProtocolTest, ChangingOperationsAndTheirNumbers) {
  Network(1);
  Make("X", 1);
  StoreLock(h_);
  int32_t r = 0;
  AddRecord(h_, r, std::string(24, 'x').data());
  AddKey(h_, 1, r, "ONE");
  StoreUnlock(h_);
  ASSERT_TRUE(StoreStatus.ok);
  const std::string record(24, 'y');
  struct Case {
    const char* name;
    uint16_t unlocked, dos_error;
    std::function<void()> run;
  } cases[] = {
      {"PutRecord", kErrPutRecordUnlocked, kErrPutRecordDos,
       [&] { PutRecord(h_, 1, record.data()); }},
      {"AddRecord", kErrAddRecordUnlocked, kErrAddRecordDos,
       [&] { int32_t n = 0; AddRecord(h_, n, record.data()); }},
      {"DeleteRecord", kErrDeleteRecordUnlocked, kErrDeleteRecordDos,
       [&] { DeleteRecord(h_, 1); }},
      {"AddKey", kErrAddKeyUnlocked, kErrAddKeyDos, [&] { AddKey(h_, 1, 1, "TWO"); }},
      {"DeleteKey", kErrDeleteKeyUnlocked, kErrDeleteKeyDos,
       [&] { DeleteKey(h_, 1, 1, "ONE"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dat = Bytes(Path("X.DAT")), ix = Bytes(Path("X.IX"));
    dos::ResetCounters();
    c.run();
    EXPECT_EQ(StoreStatus.error, c.unlocked);
    EXPECT_EQ(ErrorClass(), 4);
    EXPECT_EQ(dos::CallCounters().writes, 0);
    EXPECT_EQ(Bytes(Path("X.DAT")), dat);
    EXPECT_EQ(Bytes(Path("X.IX")), ix);
    // Under the lock the first change writes the ModifiedMark: that write fails.
    StoreLock(h_);
    ASSERT_TRUE(StoreStatus.ok);
    dos::Fault f;
    f.op = dos::FaultOp::kWrite;
    dos::InjectFault(f);
    c.run();
    dos::ClearFaults();
    EXPECT_EQ(StoreStatus.error, c.dos_error);
    EXPECT_EQ(ErrorClass(), 2);
    StoreUnlock(h_);
    ASSERT_TRUE(StoreStatus.ok);
  }
}

// A close whose unlock could not publish the changes does not report success.
TEST_F(ProtocolTest, CloseAfterAFailedUnlockFails) {
  Network(1);
  Make("U", 1);
  StoreLock(h_);
  int32_t r = 0;
  AddRecord(h_, r, std::string(24, 'u').data());
  AddKey(h_, 1, r, "ONE");
  ASSERT_TRUE(StoreStatus.ok);
  dos::Fault f;
  f.op = dos::FaultOp::kWrite;
  f.sticky = true;
  dos::InjectFault(f);
  StoreClose(h_);
  dos::ClearFaults();
  EXPECT_EQ(StoreStatus.error, kErrClose);
  EXPECT_EQ(h_, nullptr);
}

// --- Journal records ---------------------------------------------------------------------------

// A header record: type 1000, area, the 26-byte image, the link.
std::string HeaderRecord(int area, const std::string& image, int32_t link) {
  std::string r = Le16(1000) + Le16(uint16_t(area)) + image;
  r.resize(30, '\0');
  return r + L32(link);
}
// Area 0's image: free head, free count, highest, record length, key count, then a 0 byte.
std::string DataImage(int32_t head, int32_t count, int32_t highest) {
  return L32(head) + L32(count) + L32(highest) +
         L32(24) + L32(2) + std::string(6, '\0');
}
// A key's image in the KeyHeader layout (keys of 4 bytes: pages of 812 bytes).
std::string KeyImage(int32_t highest, int32_t root, bool dup, int32_t entries,
                     int32_t free_head = -1, int32_t free_count = 0) {
  return L32(free_head) + L32(free_count) + L32(highest) +
         L32(812) + L32(root) + std::string(1, dup ? '\1' : '\0') +
         std::string(1, '\0') + L32(entries);
}
// An item of a 4-byte key as on disk.
std::string Item(int32_t record, const std::string& key) {
  std::string k = key;
  k.resize(4, '\0');
  return L32(record) + L32(0) + char(key.size()) + k;
}
// A page record: item count, key number, 3 bytes, the items, page number, leftmost child.
std::string PageRecord(int key, const std::vector<std::string>& items, int32_t page) {
  std::string r = Le16(uint16_t(items.size())) + char(key) + std::string(3, '\0');
  for (const std::string& i : items) r += i;
  return r + L32(page) + L32(0);
}

class JournalBytesTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    KeyDescriptor d[kMaxKeys] = {{4, 0}, {4, 1}};
    StoreCreate(h_, Path("J"), 24, 2, d);
    ASSERT_TRUE(StoreStatus.ok);
    StoreClose(h_);
    StoreOpenJournaled(h_, Path("J"));
    ASSERT_TRUE(StoreStatus.ok);
    StoreLock(h_);
    ASSERT_TRUE(StoreStatus.ok);
  }
  // Runs `op` with every write from the one that truncates the journal on failing (the
  // `writes`-th of the operation, the first being the cut-off of the end mark and the
  // slots): the work is on disk by then, and the rollback fails at its first write, so the
  // journal stands as it was before the truncation.
  std::string JournalBeforeTruncation(const std::function<void()>& op, int writes) {
    // As a program meets the store: locked over the end mark and the slots the last unlock
    // posted, which the operation's first journal write cuts off.
    StoreUnlock(h_);
    StoreLock(h_);
    dos::ResetCounters();
    dos::Fault f;
    f.op = dos::FaultOp::kWrite;
    f.after = writes - 1;
    f.sticky = true;
    dos::InjectFault(f);
    op();
    const Status st = StoreStatus;
    dos::ClearFaults();
    EXPECT_EQ(st.error, kErrJournal);
    const dos::Counters c = dos::CallCounters();
    EXPECT_EQ(c.writes, writes + 1);
    // Journal flushed before the data it protects, data or index flushed before the
    // truncation.
    EXPECT_EQ(c.commits, 2);
    return Bytes(Path("J.DIA"));
  }
  void AddRecords(int count) {
    for (int i = 0; i < count; ++i) {
      int32_t r = 0;
      AddRecord(h_, r, std::string(24, char('a' + i)).data());
      ASSERT_TRUE(StoreStatus.ok);
    }
  }
};

TEST_F(JournalBytesTest, AddRecordOnANewSlot) {
  const std::string dia = JournalBeforeTruncation(
      [&] { int32_t r = 0; AddRecord(h_, r, std::string(24, 'n').data()); }, 5);
  EXPECT_EQ(dia, std::string(1, '\0') + HeaderRecord(0, DataImage(-1, 0, 0), -2));
  // Record and header are on disk; the mark is never written in journaled mode.
  const std::string dat = Bytes(Path("J.DAT"));
  ASSERT_EQ(dat.size(), 48u);
  EXPECT_EQ(dat.substr(24), std::string(24, 'n'));
  EXPECT_EQ(I32At(dat, 8), 1);
  EXPECT_EQ(dat[20], '\0');
}

TEST_F(JournalBytesTest, AddRecordOnAFreedSlotJournalsTheLink) {
  AddRecords(3);
  DeleteRecord(h_, 2);
  ASSERT_TRUE(StoreStatus.ok);
  const std::string dia = JournalBeforeTruncation(
      [&] { int32_t r = 0; AddRecord(h_, r, std::string(24, 'n').data()); }, 5);
  // Before: free head 2, one free slot, highest 3; the link is the head after the taking.
  EXPECT_EQ(dia, std::string(1, '\0') + HeaderRecord(0, DataImage(2, 1, 3), -1));
  EXPECT_EQ(Bytes(Path("J.DAT")).substr(48, 24), std::string(24, 'n'));
}

// The journal holds the header after the delete with the old chain head as the link to
// restore, so a replay finishes the delete instead of bringing the record back with its
// first 4 bytes overwritten by the link.
TEST_F(JournalBytesTest, DeleteRecord) {
  AddRecords(3);
  const std::string dia =
      JournalBeforeTruncation([&] { DeleteRecord(h_, 2); }, 5);
  EXPECT_EQ(dia, std::string(1, '\0') + HeaderRecord(0, DataImage(2, 1, 3), -1));
  const std::string dat = Bytes(Path("J.DAT"));
  EXPECT_EQ(I32At(dat, 0), 2);
  EXPECT_EQ(I32At(dat, 48), -1);  // the slot's link
}

TEST_F(JournalBytesTest, AddKeyIntoALeaf) {
  AddKey(h_, 1, 1, "AAAA");
  ASSERT_TRUE(StoreStatus.ok);
  // The page before it changes, then the header (link -2): page and header records in one
  // write, journal flush, page, key header, index flush.
  const std::string dia =
      JournalBeforeTruncation([&] { AddKey(h_, 1, 2, "BBBB"); }, 5);
  EXPECT_EQ(dia, std::string(1, '\0') + PageRecord(1, {Item(1, "AAAA")}, 1) +
                     HeaderRecord(1, KeyImage(1, 1, false, 1), -2));
}

TEST_F(JournalBytesTest, FirstKeyJournalsOnlyTheHeader) {
  // The new root is a page the operation creates (not journaled); the row it needs is
  // written in one piece of zeros (1624 bytes) before the header record.
  const std::string dia =
      JournalBeforeTruncation([&] { AddKey(h_, 2, 5, "ZZ"); }, 6);
  EXPECT_EQ(dia, std::string(1, '\0') + HeaderRecord(2, KeyImage(0, 0, true, 0), -2));
}

TEST_F(JournalBytesTest, DeleteKeyJournalsTheHeaderFirst) {
  AddKey(h_, 1, 1, "AAAA");
  AddKey(h_, 1, 2, "BBBB");
  ASSERT_TRUE(StoreStatus.ok);
  const std::string dia =
      JournalBeforeTruncation([&] { DeleteKey(h_, 1, 2, "BBBB"); }, 5);
  EXPECT_EQ(dia, std::string(1, '\0') + HeaderRecord(1, KeyImage(1, 1, false, 2), -2) +
                     PageRecord(1, {Item(1, "AAAA"), Item(2, "BBBB")}, 1));
}

// A journal that cannot be cut off after the work would undo it at the next replay: the
// operation is rolled back at once and reported so, never reported failed and left standing.
TEST_F(JournalBytesTest, AJournalThatCannotBeTruncatedRollsTheOperationBack) {
  AddRecords(3);
  AddKey(h_, 1, 1, "AAAA");
  ASSERT_TRUE(StoreStatus.ok);
  struct Case {
    const char* name;
    int writes;  // the truncation is the last of them
    uint16_t rolled_back;
    std::function<void()> run;
  } cases[] = {
      {"AddRecord", 5, kErrAddRecordRolledBack,
       [&] { int32_t r = 0; AddRecord(h_, r, std::string(24, 'n').data()); }},
      {"DeleteRecord", 5, kErrDeleteRecordRolledBack, [&] { DeleteRecord(h_, 2); }},
      {"AddKey", 5, kErrAddKeyRolledBack, [&] { AddKey(h_, 1, 2, "BBBB"); }},
      {"DeleteKey", 5, kErrDeleteKeyRolledBack, [&] { DeleteKey(h_, 1, 1, "AAAA"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each from a lock over the slots an unlock posted (a rollback cut the file short).
    StoreUnlock(h_);
    StoreLock(h_);
    const std::string dat = Bytes(Path("J.DAT")), ix = Bytes(Path("J.IX"));
    dos::Fault f;
    f.op = dos::FaultOp::kWrite;
    f.after = c.writes - 1;
    dos::InjectFault(f);
    c.run();
    dos::ClearFaults();
    EXPECT_EQ(StoreStatus.error, c.rolled_back);
    EXPECT_EQ(Bytes(Path("J.DAT")), dat);
    // Key 1's header and page 1 up to its last item (the bytes behind it carry no meaning).
    const std::string now = Bytes(Path("J.IX"));
    const size_t used = 6 + size_t(uint8_t(ix[1624])) * 13;
    EXPECT_EQ(now.size(), ix.size());
    EXPECT_EQ(now.substr(0, 1624), ix.substr(0, 1624));
    EXPECT_EQ(now.substr(1624, used), ix.substr(1624, used));
    EXPECT_EQ(Bytes(Path("J.DIA")), std::string(1, '\0'));
  }
}

// Write-ahead: a journal flush that fails stops the operation before the record it
// protects is written (a reused slot keeps its old bytes behind the link, which the
// rollback would not restore).
TEST_F(JournalBytesTest, NothingIsWrittenBeforeTheJournalIsFlushed) {
  AddRecords(3);
  DeleteRecord(h_, 2);
  ASSERT_TRUE(StoreStatus.ok);
  const std::string dat = Bytes(Path("J.DAT"));
  dos::Fault f;
  f.op = dos::FaultOp::kCommit;
  dos::InjectFault(f);
  int32_t r = 0;
  AddRecord(h_, r, std::string(24, 'n').data());
  dos::ClearFaults();
  EXPECT_EQ(StoreStatus.error, kErrAddRecordRolledBack);
  EXPECT_EQ(Bytes(Path("J.DAT")), dat);
  EXPECT_EQ(Bytes(Path("J.DIA")), std::string(1, '\0'));

  // The same for a key: the first flush fails with the page and header records written
  // (in one write); the rollback then writes the page and the header back and truncates
  // the journal.
  AddKey(h_, 1, 1, "AAAA");
  ASSERT_TRUE(StoreStatus.ok);
  const std::string ix = Bytes(Path("J.IX"));
  dos::ResetCounters();
  dos::InjectFault(f);
  AddKey(h_, 1, 2, "BBBB");
  dos::ClearFaults();
  EXPECT_EQ(StoreStatus.error, kErrAddKeyRolledBack);
  EXPECT_EQ(dos::CallCounters().writes, 1 + 3);
  EXPECT_EQ(Bytes(Path("J.IX")), ix);
}

// A split that takes two pages from the free chain and fails after the first of them was
// written: the rollback leaves the whole chain as it was, links included.
TEST_F(JournalBytesTest, RollbackKeepsTheFreeChainOfTakenPages) {
  auto key = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  AddRecords(63);
  for (uint32_t i = 1; i <= 63; ++i) {
    AddKey(h_, 1, int32_t(i), key(i));
    ASSERT_TRUE(StoreStatus.ok);
  }
  // The merge gives back the right leaf (page 2) and then the root (page 3): 3 -> 2.
  DeleteKey(h_, 1, 63, key(63));
  ASSERT_TRUE(StoreStatus.ok);
  DeleteRecord(h_, 63);
  ASSERT_TRUE(StoreStatus.ok);
  ASSERT_EQ(h_->areas[1].free_head, 3);
  ASSERT_EQ(h_->areas[1].free_count, 2);
  const std::string ix = Bytes(Path("J.IX"));
  // Page record and header record (link 2), then the pages: the new root (page 2) first.
  dos::Fault f;
  f.op = dos::FaultOp::kWrite;
  f.after = 3;
  dos::InjectFault(f);
  AddKey(h_, 1, 63, key(63));
  dos::ClearFaults();
  EXPECT_EQ(StoreStatus.error, kErrAddKeyRolledBack);
  const std::string after = Bytes(Path("J.IX"));
  const uint32_t row = 2 * 812;
  for (int32_t page : {2, 3}) {
    EXPECT_EQ(after.substr(page * row, 4), ix.substr(page * row, 4)) << "link of page " << page;
  }
  int32_t r = 0;
  AddRecord(h_, r, std::string(24, 'z').data());
  AddKey(h_, 1, r, key(63));
  EXPECT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreUnlock(h_);
  StoreClose(h_);
  const CheckReport report = CheckStore(Path("J"));
  for (const auto& p : report.problems) ADD_FAILURE() << p;
}

// A split whose new page comes from the free chain journals the header right after taking
// it, with the chain's new head as the link.
TEST_F(JournalBytesTest, SplitOnAFreedPageJournalsTheLink) {
  auto key = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  for (uint32_t i = 1; i <= 63; ++i) {
    AddKey(h_, 1, int32_t(i), key(i));
    ASSERT_TRUE(StoreStatus.ok);
  }
  DeleteKey(h_, 1, 63, key(63));  // free chain 3 -> 2, one leaf of 62 items at page 1
  ASSERT_TRUE(StoreStatus.ok);
  std::vector<std::string> items;
  for (uint32_t i = 1; i <= 62; ++i) items.push_back(Item(int32_t(i), key(i)));
  // The split takes page 3 from the chain; the journal keeps only that one link, so its
  // second page is a new row (one write of zeros) and page 2 stays on the chain. Page
  // record, header record, the new row, the three pages, the key header, the truncation.
  const std::string dia = JournalBeforeTruncation([&] { AddKey(h_, 1, 63, key(63)); }, 9);
  EXPECT_EQ(dia, std::string(1, '\0') + PageRecord(1, items, 1) +
                     HeaderRecord(1, KeyImage(3, 1, false, 62, 3, 2), 2));
}

// --- Replay ----------------------------------------------------------------------------------

class ReplayTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    KeyDescriptor d[kMaxKeys] = {{4, 0}, {4, 1}};
    StoreCreate(h_, Path("J"), 24, 2, d);
    ASSERT_TRUE(StoreStatus.ok);
    StoreLock(h_);
    for (int i = 0; i < 3; ++i) {
      int32_t r = 0;
      AddRecord(h_, r, std::string(24, 'x').data());
      AddKey(h_, 1, r, std::string(1, char('A' + i)));
    }
    StoreUnlock(h_);
    StoreClose(h_);
    ASSERT_TRUE(StoreStatus.ok);
  }
  void LeaveJournal(const std::string& records) {
    std::ofstream(Path("J.DIA"), std::ios::binary | std::ios::trunc)
        << std::string(1, '\0') + records;
  }
};

// What the replay restored is flushed before the journal is truncated: a flush that fails
// leaves the journal for the next program.
TEST_F(ReplayTest, RestoredHeadersReachTheDiskBeforeTheJournalGoes) {
  const std::string journal = HeaderRecord(0, DataImage(-1, 0, 2), -2);
  LeaveJournal(journal);
  dos::Fault f;
  f.op = dos::FaultOp::kCommit;
  dos::InjectFault(f);
  StoreOpen(h_, Path("J"));
  dos::ClearFaults();
  EXPECT_EQ(StoreStatus.error, kErrJournal);
  EXPECT_EQ(h_, nullptr);
  EXPECT_EQ(Bytes(Path("J.DIA")), std::string(1, '\0') + journal);
  StoreOpen(h_, Path("J"));
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  EXPECT_EQ(UsedRecords(h_), 2);
}

// A header record that this engine cannot have written is refused before anything is
// written from it.
TEST_F(ReplayTest, ImplausibleHeaderRecordsAreRefused) {
  const std::string dat = Bytes(Path("J.DAT")), ix = Bytes(Path("J.IX"));
  const std::string cases[] = {
      HeaderRecord(0, Le32(-1) + Le32(0) + Le32(3) + Le32(25) + Le32(2), -2),  // length
      HeaderRecord(0, DataImage(-1, 1, 3), -2),          // a count without a chain
      HeaderRecord(0, DataImage(9, 1, 3), -2),           // a head beyond highest
      HeaderRecord(0, DataImage(2, 1, 3), 100000),       // a link beyond highest
      HeaderRecord(0, DataImage(-1, 0, 3), -1),          // a link without a taken slot
      HeaderRecord(1, KeyImage(1, 1, false, 0), -2),     // a root without entries
      HeaderRecord(1, KeyImage(5000, 1, false, 3), -2),  // pages beyond the file
      HeaderRecord(1, Le32(-1) + Le32(0) + Le32(1) + Le32(900) + Le32(1) +
                          std::string(2, '\0') + Le32(3), -2),  // another page size
  };
  for (const std::string& c : cases) {
    LeaveJournal(c);
    StoreOpen(h_, Path("J"));
    EXPECT_EQ(StoreStatus.error, kErrJournal);
    EXPECT_EQ(h_, nullptr);
    EXPECT_EQ(Bytes(Path("J.DAT")), dat);
    EXPECT_EQ(Bytes(Path("J.IX")), ix);
  }
}

// A journal that a program on another node left behind (it died under the write lock) is
// replayed by whoever meets it first, at open, at a read or at a lock, and every other node
// is told that everything changed; a journaled store's lock only notes that and tells them
// at its unlock.
TEST_F(ReplayTest, ALeftJournalIsReplayedAndEveryNodeToldAtOpenReadAndLock) {
  Network(1);
  const std::string journal = std::string(1, '\0') + HeaderRecord(0, DataImage(-1, 0, 2), -2);
  const std::string told = std::string("\0", 1) + Le16(2000) + std::string(2, '\0') +
                           std::string(249, '\xFF');
  enum Where { kOpen, kRead, kLock, kJournaledLock };
  const std::string three = Bytes(Path("J.DAT"));
  for (Where path : {kOpen, kRead, kLock, kJournaledLock}) {
    SCOPED_TRACE(int(path));
    // Three records again, and a journal that takes the third one back (and with it the
    // slot it added: the file ends behind record 2 again).
    std::ofstream(Path("J.DAT"), std::ios::binary | std::ios::trunc) << three;
    Poke(Path("J.DAT"), 8, Le32(3));
    if (path != kOpen) {
      if (path == kJournaledLock) {
        StoreOpenJournaled(h_, Path("J"));
      } else {
        StoreOpen(h_, Path("J"));
      }
      ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
      ASSERT_EQ(UsedRecords(h_), 3);
    }
    std::ofstream(Path("J.DIA"), std::ios::binary | std::ios::trunc) << journal;
    switch (path) {
      case kOpen: StoreOpen(h_, Path("J")); break;
      case kRead: GetRecord(h_, 1, std::string(24, '\0').data()); break;
      case kLock:
      case kJournaledLock: StoreLock(h_); break;
    }
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    EXPECT_EQ(I32At(Bytes(Path("J.DAT")), 8), 2);
    EXPECT_EQ(Bytes(Path("J.DAT")).size(), 3u * 24u);
    if (path == kJournaledLock) {
      EXPECT_EQ(Bytes(Path("J.DIA")), std::string(1, '\0'));
      StoreUnlock(h_);
      ASSERT_TRUE(StoreStatus.ok);
    }
    EXPECT_EQ(Bytes(Path("J.DIA")), told);
    if (path == kLock) StoreUnlock(h_);
    EXPECT_EQ(UsedRecords(h_), 2);
    StoreClose(h_);
    ASSERT_TRUE(StoreStatus.ok);
  }
}

// --- Node numbers --------------------------------------------------------------------------

TEST_F(ProtocolTest, MachineNameDigitsGiveTheNodeNumber) {
  struct Case {
    const char* machine;
    int16_t node;  // -1: cannot start
  } cases[] = {
      {"BBS007", 8}, {"BBS249", 250}, {"BBS250", -1}, {"N100013", -1}, {"W999999999999", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    setenv("QUILLON_MACHINE_NAME", c.machine, 1);
    SetNetworkType(6);
    StoreInit(true);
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
