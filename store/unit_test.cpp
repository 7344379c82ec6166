// Tests of journaled units: a record with its keys journaled, flushed and committed as one
// operation, rolled back whole on a failure, and whole or absent after a process killed at
// any flush point of it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "store/store_fixture.h"

namespace quillon::store::testing {
namespace {

namespace dos = platform::dos;
namespace fs = std::filesystem;

constexpr int32_t kLength = 40;
constexpr int kKeys = 3;

// The keys of record `i`: a unique name, a shared group, a shared short code.
std::string KeyOf(int i, int key) {
  char b[16];
  if (key == 1) std::snprintf(b, sizeof b, "N%07d", i * 7919 % 100003);
  if (key == 2) std::snprintf(b, sizeof b, "G%07d", i % 13);
  if (key == 3) std::snprintf(b, sizeof b, "C%03d", i % 5);
  return b;
}

std::string RecordOf(int i) {
  std::string r(kLength, char('a' + i % 26));
  std::snprintf(r.data(), r.size(), "record %d", i);
  return r;
}

// ADDREC: the record and its keys.
bool AddOne(StoreHandle h, int i, int32_t& number) {
  StoreBeginUnit(h);
  AddRecord(h, number, RecordOf(i).data());
  for (int k = 1; StoreStatus.ok && k <= kKeys; ++k) AddKey(h, int16_t(k), number, KeyOf(i, k));
  if (!StoreStatus.ok) return false;
  StoreEndUnit(h);
  return StoreStatus.ok;
}

// DELETEREC: the keys, then the record.
bool DeleteOne(StoreHandle h, int i, int32_t number) {
  StoreBeginUnit(h);
  for (int k = 1; StoreStatus.ok && k <= kKeys; ++k) {
    DeleteKey(h, int16_t(k), number, KeyOf(i, k));
  }
  if (StoreStatus.ok) DeleteRecord(h, number);
  if (!StoreStatus.ok) return false;
  StoreEndUnit(h);
  return StoreStatus.ok;
}

// UPDATEREC that changes every key: record `i` rewritten in place as record `to`.
bool UpdateOne(StoreHandle h, int i, int to, int32_t number) {
  StoreBeginUnit(h);
  for (int k = 1; StoreStatus.ok && k <= kKeys; ++k) {
    DeleteKey(h, int16_t(k), number, KeyOf(i, k));
  }
  if (StoreStatus.ok) PutRecord(h, number, RecordOf(to).data());
  for (int k = 1; StoreStatus.ok && k <= kKeys; ++k) AddKey(h, int16_t(k), number, KeyOf(to, k));
  if (!StoreStatus.ok) return false;
  StoreEndUnit(h);
  return StoreStatus.ok;
}

class UnitTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_GE(Cache(64), 8);
    StoreHandle h = nullptr;
    Create(h, "U", kLength, {{8, 0}, {8, 1}, {4, 1}});
    ASSERT_TRUE(StoreStatus.ok);
    StoreClose(h);
  }
  void TearDown() override {
    if (h_ != nullptr) StoreClose(h_);
    StoreTest::TearDown();
  }
  void Open() {
    StoreOpenJournaled(h_, Path("U"));
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    StoreLock(h_);
    ASSERT_TRUE(StoreStatus.ok);
  }
  void Close() {
    StoreClose(h_);
    ASSERT_TRUE(StoreStatus.ok);
  }
  // Records 0 to count - 1, each one unit; `numbers` learns their record numbers.
  void Fill(int count) {
    for (int i = 0; i < count; ++i) {
      int32_t n = 0;
      ASSERT_TRUE(AddOne(h_, i, n)) << StoreStatus.error;
      numbers_[i] = n;
    }
  }
  // What the files hold: live records and every key's entries, read without the engine.
  struct Contents {
    std::vector<std::pair<int32_t, std::string>> records;
    std::vector<KeyEntry> keys[kKeys];
    bool operator==(const Contents& o) const {
      if (records != o.records) return false;
      for (int k = 0; k < kKeys; ++k) {
        if (keys[k].size() != o.keys[k].size()) return false;
        for (size_t i = 0; i < keys[k].size(); ++i) {
          if (keys[k][i].key != o.keys[k][i].key || keys[k][i].record != o.keys[k][i].record) {
            return false;
          }
        }
      }
      return true;
    }
  };
  Contents Read() {
    Contents c;
    std::string error;
    EXPECT_TRUE(ReadLiveRecords(Path("U"), c.records, error)) << error;
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_TRUE(ReadKeyEntries(Path("U"), k + 1, c.keys[k], error)) << error;
    }
    return c;
  }
  // The shared-access file holds no journal: one byte, or the end mark and the slots.
  bool NoJournal() { return EmptyJournal(Bytes(Path("U.DIA"))); }
  void ExpectSound() {
    const CheckReport r = CheckStore(Path("U"));
    for (const auto& p : r.problems) ADD_FAILURE() << p;
  }
  // The files as they stand now, to start every kill from.
  void SaveFiles() {
    for (const char* f : kFiles) {
      fs::copy_file(Path(f), Path(f) + ".before", fs::copy_options::overwrite_existing);
    }
  }
  void RestoreFiles() {
    for (const char* f : kFiles) {
      fs::copy_file(Path(f) + ".before", Path(f), fs::copy_options::overwrite_existing);
    }
  }
  // Runs `work` in a child process on the store, killed before its flush number `point`
  // (counted from 0; never when the work has fewer): the child's exit code, 42 when killed.
  int RunKilledAt(int point, const std::function<bool()>& work) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      FreshProgram();
      if (Cache(64) < 8 || !AllocVarRecBuffer(512)) _exit(2);
      StoreOpenJournaled(h_, Path("U"));
      StoreLock(h_);
      if (!StoreStatus.ok) _exit(3);
      g_flushes_left = point;
      TheEngine().before_flush = [] {
        if (g_flushes_left-- == 0) _exit(42);
      };
      _exit(work() ? 0 : 4);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  static constexpr const char* kFiles[] = {"U.DAT", "U.IX", "U.DIA"};
  static inline int g_flushes_left = 0;
  StoreHandle h_ = nullptr;
  std::map<int, int32_t> numbers_;
};

// A durable add costs the rollback-journal minimum: the journal, the data file and the
// index file flushed once each, then the journal's cut. Nothing changed, nothing flushed.
TEST_F(UnitTest, EachUnitFlushesOnlyWhatItWrote) {
  Open();
  Fill(100);
  struct Case {
    const char* name;
    std::function<bool()> run;
    int64_t flushes;
  } cases[] = {
      {"record and keys", [&] { int32_t n = 0; return AddOne(h_, 100, n); }, 4},
      // The journal turned into the finished releases costs one more flush.
      {"keys and record deleted", [&] { return DeleteOne(h_, 5, numbers_[5]); }, 5},
      {"record put in place",
       [&] {
         StoreBeginUnit(h_);
         PutRecord(h_, numbers_[7], RecordOf(700).data());
         StoreEndUnit(h_);
         return StoreStatus.ok;
       },
       1},
      {"an entry already present",
       [&] {
         StoreBeginUnit(h_);
         AddKey(h_, 1, numbers_[8], KeyOf(8, 1));
         const bool exists = StoreStatus.error == kErrKeyExists;
         StoreEndUnit(h_);
         return exists && StoreStatus.ok;
       },
       0},
      {"an empty unit", [&] { StoreBeginUnit(h_); StoreEndUnit(h_); return StoreStatus.ok; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dos::ResetCounters();
    ASSERT_TRUE(c.run()) << StoreStatus.error;
    EXPECT_EQ(dos::CallCounters().commits, c.flushes);
    EXPECT_TRUE(NoJournal());
  }
  // A lock and an unlock that change nothing flush nothing either.
  StoreUnlock(h_);
  dos::ResetCounters();
  StoreLock(h_);
  StoreUnlock(h_);
  EXPECT_EQ(dos::CallCounters().commits, 0);
  StoreLock(h_);
  Close();
  ExpectSound();
}

// The headers of neighbouring keys a unit changed go out in one write; the unused bytes
// between them in row 0 go back as the file holds them.
TEST_F(UnitTest, KeyHeadersOfAUnitGoOutInOneWrite) {
  Poke(Path("U.IX"), 500, "\x5A");  // in key 1's column of row 0, after its header
  Open();
  Fill(20);  // every key in its root page: each new entry changes one page
  auto unit = [&](int keys, const char* key) {
    dos::ResetCounters();
    StoreBeginUnit(h_);
    for (int k = 1; k <= keys; ++k) AddKey(h_, int16_t(k), numbers_[3], key);
    StoreEndUnit(h_);
    EXPECT_TRUE(StoreStatus.ok) << StoreStatus.error;
    return dos::CallCounters().writes;
  };
  const int64_t one = unit(1, "XONE");
  const int64_t three = unit(3, "XTRI");
  EXPECT_EQ(three - one, 2);  // two pages more, the headers still one write
  EXPECT_EQ(Bytes(Path("U.IX"))[500], '\x5A');
  Close();
  ExpectSound();
  StoreOpen(h_, Path("U"));
  int32_t r = 0;
  for (int16_t k = 1; k <= kKeys; ++k) {
    FindKey(h_, k, r, "XTRI");
    EXPECT_EQ(r, numbers_[3]) << "key " << k;
  }
  StoreClose(h_);
}

// Units nest (an update inside a download count): only the outermost end commits; an
// unlock inside a unit undoes it.
TEST_F(UnitTest, NestedUnitsCommitAtTheOutermostEnd) {
  Open();
  StoreBeginUnit(h_);
  int32_t n = 0;
  ASSERT_TRUE(AddOne(h_, 1, n));
  EXPECT_FALSE(NoJournal());  // journaled, not yet committed
  StoreEndUnit(h_);
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_TRUE(NoJournal());
  StoreBeginUnit(h_);
  AddRecord(h_, n, RecordOf(2).data());
  ASSERT_TRUE(StoreStatus.ok);
  StoreUnlock(h_);
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_EQ(UsedRecords(h_), 1);
  StoreEndUnit(h_);  // the unlock ended it already
  EXPECT_TRUE(StoreStatus.ok);
  Close();
  ExpectSound();
}

// A write or flush failing anywhere in a unit undoes the whole unit, not only the
// operation that met it: the files hold what they held before the unit, a record the unit
// rewrote in place included.
TEST_F(UnitTest, AFailureAnywhereUndoesTheWholeUnit) {
  Open();
  Fill(61);  // key 1's root is one entry short of a split
  Close();
  int next = 61;
  int updated = 7;  // the index record numbers_[7] stands for
  struct Case {
    const char* name;
    std::function<bool(int)> run;  // given the next unused record index
    uint16_t rolled_back;
    uint16_t left_to_close;  // a put that fails is not undone itself: the close undoes the unit
    size_t records_added;
  } cases[] = {
      {"record and keys added",
       [&](int i) { int32_t n = 0; return AddOne(h_, i, n); }, kErrAddRecordRolledBack, 0, 1},
      {"record rewritten with new keys",
       [&](int i) { return UpdateOne(h_, updated, i, numbers_[7]); }, kErrDeleteKeyRolledBack,
       kErrPutRecordDos, 0},
  };
  for (const Case& c : cases) {
    for (dos::FaultOp kind : {dos::FaultOp::kWrite, dos::FaultOp::kCommit}) {
      int rolled = 0;
      for (int64_t after = 0;; ++after) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(int(kind)) + " fault after " +
                     std::to_string(after));
        ASSERT_LT(after, 200);
        const Contents before = Read();
        Open();
        dos::Fault f;
        f.op = kind;
        f.after = after;
        dos::ResetCounters();
        dos::InjectFault(f);
        const bool done = c.run(next);
        const Status st = StoreStatus;
        dos::ClearFaults();
        Close();
        // The last flush is the journal's cut's: the unit stands, the flush is reported.
        const bool cut_unflushed = !done && kind == dos::FaultOp::kCommit && st.error == kErrDos;
        if (done || cut_unflushed) {
          const Contents after_unit = Read();
          EXPECT_EQ(after_unit.records.size(), before.records.size() + c.records_added);
          EXPECT_FALSE(after_unit == before);
          if (c.records_added == 0) updated = next;
          ++next;
          break;
        }
        if (c.left_to_close == 0 || st.error != c.left_to_close) {
          ASSERT_EQ(ClassOf(st.error), 3) << st.error;
          EXPECT_EQ(st.error, c.rolled_back);
          ++rolled;
        }
        EXPECT_TRUE(Read() == before) << "the unit left changes behind";
        EXPECT_TRUE(NoJournal());
        ExpectSound();
      }
      EXPECT_GE(rolled, 3);
    }
  }
}

// The process killed before each flush of a unit in turn (and after the last one): the next
// open replays the journal, and the record is there with all its keys or gone with all of
// them.
TEST_F(UnitTest, KilledAtEveryFlushPointTheUnitIsWholeOrAbsent) {
  Open();
  Fill(61);
  Close();
  struct Step {
    bool add;
    int i;
    int flushes;
  };
  // The first add splits key 1's root; a delete turns the journal into the finished release
  // (one flush more), and the add after it reuses the freed slot, whose link the journal
  // must hold on disk before the record overwrites it (one flush more).
  const Step steps[] = {
      {true, 61, 4}, {true, 62, 4}, {false, 3, 5}, {true, 63, 5}, {false, 62, 5}};
  for (const Step& step : steps) {
    SaveFiles();  // every kill starts from the files as they were before the unit
    const Contents before = Read();
    int kills = 0;
    for (int point = 0;; ++point) {
      SCOPED_TRACE((step.add ? "add " : "delete ") + std::to_string(step.i) + ", killed at flush " +
                   std::to_string(point));
      ASSERT_LT(point, 20);
      RestoreFiles();
      const int32_t number = step.add ? 0 : numbers_[step.i];
      const int code = RunKilledAt(point, [&] {
        int32_t n = 0;
        return step.add ? AddOne(h_, step.i, n) : DeleteOne(h_, step.i, number);
      });
      ASSERT_TRUE(code == 0 || code == 42) << code;
      // The next open replays what the killed process left.
      StoreOpenJournaled(h_, Path("U"));
      ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
      Close();
      EXPECT_TRUE(NoJournal());
      ExpectSound();
      const Contents after = Read();
      const bool unchanged = after == before;
      // Changed: exactly one record more (or less) and one entry more (or less) per key,
      // all naming that record.
      if (!unchanged) {
        EXPECT_EQ(after.records.size(), before.records.size() + (step.add ? 1 : size_t(-1)));
        int32_t r = step.add ? 0 : number;
        for (int k = 0; k < kKeys; ++k) {
          const auto& more = step.add ? after.keys[k] : before.keys[k];
          const auto& fewer = step.add ? before.keys[k] : after.keys[k];
          ASSERT_EQ(more.size(), fewer.size() + 1) << "key " << k + 1;
          size_t j = 0;
          while (j < fewer.size() && more[j].key == fewer[j].key &&
                 more[j].record == fewer[j].record) {
            ++j;
          }
          EXPECT_EQ(more[j].key, KeyOf(step.i, k + 1));
          if (r == 0) r = more[j].record;
          EXPECT_EQ(more[j].record, r);
        }
        if (step.add) numbers_[step.i] = r;
      }
      if (code == 0) {
        EXPECT_FALSE(unchanged) << "a finished unit must stand";
        break;
      }
      ++kills;
    }
    EXPECT_EQ(kills, step.flushes) << "flushes of the unit";
  }
}

// A download count rewrites a record of several sections in a unit of its own. Killed
// before each flush, the record reads whole, old or new, and no section is lost or
// leaked: a chain replaced under a first section already written would let the replay
// free the sections it points at.
TEST_F(UnitTest, KilledAtEveryFlushPointARewrittenLongRecordReadsWhole) {
  Open();
  ASSERT_TRUE(AllocVarRecBuffer(512));
  Fill(20);
  const std::string old_text(100, 'o');
  std::string new_text = old_text;
  new_text.replace(0, 10, "downloads1");  // within the first section
  int32_t number = 0;
  AddVarRecord(h_, number, old_text.data(), uint16_t(old_text.size()));
  ASSERT_TRUE(StoreStatus.ok);
  const int32_t used = UsedRecords(h_);
  Close();
  SaveFiles();
  int kills = 0;
  for (int point = 0;; ++point) {
    SCOPED_TRACE("killed at flush " + std::to_string(point));
    ASSERT_LT(point, 20);
    RestoreFiles();
    const int code = RunKilledAt(point, [&] {
      StoreBeginUnit(h_);
      PutVarRecord(h_, number, new_text.data(), uint16_t(new_text.size()));
      if (!StoreStatus.ok) return false;
      StoreEndUnit(h_);
      return StoreStatus.ok;
    });
    ASSERT_TRUE(code == 0 || code == 42) << code;
    Open();
    EXPECT_EQ(UsedRecords(h_), used);
    Close();
    EXPECT_TRUE(NoJournal());
    ExpectSound();
    std::string bytes, error;
    int32_t sections = 0;
    ASSERT_TRUE(ReadVarRecordBytes(Path("U"), number, bytes, sections, error)) << error;
    EXPECT_TRUE(bytes == old_text || bytes == new_text) << bytes;
    if (code == 0) {
      EXPECT_EQ(bytes, new_text);
      break;
    }
    ++kills;
  }
  EXPECT_EQ(kills, 1) << "flushes of the rewrite";
}

}  // namespace
}  // namespace quillon::store::testing
