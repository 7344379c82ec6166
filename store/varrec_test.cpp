// Tests of variable-length records: section layouts and counts, the chain order, rewriting,
// bounded reads, damaged chains and the clean-up after a failed write.
#include "store/store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/heap.h"
#include "platform/testing.h"
#include "store/check.h"
#include "store/engine.h"

namespace quillon::store {
namespace {

namespace dos = platform::dos;
namespace heap = platform::heap;
using platform::testing::ReadFile;
using platform::testing::TempDir;

constexpr uint32_t S = 297;  // ALLFILES' record length

std::string Pattern(size_t length, uint8_t seed = 0) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = char((i * 7 + 3 + seed) & 0xFF);
  return bytes;
}

uint16_t U16(const std::string& b, size_t at) {
  return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}
int32_t I32(const std::string& b, size_t at) {
  return int32_t(uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
                 uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24);
}
std::string LE16(uint16_t v) { return {char(v), char(v >> 8)}; }
std::string LE32(int32_t v) {
  const auto u = uint32_t(v);
  return {char(u), char(u >> 8), char(u >> 16), char(u >> 24)};
}

class VarRecTest : public ::testing::Test {
 public:
  void SetUp() override {
    ResetEngineForTests();
    heap::Reset(1u << 20);
    StoreInit(false);
    ASSERT_TRUE(AllocVarRecBuffer(512));
    Create("FILES");
  }

  void TearDown() override {
    dos::ClearFaults();
    if (handle_ != nullptr) {
      StoreUnlock(handle_);
      StoreClose(handle_);
    }
    ResetEngineForTests();
    heap::Reset(heap::kDefaultSize);
  }

  void Create(const std::string& name) {
    if (handle_ != nullptr) {
      StoreUnlock(handle_);
      StoreClose(handle_);
    }
    name_ = dir_ / name;
    const KeyDescriptor keys[kMaxKeys] = {};
    StoreCreate(handle_, name_, S, 0, keys);
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    StoreLock(handle_);
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  }

  std::string DataPath() const { return name_ + ".DAT"; }
  std::string DataFile() const { return ReadFile(DataPath()); }
  std::string Slot(int32_t n) const { return DataFile().substr(size_t(n) * S, S); }
  int32_t Slots() const { return int32_t(DataFile().size() / S) - 1; }

  // Damage behind the store's back: what it keeps of the records goes, as after another
  // node's change.
  void Patch(uint64_t offset, const std::string& bytes) const {
    std::fstream f(DataPath(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
    if (handle_ != nullptr) ForgetRecords(handle_);
  }
  void PatchNext(int32_t section, int32_t next) const {
    Patch(uint64_t(section) * S + S - 4, LE32(next));
  }

  int32_t Add(const std::string& bytes) {
    int32_t number = 0;
    AddVarRecord(handle_, number, bytes.data(), uint16_t(bytes.size()));
    EXPECT_TRUE(StoreStatus.ok) << StoreStatus.error;
    return number;
  }

  // The whole record, read with a capacity of 65535 bytes.
  std::string Get(int32_t number) {
    std::string out(65535, '\0');
    uint16_t length = 0;
    GetVarRecord(handle_, number, out.data(), uint16_t(out.size()), length);
    EXPECT_TRUE(StoreStatus.ok) << StoreStatus.error;
    out.resize(length);
    return out;
  }

  // Section numbers and byte counts along the chain, read from the data file itself.
  struct Section {
    int32_t number;
    uint16_t count;
  };
  std::vector<Section> Chain(int32_t number) const {
    std::vector<Section> chain;
    const std::string file = DataFile();
    for (int32_t n = number; n != 0 && chain.size() < 300;) {
      const std::string slot = file.substr(size_t(n) * S, S);
      chain.push_back({n, U16(slot, S - 6)});
      n = I32(slot, S - 4);
    }
    return chain;
  }

  TempDir dir_;
  std::string name_;
  StoreHandle handle_ = nullptr;
};

TEST_F(VarRecTest, SectionLayoutsAndCounts) {
  struct Case {
    uint16_t length;
    std::vector<uint16_t> counts;
  };
  const Case cases[] = {
      {0, {0}},           {1, {1}},
      {291, {291}},       {292, {291, 1}},
      {581, {291, 290}},  {582, {291, 290, 1}},
      {1000, {291, 290, 290, 129}},
  };
  int store = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    Create("S" + std::to_string(store++));
    const std::string bytes = Pattern(c.length);
    const int32_t number = Add(bytes);
    EXPECT_EQ(Slots(), int32_t(c.counts.size()));

    // Continuation sections are added last one first, so on a growing file their numbers
    // fall along the chain and the first section comes last.
    const std::vector<Section> chain = Chain(number);
    ASSERT_EQ(chain.size(), c.counts.size());
    EXPECT_EQ(number, int32_t(c.counts.size()));
    std::string carried;
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i].number, number - int32_t(i));
      EXPECT_EQ(chain[i].count, c.counts[i]);
      const std::string slot = Slot(chain[i].number);
      if (i == 0) {
        carried += slot.substr(0, chain[i].count);
      } else {
        EXPECT_EQ(slot[0], '\x01');
        carried += slot.substr(1, chain[i].count);
      }
    }
    EXPECT_EQ(I32(Slot(chain.back().number), S - 4), 0);
    EXPECT_EQ(carried, bytes);
    EXPECT_EQ(Get(number), bytes);
  }
}

TEST_F(VarRecTest, PartialReadStopsAtMaximumAndNeverFollowsFurther) {
  const std::string bytes = Pattern(1000);
  const int32_t number = Add(bytes);
  // A link the read would have to follow is broken: a read within the first section must
  // not even look at it.
  PatchNext(number - 1, number - 1);

  std::string out(400, '#');
  GetVarRecordPart(handle_, number, out.data(), 291);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  EXPECT_EQ(out.substr(0, 291), bytes.substr(0, 291));
  EXPECT_EQ(out.substr(291), std::string(109, '#'));

  out.assign(400, '#');
  GetVarRecordPart(handle_, number, out.data(), 300);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  EXPECT_EQ(out.substr(0, 300), bytes.substr(0, 300));
  EXPECT_EQ(out.substr(300), std::string(100, '#'));

  // Reading on into the broken section's successor meets the loop.
  std::string big(1000, '#');
  GetVarRecordPart(handle_, number, big.data(), 1000);
  EXPECT_EQ(StoreStatus.error, kErrVarRecChain);
  EXPECT_EQ(big.substr(0, 581), bytes.substr(0, 581));
}

TEST_F(VarRecTest, WholeReadNeverWritesPastTheCallersCapacity) {
  const std::string bytes = Pattern(1000);
  const int32_t number = Add(bytes);
  struct Case {
    uint16_t capacity;
    bool fits;
  };
  for (const Case c : {Case{0, false}, Case{100, false}, Case{291, false}, Case{581, false},
                       Case{999, false}, Case{1000, true}, Case{4000, true}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    std::string out(size_t(c.capacity) + 16, '#');
    uint16_t length = 7;
    GetVarRecord(handle_, number, out.data(), c.capacity, length);
    if (c.fits) {
      ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
      EXPECT_EQ(length, 1000);
      EXPECT_EQ(out.substr(0, 1000), bytes);
    } else {
      EXPECT_FALSE(StoreStatus.ok);
      EXPECT_EQ(StoreStatus.error, kErrVarRecTooLong);
      EXPECT_EQ(ErrorClass(), 4);
      EXPECT_EQ(length, c.capacity);
      EXPECT_EQ(out.substr(0, c.capacity), bytes.substr(0, c.capacity));
    }
    const size_t written = std::min<size_t>(c.capacity, 1000);
    EXPECT_EQ(out.substr(written), std::string(out.size() - written, '#'))
        << "bytes past the record or the capacity were written";
  }
  // A record that fills the capacity exactly is whole.
  const int32_t exact = Add(Pattern(291, 5));
  std::string out(291, '#');
  uint16_t length = 0;
  GetVarRecord(handle_, exact, out.data(), 291, length);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  EXPECT_EQ(length, 291);
  EXPECT_EQ(out, Pattern(291, 5));
}

TEST_F(VarRecTest, DamagedChainsEndWithAnErrorAndPutChangesNothing) {
  struct Case {
    const char* what;
    // Applied to a 1000-byte record whose sections are 4 (first), 3, 2 and 1.
    void (*damage)(const VarRecTest&);
    uint16_t bytes_read;  // what a whole read has placed before it stops
  };
  const Case cases[] = {
      {"last section links back to the first",
       [](const VarRecTest& t) { t.PatchNext(1, 4); }, 1000},
      {"a section links to itself", [](const VarRecTest& t) { t.PatchNext(2, 2); }, 871},
      {"a link beyond the end of the file", [](const VarRecTest& t) { t.PatchNext(3, 50); },
       581},
      {"a negative link", [](const VarRecTest& t) { t.PatchNext(3, -7); }, 581},
      {"first section claims more than it holds",
       [](const VarRecTest& t) { t.Patch(4 * S + S - 6, LE16(292)); }, 0},
      {"continuation claims more than it holds",
       [](const VarRecTest& t) { t.Patch(2 * S + S - 6, LE16(291)); }, 581},
  };
  int store = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Create("D" + std::to_string(store++));
    const std::string bytes = Pattern(1000);
    ASSERT_EQ(Add(bytes), 4);
    c.damage(*this);

    std::string out(70000, '#');
    uint16_t length = 0;
    GetVarRecord(handle_, 4, out.data(), 65535, length);
    EXPECT_EQ(StoreStatus.error, kErrVarRecChain);
    EXPECT_EQ(ErrorClass(), 4);
    EXPECT_EQ(length, c.bytes_read);
    EXPECT_EQ(out.substr(0, length), bytes.substr(0, length));
    EXPECT_EQ(out.substr(length), std::string(out.size() - length, '#'));

    // Rewriting a record whose old chain is damaged would free sections twice or outside
    // the file: it is refused before anything is written.
    if (std::string(c.what).find("claims") == std::string::npos) {
      const std::string before = DataFile();
      const int32_t used = UsedRecords(handle_);
      const std::string replacement = Pattern(700, 9);
      PutVarRecord(handle_, 4, replacement.data(), uint16_t(replacement.size()));
      EXPECT_EQ(StoreStatus.error, kErrVarRecChain);
      EXPECT_EQ(DataFile(), before);
      EXPECT_EQ(UsedRecords(handle_), used);
    }
  }
}

TEST_F(VarRecTest, PutWritesTheNewChainBeforeFreeingTheOld) {
  const std::string old_bytes = Pattern(600);  // sections 3 (first), 2 (290), 1 (19)
  const int32_t number = Add(old_bytes);
  ASSERT_EQ(number, 3);
  const std::string new_bytes = Pattern(400, 1);  // 291 + 109
  PutVarRecord(handle_, number, new_bytes.data(), uint16_t(new_bytes.size()));
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;

  // The new continuation took a new slot, not one of the old sections.
  const std::vector<Section> chain = Chain(number);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].number, 4);
  EXPECT_EQ(chain[0].count, 291);
  EXPECT_EQ(chain[1].count, 109);
  EXPECT_EQ(Get(number), new_bytes);
  EXPECT_EQ(UsedRecords(handle_), 2);

  // Both old sections are free, freed along the chain: 2, then 1 at the head.
  StoreUnlock(handle_);
  StoreClose(handle_);
  const std::string file = DataFile();
  EXPECT_EQ(I32(file, 0), 1);  // free head
  EXPECT_EQ(I32(file, 4), 2);  // free count
  EXPECT_EQ(I32(file, 8), 4);  // highest
  EXPECT_EQ(I32(file, 1 * S), 2);
  EXPECT_EQ(I32(file, 2 * S), -1);
}

TEST_F(VarRecTest, PutGrowsShrinksAndKeepsTheRecordNumber) {
  const int32_t other = Add(Pattern(700, 3));
  const int32_t number = Add(Pattern(100));
  for (uint16_t length : {uint16_t(100), uint16_t(1500), uint16_t(291), uint16_t(292),
                          uint16_t(0), uint16_t(3000)}) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::string bytes = Pattern(length, uint8_t(length));
    PutVarRecord(handle_, number, bytes.data(), length);
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    EXPECT_EQ(Get(number), bytes);
    const size_t sections = length <= 291 ? 1 : 1 + (length - 291 + 289) / 290;
    EXPECT_EQ(Chain(number).size(), sections);
    EXPECT_EQ(UsedRecords(handle_), int32_t(3 + sections));  // `other` holds 3
  }
  EXPECT_EQ(Get(other), Pattern(700, 3));

  PutVarRecord(handle_, 0, "x", 1);
  EXPECT_EQ(StoreStatus.error, kErrPutRecordZero);
}

TEST_F(VarRecTest, FailedAddGivesBackTheSectionsItAdded) {
  // A 1000-byte record costs four writes, one per section, the first section last.
  for (int64_t fail_at = 0; fail_at < 4; ++fail_at) {
    SCOPED_TRACE("failing write " + std::to_string(fail_at + 1));
    Create("F" + std::to_string(fail_at));
    Add(Pattern(10));  // the ModifiedMark is set now, so each section costs one write
    const std::string bytes = Pattern(1000);
    dos::InjectFault({dos::FaultOp::kWrite, fail_at, dos::FaultKind::kDiskFull});
    int32_t number = -5;
    AddVarRecord(handle_, number, bytes.data(), uint16_t(bytes.size()));
    EXPECT_EQ(StoreStatus.error, kErrShortWrite);
    EXPECT_EQ(number, -5);
    dos::ClearFaults();
    EXPECT_EQ(UsedRecords(handle_), 1);

    // The sections added before the failure are free again and are taken first.
    const int32_t again = Add(bytes);
    EXPECT_EQ(Get(again), bytes);
    EXPECT_EQ(UsedRecords(handle_), 5);
    EXPECT_EQ(Slots(), 5);
  }
}

TEST_F(VarRecTest, FailedPutKeepsTheOldRecordAndFreesTheNewSections) {
  // 900 bytes: three new continuations, then the first section over the old one.
  for (int64_t fail_at = 0; fail_at < 4; ++fail_at) {
    SCOPED_TRACE("failing write " + std::to_string(fail_at + 1));
    Create("P" + std::to_string(fail_at));
    const std::string old_bytes = Pattern(600);
    const int32_t number = Add(old_bytes);
    const std::string new_bytes = Pattern(900, 4);
    dos::InjectFault({dos::FaultOp::kWrite, fail_at, dos::FaultKind::kDiskFull});
    PutVarRecord(handle_, number, new_bytes.data(), uint16_t(new_bytes.size()));
    EXPECT_EQ(StoreStatus.error, kErrShortWrite);
    dos::ClearFaults();
    EXPECT_EQ(Get(number), old_bytes);
    EXPECT_EQ(UsedRecords(handle_), 3);
  }
}

TEST_F(VarRecTest, FailureWhileFreeingTheOldChainLeavesTheNewRecordWhole) {
  const int32_t number = Add(Pattern(600));  // sections 3, 2, 1
  const std::string new_bytes = Pattern(400, 6);
  // Writes: the new continuation, the first section, freeing 2; freeing 1 fails.
  dos::InjectFault({dos::FaultOp::kWrite, 3, dos::FaultKind::kDiskFull});
  PutVarRecord(handle_, number, new_bytes.data(), uint16_t(new_bytes.size()));
  EXPECT_EQ(StoreStatus.error, kErrShortWrite);
  dos::ClearFaults();
  EXPECT_EQ(Get(number), new_bytes);
  EXPECT_EQ(Chain(number)[1].number, 4);
}

TEST_F(VarRecTest, BufferMissingOrShorterThanARecordIsRefused) {
  const std::string bytes = Pattern(500);
  const int32_t number = Add(bytes);
  const std::string before = DataFile();
  // Every operation refuses before it reads or writes a section.
  auto refused = [&] {
    int32_t added = -1;
    AddVarRecord(handle_, added, bytes.data(), 10);
    EXPECT_EQ(StoreStatus.error, kErrVarRecBuffer);
    EXPECT_EQ(added, -1);
    std::string out(600, '#');
    uint16_t length = 9;
    GetVarRecord(handle_, number, out.data(), 600, length);
    EXPECT_EQ(StoreStatus.error, kErrVarRecBuffer);
    EXPECT_EQ(length, 0);
    GetVarRecordPart(handle_, number, out.data(), 600);
    EXPECT_EQ(StoreStatus.error, kErrVarRecBuffer);
    EXPECT_EQ(out, std::string(600, '#'));
    PutVarRecord(handle_, number, bytes.data(), 10);
    EXPECT_EQ(StoreStatus.error, kErrVarRecBuffer);
    EXPECT_EQ(ErrorClass(), 4);
    EXPECT_EQ(DataFile(), before);
  };
  {
    SCOPED_TRACE("one byte short of a section");
    ASSERT_TRUE(AllocVarRecBuffer(S - 1));
    refused();
  }
  {
    SCOPED_TRACE("released");
    ReleaseVarRecBuffer();
    refused();
  }
  {
    SCOPED_TRACE("no heap block of 512 bytes");
    ReleaseVarRecBuffer();
    std::vector<void*> hogs;
    while (heap::MaxAvail() >= 512) hogs.push_back(heap::Allocate(heap::MaxAvail()));
    EXPECT_FALSE(AllocVarRecBuffer(512));
    refused();
    for (void* hog : hogs) heap::Free(hog);
  }
  ASSERT_TRUE(AllocVarRecBuffer(S));  // exactly one section is enough
  EXPECT_EQ(Get(number), bytes);
}

TEST_F(VarRecTest, ChangesWithoutTheWriteLockAreRefusedUntouched) {
  const std::string bytes = Pattern(800);
  const int32_t number = Add(bytes);
  StoreUnlock(handle_);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  const std::string before = DataFile();

  int32_t added = -1;
  AddVarRecord(handle_, added, bytes.data(), uint16_t(bytes.size()));
  EXPECT_EQ(StoreStatus.error, kErrAddRecordUnlocked);
  PutVarRecord(handle_, number, bytes.data(), 400);
  EXPECT_EQ(StoreStatus.error, kErrAddRecordUnlocked);  // its first change adds a section
  PutVarRecord(handle_, number, bytes.data(), 10);
  EXPECT_EQ(StoreStatus.error, kErrPutRecordUnlocked);
  EXPECT_EQ(DataFile(), before);
  EXPECT_EQ(Get(number), bytes);  // reading needs no lock
  StoreLock(handle_);
}

TEST_F(VarRecTest, JournaledStoreRoundTrip) {
  StoreUnlock(handle_);
  StoreClose(handle_);
  StoreOpenJournaled(handle_, name_);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreLock(handle_);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  const int32_t number = Add(Pattern(1000));
  EXPECT_EQ(Get(number), Pattern(1000));
  PutVarRecord(handle_, number, Pattern(400, 2).data(), 400);
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  EXPECT_EQ(Get(number), Pattern(400, 2));
  EXPECT_EQ(UsedRecords(handle_), 2);
  // Each section was its own journaled operation: nothing is left in the journal.
  EXPECT_EQ(ReadFile(name_ + ".DIA").size(), 1u);
}

// The store tool reads a record whole from the files, with the same bounds on its chain.
TEST_F(VarRecTest, TheToolReadsARecordWholeAndRefusesADamagedChain) {
  std::string text(1000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  const int32_t number = Add(text);
  std::string bytes, error;
  int32_t sections = 0;
  ASSERT_TRUE(ReadVarRecordBytes(name_, number, bytes, sections, error)) << error;
  EXPECT_EQ(bytes, text);
  EXPECT_EQ(sections, 4);
  const std::vector<Section> chain = Chain(number);
  ASSERT_EQ(chain.size(), 4u);
  PatchNext(chain[3].number, chain[1].number);  // the last section points back
  EXPECT_FALSE(ReadVarRecordBytes(name_, number, bytes, sections, error));
  EXPECT_NE(error.find("comes back"), std::string::npos) << error;
  PatchNext(chain[3].number, 9999);
  EXPECT_FALSE(ReadVarRecordBytes(name_, number, bytes, sections, error));
  EXPECT_NE(error.find("outside"), std::string::npos) << error;
}

}  // namespace
}  // namespace quillon::store
