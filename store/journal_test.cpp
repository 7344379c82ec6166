// Tests of journaled mode: a failed write or flush anywhere in a journaled operation is
// rolled back to byte-identical files; journals left behind are replayed at open.
#include <gtest/gtest.h>

#include "store/store_fixture.h"

namespace quillon::store::testing {
namespace {

namespace dos = platform::dos;

class JournalTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_GE(Cache(16), 8);
    StoreHandle h = nullptr;
    Create(h, "J", 24, {{4, 0}, {4, 1}});
    ASSERT_TRUE(StoreStatus.ok);
    StoreClose(h);
  }
  void OpenJournaled() {
    StoreOpenJournaled(h_, Path("J"));
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    StoreLock(h_);
    ASSERT_TRUE(StoreStatus.ok);
  }
  void TearDown() override {
    if (h_ != nullptr) StoreClose(h_);
    StoreTest::TearDown();
  }
  // The files' significant bytes: a page slot's bytes after its last item carry no meaning
  // (a rolled-back insert may leave its item there).
  std::string Files(size_t blank_from = 0, size_t blank_to = 0) {
    std::string dat = Bytes(Path("J.DAT"));
    for (size_t i = blank_from; i < blank_to && i < dat.size(); ++i) dat[i] = 0;
    std::string ix = Bytes(Path("J.IX"));
    constexpr size_t kPage = 62 * 4 + 564, kRow = 2 * kPage, kItem = 4 + 9;
    for (size_t row = kRow; row + kRow <= ix.size(); row += kRow) {
      for (size_t at = row; at < row + kRow; at += kPage) {
        const size_t m = uint8_t(ix[at]) | uint8_t(ix[at + 1]) << 8;
        for (size_t i = at + std::min(kPage, 6 + m * kItem); i < at + kPage; ++i) ix[i] = 0;
      }
    }
    return dat + "|" + ix;
  }
  StoreHandle h_ = nullptr;
};

TEST_F(JournalTest, JournaledOperationsWorkAndLeaveAnEmptyJournal) {
  OpenJournaled();
  for (uint32_t i = 1; i <= 150; ++i) {
    int32_t n = 0;
    AddRecord(h_, n, std::string(24, 'a').data());
    ASSERT_TRUE(StoreStatus.ok);
    AddKey(h_, 1, n, Key4(i));
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    AddKey(h_, 2, n, Key4(i % 7));
    ASSERT_TRUE(StoreStatus.ok);
    EXPECT_EQ(Bytes(Path("J.DIA")).size(), 1u);
  }
  for (uint32_t i = 1; i <= 100; ++i) {
    DeleteKey(h_, 1, int32_t(i), Key4(i));
    ASSERT_TRUE(StoreStatus.ok);
  }
  int32_t spare = 0;
  AddRecord(h_, spare, std::string(24, 's').data());
  DeleteRecord(h_, spare);
  ASSERT_TRUE(StoreStatus.ok);
  // Everything is on disk after each operation; the mark is never written.
  EXPECT_EQ(Bytes(Path("J.DAT"))[20], 0);
  StoreUnlock(h_);
  StoreClose(h_);
  const CheckReport r = CheckStore(Path("J"));
  for (const auto& p : r.problems) ADD_FAILURE() << p;
}

// A journaled delete cut off after any of its writes (every later write fails, as if the
// program had died there) ends, after the replay at the next open, either undone with the
// record whole or done with the slot on the free chain; never live and changed.
TEST_F(JournalTest, ADeleteCutOffAnywhereIsUndoneWholeOrDone) {
  for (int64_t writes = 0;; ++writes) {
    SCOPED_TRACE("cut off after write " + std::to_string(writes));
    OpenJournaled();
    int32_t a = 0, b = 0;
    AddRecord(h_, a, std::string(24, 'a').data());
    AddRecord(h_, b, std::string(24, 'b').data());
    ASSERT_TRUE(StoreStatus.ok);
    dos::Fault f;
    f.op = dos::FaultOp::kWrite;
    f.after = writes;
    f.sticky = true;
    dos::ResetCounters();
    dos::InjectFault(f);
    DeleteRecord(h_, a);
    const bool completed = StoreStatus.ok;
    dos::ClearFaults();
    // The program dies: nothing more reaches the files.
    Restart();
    ASSERT_GE(Cache(16), 8);
    h_ = nullptr;
    StoreOpenJournaled(h_, Path("J"));
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    StoreClose(h_);
    const CheckReport r = CheckStore(Path("J"));
    for (const auto& p : r.problems) ADD_FAILURE() << p;
    std::vector<std::pair<int32_t, std::string>> live;
    std::string error;
    ASSERT_TRUE(ReadLiveRecords(Path("J"), live, error)) << error;
    bool a_live = false;
    for (const auto& [n, bytes] : live) {
      EXPECT_EQ(bytes, std::string(24, n == a ? 'a' : 'b')) << "record " << n;
      a_live = a_live || n == a;
    }
    EXPECT_EQ(live.size(), a_live ? 2u : 1u);
    if (completed) {
      EXPECT_FALSE(a_live);
    }
    // Start the next round from an empty store.
    for (const char* ext : {".DAT", ".IX", ".DIA"}) std::filesystem::remove(Path("J") + ext);
    StoreHandle h = nullptr;
    Create(h, "J", 24, {{4, 0}, {4, 1}});
    ASSERT_TRUE(StoreStatus.ok);
    StoreClose(h);
    h_ = nullptr;
    if (completed) break;
    ASSERT_LT(writes, 20);
  }
}

// Every write, and every flush, of a journaled operation fails once in turn.
TEST_F(JournalTest, FaultsAnywhereRollBackToIdenticalFiles) {
  OpenJournaled();
  for (uint32_t i = 1; i <= 62; ++i) {  // the next key 1 entry splits the root
    int32_t n = 0;
    AddRecord(h_, n, std::string(24, 'b').data());
    AddKey(h_, 1, n, Key4(i * 2));
  }
  int32_t spare = 0, victim = 0;
  AddRecord(h_, spare, std::string(24, 's').data());
  AddRecord(h_, victim, std::string(24, 'v').data());
  int32_t second_victim = 0;  // the round with failing flushes deletes this one
  AddRecord(h_, second_victim, std::string(24, 'w').data());
  ASSERT_EQ(second_victim, victim + 1);
  DeleteRecord(h_, spare);  // the next record reuses this slot
  ASSERT_TRUE(StoreStatus.ok);
  // A free slot's bytes behind its link carry no meaning, and the journal keeps no image of
  // them: a rolled-back add into a reused slot may leave its new bytes there.
  const size_t reused_from = size_t(spare) * 24 + 4, reused_to = size_t(spare) * 24 + 24;
  struct Op {
    const char* name;
    uint16_t rolled_back;
    std::function<void(StoreHandle, int)> run;
  } ops[] = {
      // The second round adds another entry: one already present changes nothing, and
      // nothing is flushed for it.
      {"AddKey splitting the root", kErrAddKeyRolledBack,
       [](StoreHandle h, int round) { AddKey(h, 1, 7 + round, Key4(3 + 2 * uint32_t(round))); }},
      {"DeleteKey merging", kErrDeleteKeyRolledBack,
       [](StoreHandle h, int) { DeleteKey(h, 1, 1, Key4(2)); }},
      {"AddRecord reusing a slot", kErrAddRecordRolledBack,
       [](StoreHandle h, int) { int32_t n = 0; AddRecord(h, n, std::string(24, 'c').data()); }},
      {"DeleteRecord", kErrDeleteRecordRolledBack,
       [victim](StoreHandle h, int round) { DeleteRecord(h, victim + round); }},
  };
  for (const auto& op : ops) {
    int round = -1;
    for (dos::FaultOp kind : {dos::FaultOp::kWrite, dos::FaultOp::kCommit}) {
      ++round;
      int rolled = 0;
      for (int64_t after = 0;; ++after) {
        SCOPED_TRACE(std::string(op.name) + " fault after " + std::to_string(after));
        // From a lock over the end mark and the slots an unlock posted, as a program
        // meets the store: the operation's first write cuts them off.
        StoreUnlock(h_);
        StoreLock(h_);
        ASSERT_TRUE(StoreStatus.ok);
        const bool reusing = std::string(op.name).find("reusing") != std::string::npos;
        const size_t from = reusing ? reused_from : 0, to = reusing ? reused_to : 0;
        const std::string before = Files(from, to);
        dos::Fault f;
        f.op = kind;
        f.after = after;
        f.kind = (after % 2 == 1 && kind == dos::FaultOp::kWrite) ? dos::FaultKind::kDiskFull
                                                                 : dos::FaultKind::kError;
        dos::ResetCounters();
        dos::InjectFault(f);
        op.run(h_, round);
        const Status st = StoreStatus;
        dos::ClearFaults();
        if (st.ok) {
          // The fault lay beyond the operation: undo it for the next kind of fault.
          break;
        }
        if (st.error == op.rolled_back) {
          ++rolled;
          EXPECT_TRUE(Files(from, to) == before) << "files changed";
          EXPECT_TRUE(EmptyJournal(Bytes(Path("J.DIA"))));
        } else {
          // Only the flush behind the journal's truncation fails after the work is done; a
          // truncation that fails rolls the operation back like any other write.
          EXPECT_EQ(kind, dos::FaultOp::kCommit);
          EXPECT_TRUE(EmptyJournal(Bytes(Path("J.DIA"))));
          break;
        }
        ASSERT_LT(after, 200);
      }
      EXPECT_GT(rolled, 0) << op.name;
      // Put the store back as it was for the next round: the operation succeeded.
      StoreClose(h_);
      Restart();
      ASSERT_GE(Cache(16), 8);
      StoreOpenJournaled(h_, Path("J"));
      ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
      StoreLock(h_);
      const CheckReport r = CheckStore(Path("J"));
      for (const auto& p : r.problems) ADD_FAILURE() << op.name << ": " << p;
    }
  }
}

TEST_F(JournalTest, EdgeCasesOfALeftJournal) {
  StoreHandle h = nullptr;
  // A 1-byte shared-access file holds an empty journal.
  {
    std::ofstream(Path("J.DIA"), std::ios::binary | std::ios::trunc) << std::string(1, '\0');
  }
  StoreOpen(h, Path("J"));
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreClose(h);
  for (uint16_t bad : {63, 1001}) {
    std::string dia(1, '\0');
    dia += char(bad & 0xFF);
    dia += char(bad >> 8);
    std::ofstream(Path("J.DIA"), std::ios::binary | std::ios::trunc) << dia;
    StoreOpen(h, Path("J"));
    EXPECT_EQ(StoreStatus.error, kErrJournal) << bad;
    EXPECT_EQ(h, nullptr);
  }
  // A header record followed by half a page record: the header is replayed, the rest is
  // a cut-off end.
  std::string dia(1, '\0');
  std::string rec(34, '\0');
  rec[0] = char(1000 & 0xFF);
  rec[1] = char(1000 >> 8);
  // Area 0 as it was: free head -1, no free slots, highest 0, length 24, 2 keys.
  const std::string img = Le32(-1) + Le32(0) + Le32(0) + Le32(24) + Le32(2);
  rec.replace(4, img.size(), img);
  rec.replace(30, 4, Le32(-2));
  dia += rec;
  dia += std::string("\x05\x00\x01", 3);
  std::ofstream(Path("J.DIA"), std::ios::binary | std::ios::trunc) << dia;
  Poke(Path("J.DAT"), 8, Le32(3));  // the interrupted operation had raised the highest
  StoreOpen(h, Path("J"));
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  EXPECT_EQ(h->areas[0].highest, 0);
  StoreClose(h);
  EXPECT_EQ(I32At(Bytes(Path("J.DAT")), 8), 0);
  const std::string after = Bytes(Path("J.DIA"));
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(uint8_t(after[1]) | uint8_t(after[2]) << 8, 2000);
}

// What the checker tells of a journal left behind, read without replaying it.
TEST_F(JournalTest, TheCheckerShowsALeftJournal) {
  // A header record of key 1, a page record of key 1 (2 items) and half a header record.
  std::string dia(1, '\0');
  std::string head(34, '\0');
  head[0] = char(1000 & 0xFF);
  head[1] = char(1000 >> 8);
  head[2] = 1;
  const std::string img = Le32(-1) + Le32(0) + Le32(4) + Le32(62 * 4 + 564) + Le32(2);
  head.replace(4, img.size(), img);
  head.replace(26, 4, Le32(77));  // entries
  head.replace(30, 4, Le32(-2));
  std::string page = std::string("\x02\x00\x01\x00\x00\x00", 6) + std::string(2 * 13, 'x');
  page += Le32(3) + Le32(0);
  dia += head + page + head.substr(0, 20);
  std::ofstream(Path("J.DIA"), std::ios::binary | std::ios::trunc) << dia;
  JournalReport j;
  std::string error;
  ASSERT_TRUE(ReadJournal(Path("J"), j, error)) << error;
  EXPECT_TRUE(j.pending);
  ASSERT_EQ(j.records.size(), 2u);
  EXPECT_EQ(j.records[0].kind, JournalRecord::kHeader);
  EXPECT_EQ(j.records[0].area, 1);
  EXPECT_EQ(j.records[0].highest, 4);
  EXPECT_EQ(j.records[0].root, 2);
  EXPECT_EQ(j.records[0].entries, 77);
  EXPECT_EQ(j.records[1].kind, JournalRecord::kPage);
  EXPECT_EQ(j.records[1].page, 3);
  EXPECT_EQ(j.records[1].items, 2);
  EXPECT_EQ(j.records[1].offset, 35u);
  EXPECT_TRUE(j.cut_off);
  EXPECT_EQ(j.invalid_word, -1);

  struct Case {
    std::string dia;
    bool pending;
    int invalid;
  } cases[] = {
      {std::string(1, '\0'), false, -1},
      {std::string("\0\xd0\x07\0\0", 5), false, -1},
      {std::string("\0\x3f\x00", 3), true, 63},
      {std::string("\0\xe9\x03", 3), true, 1001},
  };
  for (const Case& c : cases) {
    std::ofstream(Path("J.DIA"), std::ios::binary | std::ios::trunc) << c.dia;
    ASSERT_TRUE(ReadJournal(Path("J"), j, error)) << error;
    EXPECT_EQ(j.pending, c.pending) << c.dia.size();
    EXPECT_EQ(j.invalid_word, c.invalid);
    EXPECT_TRUE(j.records.empty());
  }
}

}  // namespace
}  // namespace quillon::store::testing
