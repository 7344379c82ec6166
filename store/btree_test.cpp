// Tests of the keys: key order, search and cursor, the tree shapes of insert and delete,
// and a randomised differential test against an ordered container.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "store/store_fixture.h"

namespace quillon::store::testing {
namespace {

// Every entry must name a live record: the tests' record numbers stay within these.
void AddRecords(StoreHandle h, int count) {
  // Only the number of records matters to these tests, so each one has the same filler, as long as
  // the store's record length.
  const std::string rec(size_t(RecordLength(h)), 'r');
  for (int i = 0; i < count; ++i) {
    int32_t n = 0;
    AddRecord(h, n, rec.data());
    ASSERT_TRUE(StoreStatus.ok);
  }
}

// One index page decoded from the file. The subtree before the first item hangs on left, and
// children[i] holds the keys after items[i], so an inner page has count + 1 subtrees. In a leaf,
// left and the children are 0.
struct Page {
  int count = 0;
  int32_t left = 0;
  std::vector<std::pair<int32_t, std::string>> items;  // (record, key)
  std::vector<int32_t> children;
};

// Works on a store with two keys of up to 4 bytes: key 1 is unique, key 2 allows duplicates. The
// lock taken in SetUp is held for the whole test, since AddKey and DeleteKey refuse to run without
// it.
class KeyTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_GE(Cache(16), 8);
    Create(h_, "K", 30, {{4, 0}, {4, 1}});
    ASSERT_TRUE(StoreStatus.ok);
    StoreLock(h_);
    AddRecords(h_, 400);
  }
  void TearDown() override {
    // TearDown runs even when an assertion ended SetUp early, so there may be no store to close.
    if (h_ != nullptr) StoreClose(h_);
    StoreTest::TearDown();
  }
  // Writes everything and reads page p of key `key` from the index file.
  Page Read(int key, int32_t p) {
    // The unlock brings the changed pages to the file; the lock is taken back at once so the test
    // can go on changing keys.
    StoreUnlock(h_);
    StoreLock(h_);
    const std::string ix = Bytes(Path("K.IX"));
    // The keys share the index file row by row: page p of each key lies in row p, and column is
    // where this key's part of the row begins.
    const size_t off = size_t(p) * h_->row_size + h_->areas[key].column;
    Page pg;
    pg.count = uint8_t(ix[off]) | uint8_t(ix[off + 1]) << 8;
    pg.left = I32At(ix, off + 2);
    for (int i = 0; i < pg.count; ++i) {
      // Items start after the 6 header bytes and take 13 each: record (4), child (4), used key
      // length (1) and 4 key bytes. The second item is thus at off + 19. The 13 holds only for the
      // 4-byte keys of this fixture.
      const size_t it = off + 6 + size_t(i) * 13;
      pg.items.emplace_back(I32At(ix, it), ix.substr(it + 9, uint8_t(ix[it + 8])));
      pg.children.push_back(I32At(ix, it + 4));
    }
    return pg;
  }
  int32_t Root(int key) const { return h_->areas[key].root; }
  void Add(int key, uint32_t v, int32_t r) {
    AddKey(h_, int16_t(key), r, Key4(v));
    // A failed assertion here leaves only this helper; the calling test runs on with the failure
    // recorded. The same holds for Del.
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error << " adding " << v;
  }
  void Del(int key, uint32_t v, int32_t r) {
    DeleteKey(h_, int16_t(key), r, Key4(v));
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error << " deleting " << v;
  }
  // CheckStore is given the path and not the handle, so the lock is released first to have the
  // file up to date. Each problem found becomes a failure of its own.
  void ExpectClean() {
    StoreUnlock(h_);
    const CheckReport r = CheckStore(Path("K"));
    for (const auto& p : r.problems) ADD_FAILURE() << p;
    StoreLock(h_);
  }
  StoreHandle h_ = nullptr;
};

TEST_F(KeyTest, EmptyIndex) {
  int32_t r = 0;
  FindKey(h_, 1, r, Key4(1));
  EXPECT_EQ(StoreStatus.error, kErrKeyNotFound);
  ClearKey(h_, 1);
  std::string k;
  NextKey(h_, 1, r, k);
  EXPECT_EQ(StoreStatus.error, kErrNoNextKey);
  // NextKey starts again from the front after reporting the end, so this second call is a new
  // attempt on the empty tree, not a repeat of the old answer.
  NextKey(h_, 1, r, k);
  EXPECT_EQ(StoreStatus.error, kErrNoNextKey);
}

// A page holds at most 62 entries. The 63rd makes two leaves of 31 with the middle entry alone in
// a new root.
TEST_F(KeyTest, SixtyThirdEntrySplitsTheRoot) {
  for (uint32_t i = 1; i <= 62; ++i) Add(1, i * 10, int32_t(i));
  const int32_t first_root = Root(1);
  EXPECT_EQ(Read(1, first_root).count, 62);
  Add(1, 5, 100);  // the 63rd, smallest of all
  const Page root = Read(1, Root(1));
  ASSERT_EQ(root.count, 1);
  // In key order 5, 10, ..., 620: the 32nd is 310.
  EXPECT_EQ(root.items[0].second, Key4(310));
  const Page left = Read(1, root.left);
  const Page right = Read(1, root.children[0]);
  EXPECT_EQ(left.count, 31);
  EXPECT_EQ(right.count, 31);
  EXPECT_EQ(left.items.front().second, Key4(5));
  EXPECT_EQ(right.items.front().second, Key4(320));
  // The entry that moved up into the root still counts: 31 + 1 + 31.
  EXPECT_EQ(h_->areas[1].entries, 63);
  ExpectClean();
}

// A full leaf whose sibling has room shares its entries instead of splitting. With the new one
// there are 62 + 1 + 40 entries and the separator, 104 in all; one stays in the root and the other
// 103 are divided 52 and 51.
TEST_F(KeyTest, FullLeafRedistributesThroughTheParent) {
  for (uint32_t i = 0; i < 63; ++i) Add(1, i * 10, int32_t(i + 1));  // leaves 31 | 31
  for (uint32_t i = 0; i < 31; ++i) Add(1, i * 10 + 5, int32_t(100 + i));  // left leaf 62
  for (uint32_t i = 1; i <= 9; ++i) Add(1, 320 + i, int32_t(200 + i));  // right leaf 40
  Page root = Read(1, Root(1));
  ASSERT_EQ(root.count, 1);
  EXPECT_EQ(Read(1, root.left).count, 62);
  EXPECT_EQ(Read(1, root.children[0]).count, 40);
  // Nothing was deleted before, so there is no free page to reuse and a split would have to raise
  // this number.
  const int32_t pages = h_->areas[1].highest;
  Add(1, 32, 300);  // into the full left leaf
  root = Read(1, Root(1));
  ASSERT_EQ(root.count, 1);
  EXPECT_EQ(Read(1, root.left).count, 52);
  EXPECT_EQ(Read(1, root.children[0]).count, 51);
  EXPECT_EQ(h_->areas[1].highest, pages);  // no split
  ExpectClean();
}

// Two leaves and their separator become one page when they fit exactly: 30 + 1 + 31 = 62. The root
// is then left without entries, and the merged leaf takes its place.
TEST_F(KeyTest, MergeToSixtyTwoCollapsesTheRoot) {
  for (uint32_t i = 0; i < 63; ++i) Add(1, i * 10, int32_t(i + 1));
  const Page root = Read(1, Root(1));
  // The page numbers are noted before the delete, because afterwards the old root can no longer be
  // reached from the tree.
  const int32_t left = root.left;
  const int32_t right = root.children[0];
  const int32_t old_root = Root(1);
  Del(1, 0, 1);  // left leaf drops to 30, its sibling holds 31
  EXPECT_EQ(Root(1), left);
  const Page merged = Read(1, left);
  EXPECT_EQ(merged.count, 62);
  EXPECT_EQ(merged.left, 0);
  EXPECT_EQ(h_->areas[1].entries, 62);
  // Both the right leaf and the old root went to the free chain, the root last.
  EXPECT_EQ(h_->areas[1].free_count, 2);
  EXPECT_EQ(h_->areas[1].free_head, old_root);
  (void)right;
  ExpectClean();
}

// Here a merge is impossible, as 30 + 1 + 40 = 71 entries exceed a page. Entries move over through
// the parent instead, which keeps its single separator, and both leaves end with 35.
TEST_F(KeyTest, UnderflowBorrowsFromARichSibling) {
  for (uint32_t i = 0; i < 63; ++i) Add(1, i * 10, int32_t(i + 1));
  for (uint32_t i = 1; i <= 9; ++i) Add(1, 320 + i, int32_t(200 + i));  // right leaf 40
  Del(1, 0, 1);  // left 30: borrows (40 - 30) div 2 = 5
  const Page root = Read(1, Root(1));
  ASSERT_EQ(root.count, 1);
  EXPECT_EQ(Read(1, root.left).count, 35);
  EXPECT_EQ(Read(1, root.children[0]).count, 35);
  ExpectClean();
}

TEST_F(KeyTest, KeyOrderIsUnsignedBytesPrefixFirst) {
  // The bytes 0x7f and 0x80 show the sign matters: compared as signed characters, 0x80 would come
  // first of all.
  const char* keys[] = {"AC", "ABC", "AB", "\x80", "\x7f"};
  int32_t r = 1;
  for (const char* k : keys) {
    AddKey(h_, 1, r++, k);
    ASSERT_TRUE(StoreStatus.ok);
  }
  ClearKey(h_, 1);
  std::vector<std::string> walk;
  std::string k;
  int32_t rec = 0;
  for (NextKey(h_, 1, rec, k); StoreStatus.ok; NextKey(h_, 1, rec, k)) walk.push_back(k);
  EXPECT_EQ(walk, (std::vector<std::string>{"AB", "ABC", "AC", "\x7f", "\x80"}));
}

// Long keys are compared eight bytes at a time: differences in every part of a word, high
// bytes, and prefixes that end at a word's edge must order as the bytes do.
TEST_F(StoreTest, LongKeysOrderAsTheirBytesAcrossWordEdges) {
  ASSERT_GE(Cache(16), 8);
  StoreHandle h = nullptr;
  Create(h, "L", 30, {{20, 0}});
  ASSERT_TRUE(StoreStatus.ok);
  StoreLock(h);
  AddRecords(h, 40);
  const std::string base = "ABCDEFGHIJKLMNOPQRST";
  std::vector<std::string> keys = {base, base.substr(0, 8), base.substr(0, 16),
                                   base.substr(0, 7), base.substr(0, 9), base.substr(0, 19)};
  // These are the first and last bytes of the two full words and of the 4 bytes left over in a
  // 20-byte key.
  for (int at : {0, 7, 8, 15, 16, 19}) {
    for (char c : {'\x01', '\x7f', '\x80', '\xff'}) {
      std::string k = base;
      k[size_t(at)] = c;
      keys.push_back(k);
    }
  }
  int32_t r = 1;
  for (size_t i = 0; i < keys.size(); ++i) {  // an order unlike the key order
    // There are 6 + 6 * 4 = 30 keys, and 7 shares no factor with 30, so the steps 0, 7, 14, 21,
    // 28, 5 and so on reach each key once.
    AddKey(h, 1, r++, keys[(i * 7) % keys.size()]);
    ASSERT_TRUE(StoreStatus.ok) << i;
  }
  std::vector<std::string> expected = keys;
  std::sort(expected.begin(), expected.end());  // std::string compares bytes unsigned
  ClearKey(h, 1);
  std::vector<std::string> walk;
  std::string k;
  int32_t rec = 0;
  for (NextKey(h, 1, rec, k); StoreStatus.ok; NextKey(h, 1, rec, k)) walk.push_back(k);
  EXPECT_EQ(walk, expected);
  // The walk does not search, so each key is also looked up by itself, which takes the comparisons
  // down the tree.
  for (const std::string& key : keys) {
    FindKey(h, 1, rec, key);
    EXPECT_TRUE(StoreStatus.ok);
  }
  StoreClose(h);
}

// Entries with equal keys are ordered by record number, whatever the order they were added in. The
// key still ranks first: "L" has record 1, yet comes after all the "K" entries.
TEST_F(KeyTest, DuplicatesFoundAndWalkedByRecordNumber) {
  for (int32_t r : {12, 5, 9}) AddKey(h_, 2, r, "K");
  AddKey(h_, 2, 1, "L");
  int32_t r = 0;
  FindKey(h_, 2, r, "K");
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_EQ(r, 5);
  std::string k;
  NextKey(h_, 2, r, k);
  EXPECT_EQ(r, 9);
  NextKey(h_, 2, r, k);
  EXPECT_EQ(r, 12);
  EXPECT_EQ(k, "K");
  FindKey(h_, 2, r, "J");
  EXPECT_EQ(StoreStatus.error, kErrKeyNotFound);
  // A stored key that is only a prefix of the one sought is no match.
  FindKey(h_, 2, r, "KK");
  EXPECT_EQ(StoreStatus.error, kErrKeyNotFound);
}

TEST_F(KeyTest, NextKeyStartsAgainAfterTheEnd) {
  // 100 entries do not fit in one page, so the walk has to cross from leaf to leaf.
  for (uint32_t i = 1; i <= 100; ++i) Add(1, i, int32_t(i));
  ClearKey(h_, 1);
  int32_t r = 0;
  std::string k;
  int n = 0;
  for (NextKey(h_, 1, r, k); StoreStatus.ok; NextKey(h_, 1, r, k)) ++n;
  EXPECT_EQ(n, 100);
  EXPECT_EQ(StoreStatus.error, kErrNoNextKey);
  NextKey(h_, 1, r, k);
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_EQ(k, Key4(1));
}

TEST_F(KeyTest, RepositionAfterAChangeAndWithoutIt) {
  for (uint32_t i = 1; i <= 10; ++i) Add(1, i * 2, int32_t(i));
  int32_t r = 0;
  FindKey(h_, 1, r, Key4(4));
  Add(1, 5, 50);  // invalidates the cursor
  // When the cursor is invalid, k and r are input as well: they name the entry to go on from, here
  // key 4 with record 2.
  std::string k = Key4(4);
  r = 2;
  NextKey(h_, 1, r, k);  // repositions from (4, 2)
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_EQ(k, Key4(5));
  // With repositioning off, the same kind of change makes NextKey refuse rather than search for
  // its place again.
  h_->areas[1].reposition = false;
  Add(1, 7, 51);
  NextKey(h_, 1, r, k);
  EXPECT_EQ(StoreStatus.error, kErrCursorInvalid);
}

TEST_F(KeyTest, ExistingAndMissingEntries) {
  Add(1, 1, 10);
  AddKey(h_, 1, 10, Key4(1));
  EXPECT_EQ(StoreStatus.error, kErrKeyExists);
  AddKey(h_, 1, 11, Key4(1));  // unique: same key, other record
  EXPECT_EQ(StoreStatus.error, kErrKeyExists);
  Add(2, 1, 10);
  AddKey(h_, 2, 10, Key4(1));
  EXPECT_EQ(StoreStatus.error, kErrKeyExists);
  Add(2, 1, 11);  // duplicates: same key, other record
  DeleteKey(h_, 2, 12, Key4(1));
  EXPECT_EQ(StoreStatus.error, kErrDeleteKeyMissing);
  // Record 99 was never entered under this key; the entry of record 10 goes all the same, hence
  // the count of 0 below.
  DeleteKey(h_, 1, 99, Key4(1));  // unique: the record number plays no part
  EXPECT_TRUE(StoreStatus.ok);
  EXPECT_EQ(h_->areas[1].entries, 0);
  EXPECT_EQ(h_->areas[2].entries, 2);
}

TEST_F(KeyTest, ArgumentRefusals) {
  int32_t r = 0;
  std::string k;
  struct Case {
    // The store has keys 1 and 2, so 0 and 3 lie just outside on either side. Each operation
    // reports a bad key number with its own code.
    int16_t key;
    uint16_t add, del, find, next, clear;
  } cases[] = {{0, 10178, 10179, 10174, 10172, 10171}, {3, 10178, 10179, 10174, 10172, 10171}};
  for (const auto& c : cases) {
    AddKey(h_, c.key, 1, "A");
    EXPECT_EQ(StoreStatus.error, c.add);
    DeleteKey(h_, c.key, 1, "A");
    EXPECT_EQ(StoreStatus.error, c.del);
    FindKey(h_, c.key, r, "A");
    EXPECT_EQ(StoreStatus.error, c.find);
    NextKey(h_, c.key, r, k);
    EXPECT_EQ(StoreStatus.error, c.next);
    ClearKey(h_, c.key);
    EXPECT_EQ(StoreStatus.error, c.clear);
  }
  AddKey(h_, 1, 1, "ABCDE");
  EXPECT_EQ(StoreStatus.error, kErrKeyTooLong);
  StoreUnlock(h_);
  AddKey(h_, 1, 1, "A");
  EXPECT_EQ(StoreStatus.error, kErrAddKeyUnlocked);
  DeleteKey(h_, 1, 1, "A");
  EXPECT_EQ(StoreStatus.error, kErrDeleteKeyUnlocked);
  StoreLock(h_);
}

// Random AddKey, DeleteKey, FindKey and NextKey against a std::set, on a key with
// duplicates and a unique key, through a small cache; the checker runs after every batch
// and after close and reopen.
TEST_F(StoreTest, RandomisedDifferential) {
  // With so few frames, pages are constantly evicted and read back, so a change lost on the way to
  // the file shows up as a difference.
  ASSERT_GE(Cache(8), 8);
  StoreHandle h = nullptr;
  Create(h, "R", 30, {{3, 1}, {6, 0}});
  ASSERT_TRUE(StoreStatus.ok);
  StoreLock(h);
  AddRecords(h, 400);
  // The fixed seed gives the same sequence in each run, so the operation number printed by a
  // failure can be reached again.
  std::mt19937 rng(12345);
  std::set<std::pair<std::string, int32_t>> dup;  // key 1
  std::map<std::string, int32_t> uni;              // key 2
  // Lengths run from 1 to max_len. Small alphabets make hits frequent: (3, 4) gives 4 + 16 + 64 =
  // 84 keys, so key 1 gathers many duplicates, and (6, 3) gives 1092.
  auto random_key = [&](int max_len, int alphabet) {
    std::string s(size_t(1 + rng() % unsigned(max_len)), '\0');
    for (char& c : s) c = char('a' + rng() % unsigned(alphabet));
    return s;
  };
  auto check = [&](const char* when) {
    StoreUnlock(h);
    const CheckReport r = CheckStore(Path("R"));
    for (const auto& p : r.problems) ADD_FAILURE() << when << ": " << p;
    ASSERT_EQ(r.figures.keys.size(), 2u);
    EXPECT_EQ(r.figures.keys[0].entries, int32_t(dup.size()));
    EXPECT_EQ(r.figures.keys[1].entries, int32_t(uni.size()));
    StoreLock(h);
  };
  const int kOps = 100000;
  StoreLock(h);
  for (int op = 1; op <= kOps; ++op) {
    // Of ten operations, on average four add, three delete, two search and one may walk, so the
    // trees tend to grow while still shrinking in places.
    const unsigned what = rng() % 10;
    if (what < 4) {
      const std::string k = random_key(3, 4);
      const int32_t r = int32_t(1 + rng() % 400);
      AddKey(h, 1, r, k);
      const bool fresh = dup.insert({k, r}).second;
      ASSERT_EQ(StoreStatus.ok, fresh) << op;
      if (!fresh) {
        ASSERT_EQ(StoreStatus.error, kErrKeyExists);
      }
      const std::string u = random_key(6, 3);
      AddKey(h, 2, r, u);
      // emplace keeps the record already there when the key exists, just as the refused AddKey
      // does.
      const bool ufresh = uni.emplace(u, r).second;
      ASSERT_EQ(StoreStatus.ok, ufresh) << op;
    } else if (what < 7) {
      std::string k;
      int32_t r;
      // About three deletes in four aim at an entry that exists; purely random pairs would mostly
      // miss and seldom cause merges.
      if (!dup.empty() && rng() % 4 != 0) {
        auto it = dup.lower_bound({random_key(3, 4), 0});
        if (it == dup.end()) it = dup.begin();
        k = it->first;
        r = it->second;
      } else {
        k = random_key(3, 4);
        r = int32_t(1 + rng() % 400);
      }
      DeleteKey(h, 1, r, k);
      const bool had = dup.erase({k, r}) == 1;
      ASSERT_EQ(StoreStatus.ok, had) << op;
      const std::string u = random_key(6, 3);
      DeleteKey(h, 2, 0, u);
      ASSERT_EQ(StoreStatus.ok, uni.erase(u) == 1) << op;
    } else if (what < 9) {
      const std::string k = random_key(3, 4);
      int32_t r = -1;
      FindKey(h, 1, r, k);
      // The lowest possible record number makes this the first entry of the key, which is the one
      // FindKey must return among duplicates.
      auto it = dup.lower_bound({k, INT32_MIN});
      const bool present = it != dup.end() && it->first == k;
      ASSERT_EQ(StoreStatus.ok, present) << op;
      if (present) {
        ASSERT_EQ(r, it->second);
        // Walk a few entries on from there.
        for (int step = 0; step < 3; ++step) {
          // The name and number start out blank: after a successful FindKey the cursor itself
          // knows the place, and NextKey only fills them in.
          std::string nk;
          int32_t nr = 0;
          NextKey(h, 1, nr, nk);
          ++it;
          if (it == dup.end()) {
            ASSERT_EQ(StoreStatus.error, kErrNoNextKey);
            break;
          }
          ASSERT_TRUE(StoreStatus.ok) << op;
          ASSERT_EQ(nk, it->first);
          ASSERT_EQ(nr, it->second);
        }
      }
      const std::string u = random_key(6, 3);
      FindKey(h, 2, r, u);
      auto uit = uni.find(u);
      ASSERT_EQ(StoreStatus.ok, uit != uni.end()) << op;
      if (uit != uni.end()) {
        ASSERT_EQ(r, uit->second);
      }
    } else {
      // A whole walk of the unique key from the start, now and then.
      if (op % 50 == 0) {
        ClearKey(h, 2);
        std::string k;
        int32_t r = 0;
        auto it = uni.begin();
        for (NextKey(h, 2, r, k); StoreStatus.ok; NextKey(h, 2, r, k), ++it) {
          ASSERT_NE(it, uni.end());
          ASSERT_EQ(k, it->first);
          ASSERT_EQ(r, it->second);
        }
        ASSERT_EQ(StoreStatus.error, kErrNoNextKey);
        // Together with the check inside the loop this catches both errors: an entry too many
        // there, a walk that ends too soon here.
        ASSERT_EQ(it, uni.end());
      }
    }
    if (op % 10000 == 0) check("batch");
  }
  EXPECT_GT(h->areas[1].highest, 3);  // the trees grew beyond one level
  StoreClose(h);
  ASSERT_TRUE(StoreStatus.ok);
  // After the reopen, both the checker and the walk below must find what the containers hold, so
  // nothing may have lived only in the open store.
  StoreOpen(h, Path("R"));
  ASSERT_TRUE(StoreStatus.ok);
  StoreLock(h);
  check("reopen");
  ClearKey(h, 1);
  std::string k;
  int32_t r = 0;
  auto it = dup.begin();
  for (NextKey(h, 1, r, k); StoreStatus.ok; NextKey(h, 1, r, k), ++it) {
    ASSERT_NE(it, dup.end());
    // The set sorts by key bytes and then by record number, the order of the index, so the two can
    // be compared step by step.
    ASSERT_EQ(std::make_pair(k, r), *it);
  }
  EXPECT_EQ(it, dup.end());
  StoreClose(h);
}

}  // namespace
}  // namespace quillon::store::testing
