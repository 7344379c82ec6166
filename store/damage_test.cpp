// A table of damaged store files: each corruption is reported with the damage error (or an
// open refusal), never a crash or a read outside a buffer, and no byte on disk changes.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "store/store_fixture.h"

namespace quillon::store::testing {
namespace {

struct Layout {
  std::string dat, ix;
  uint32_t row = 0;
  int32_t root = 0;       // key 1's root page (an inner page)
  int32_t leaf = 0;       // its leftmost child
  int32_t highest = 0;    // key 1's highest page
};

struct Corruption {
  const char* name;
  std::function<void(const Layout&)> apply;
  bool changes;  // run the changing operations rather than the reads
  uint16_t open_error;  // 0 when the open succeeds
};

class DamageTest : public StoreTest {
 protected:
  Layout Build() {
    EXPECT_GE(Cache(16), 8);
    StoreHandle h = nullptr;
    Create(h, "D", 24, {{4, 0}});
    StoreLock(h);
    for (uint32_t i = 1; i <= 200; ++i) {
      int32_t n = 0;
      AddRecord(h, n, std::string(24, 'r').data());
      AddKey(h, 1, n, Key4(i));
    }
    DeleteRecord(h, 200);
    DeleteRecord(h, 199);
    DeleteKey(h, 1, 199, Key4(199));
    DeleteKey(h, 1, 200, Key4(200));
    Layout l;
    l.row = h->row_size;
    l.root = h->areas[1].root;
    l.highest = h->areas[1].highest;
    StoreClose(h);
    EXPECT_TRUE(StoreStatus.ok);
    l.dat = Path("D.DAT");
    l.ix = Path("D.IX");
    const std::string ix = Bytes(l.ix);
    l.leaf = I32At(ix, size_t(l.root) * l.row + 2);
    EXPECT_TRUE(CheckStore(Path("D")).Clean());
    return l;
  }
};

TEST_F(DamageTest, CorruptionsAreReportedNotFollowed) {
  const Corruption cases[] = {
      {"item count above 62", [](const Layout& l) {
         Poke(l.ix, uint64_t(l.root) * l.row, std::string("\x3f\x00", 2)); }, false, 0},
      {"used key length above the key's", [](const Layout& l) {
         Poke(l.ix, uint64_t(l.root) * l.row + 6 + 8, "\x05"); }, false, 0},
      {"child page beyond the file", [](const Layout& l) {
         Poke(l.ix, uint64_t(l.root) * l.row + 6 + 4, Le32(l.highest + 5)); }, false, 0},
      {"leaf with a child", [](const Layout& l) {
         Poke(l.ix, uint64_t(l.leaf) * l.row + 6 + 4, Le32(1)); }, false, 0},
      {"tree that loops deeper than the path", [](const Layout& l) {
         Poke(l.ix, uint64_t(l.root) * l.row + 2, Le32(l.root)); }, false, 0},
      {"root beyond the highest page", [](const Layout& l) {
         Poke(l.ix, 16, Le32(l.highest + 1)); }, false, kErrDamaged},
      {"negative free page count", [](const Layout& l) {
         Poke(l.ix, 4, Le32(-3)); }, false, kErrDamaged},
      {"record length below 21", [](const Layout& l) {
         Poke(l.dat, 12, Le32(4)); }, false, kErrDamaged},
      {"free record head beyond the file", [](const Layout& l) {
         Poke(l.dat, 0, Le32(900)); }, true, kErrDamaged},
      {"free record chain loops", [](const Layout& l) {
         Poke(l.dat, uint64_t(200) * 24, Le32(199)); }, true, 0},  // 199 -> 200 -> 199
      {"free record chain outlasts its count", [](const Layout& l) {
         Poke(l.dat, 4, Le32(1)); }, true, 0},
      {"key count byte negative", [](const Layout& l) {
         Poke(l.dat, 16, "\xff"); }, false, kErrDamaged},
      {"highest record beyond the file", [](const Layout& l) {
         Poke(l.dat, 8, Le32(100000)); }, false, kErrDamaged},
      {"record length the file cannot hold", [](const Layout& l) {
         Poke(l.dat, 12, Le32(2000)); }, false, kErrDamaged},
      {"key page size near the lowest number", [](const Layout& l) {
         Poke(l.ix, 12, Le32(INT32_MIN + 5)); }, false, kErrPageSize},
  };
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    std::filesystem::remove(Path("D.DAT"));
    std::filesystem::remove(Path("D.IX"));
    std::filesystem::remove(Path("D.DIA"));
    const Layout l = Build();
    c.apply(l);
    const std::string dat = Bytes(l.dat), ix = Bytes(l.ix);
    StoreHandle h = nullptr;
    bool inserted = false;
    StoreOpen(h, Path("D"));
    if (c.open_error != 0) {
      EXPECT_EQ(StoreStatus.error, c.open_error);
      EXPECT_EQ(h, nullptr);
    } else {
      ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
      bool damaged = false;
      if (c.changes) {
        StoreLock(h);
        for (int i = 0; i < 3 && !damaged; ++i) {
          int32_t n = 0;
          AddRecord(h, n, std::string(24, 'n').data());
          damaged = StoreStatus.error == kErrDamaged;
          ASSERT_TRUE(StoreStatus.ok || damaged) << StoreStatus.error;
        }
        StoreUnlock(h);
      } else {
        for (uint32_t i = 1; i <= 198 && !damaged; ++i) {
          int32_t r = 0;
          FindKey(h, 1, r, Key4(i));
          damaged = StoreStatus.error == kErrDamaged;
        }
        ClearKey(h, 1);
        std::string k;
        int32_t r = 0;
        for (int i = 0; i < 400 && StoreStatus.ok; ++i) NextKey(h, 1, r, k);
        damaged = damaged || StoreStatus.error == kErrDamaged;
        StoreLock(h);
        AddKey(h, 1, 5, Key4(1000));
        // An insert whose path misses the damage is a legitimate change of the index.
        inserted = StoreStatus.ok;
        damaged = damaged || StoreStatus.error == kErrDamaged;
        StoreClose(h);  // may write what a refused insert left in the cache: nothing
      }
      EXPECT_TRUE(damaged);
      if (h != nullptr) StoreClose(h);
    }
    if (!c.changes) {
      EXPECT_EQ(Bytes(l.dat), dat);
      if (!inserted) {
        EXPECT_EQ(Bytes(l.ix), ix);
      }
    } else {
      // Only what the adds before the damage legitimately wrote may differ: the chain's
      // damaged slot and the header's chain fields are as the corruption left them.
      EXPECT_EQ(Bytes(l.ix), ix);
    }
  }
}

// Beside the number, the failure names the file, the key and the page, and what the host
// said: a damaged page, and a read the host fails.
TEST_F(DamageTest, AFailureNamesTheFileTheKeyThePageAndTheHostError) {
  const Layout l = Build();
  const std::string root = std::to_string(l.root);
  struct Case {
    const char* name;
    bool damage;  // else the host fails the page's read
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"damaged page", true, {l.ix, "key 1 page " + root, "item count 63 above 62"}},
      {"read fault", false,
       {l.ix, "key 1 page " + root, "read ", "Input/output error (errno 5, injected)",
        "DOS error 30"}},
  };
  const std::string bytes = Bytes(l.ix);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.damage) Poke(l.ix, uint64_t(l.root) * l.row, std::string("\x3f\x00", 2));
    Restart();
    ASSERT_GE(Cache(16), 8);
    StoreHandle h = nullptr;
    StoreOpen(h, Path("D"));
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    EXPECT_EQ(ErrorDetailText(), "");
    if (!c.damage) dos::InjectFault(dos::Fault{dos::FaultOp::kRead, 0, dos::FaultKind::kError,
                                               dos::kReadFault, false});
    int32_t r = 0;
    FindKey(h, 1, r, Key4(5));
    dos::ClearFaults();
    EXPECT_FALSE(StoreStatus.ok);
    EXPECT_EQ(StoreStatus.error, c.damage ? kErrDamaged : kErrFindKeyDos);
    const std::string text = ErrorDetailText();
    for (const std::string& part : c.told) {
      EXPECT_NE(text.find(part), std::string::npos) << part << " not in: " << text;
    }
    if (!c.damage) {
      FindKey(h, 1, r, Key4(300));  // the next operation starts without it
      EXPECT_EQ(ErrorDetailText(), "");
    }
    StoreClose(h);
    Poke(l.ix, 0, bytes);
  }
}

}  // namespace
}  // namespace quillon::store::testing
