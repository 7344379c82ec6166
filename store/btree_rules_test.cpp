// Tests that pin the index's exact rules: which page receives which items in a split, a
// redistribution, a borrow and a merge, where separators go, which pages are freed and in
// what order they come back, the cursor after changes and after repositioning, and the page
// cache's ring. Page images are read back from the index file byte by byte; a second,
// plain model of the balancing rules is run beside the engine and compared page by page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "store/store_fixture.h"

namespace quillon::store::testing {
namespace {

struct Item {
  int32_t rec = 0;
  int32_t child = 0;
  std::string key;
  bool operator==(const Item& o) const {
    return rec == o.rec && child == o.child && key == o.key;
  }
};

struct Page {
  int count = 0;
  int32_t left = 0;
  std::vector<Item> items;
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const Item& i : items) out.push_back(i.key);
    return out;
  }
};

std::ostream& operator<<(std::ostream& os, const Item& i) {
  os << "(" << i.rec << ", child " << i.child << ", key";
  for (unsigned char c : i.key) os << " " << int(c);
  return os << ")";
}

// Keys v, v + step, ... (count of them), as the engine stores them.
std::vector<std::string> Seq(uint32_t from, uint32_t step, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(Key4(from + uint32_t(i) * step));
  return out;
}

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RulesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_GE(Cache(16), 8);
    Create(h_, "T", 30, {{4, 0}, {4, 1}});
    ASSERT_TRUE(StoreStatus.ok);
    StoreLock(h_);
    ASSERT_TRUE(StoreStatus.ok);
  }
  void TearDown() override {
    if (h_ != nullptr) StoreClose(h_);
    StoreTest::TearDown();
  }

  // Writes every dirty page and key header and answers the index file's bytes.
  std::string Disk() {
    EXPECT_TRUE(WriteStorePages(h_, false)) << StoreStatus.error;
    return Bytes(Path("T.IX"));
  }
  size_t Offset(int key, int32_t p) const {
    return size_t(p) * h_->row_size + h_->areas[key].column;
  }
  Page ParsePage(const std::string& ix, int key, int32_t p) const {
    const size_t off = Offset(key, p);
    const size_t stride = size_t(h_->areas[key].key_length) + 9;
    Page pg;
    if (off + 6 > ix.size()) {
      ADD_FAILURE() << "page " << p << " lies beyond the file";
      return pg;
    }
    pg.count = uint8_t(ix[off]) | uint8_t(ix[off + 1]) << 8;
    pg.left = I32At(ix, off + 2);
    for (int i = 0; i < pg.count && i < 62; ++i) {
      const size_t it = off + 6 + size_t(i) * stride;
      pg.items.push_back(Item{I32At(ix, it), I32At(ix, it + 4),
                              ix.substr(it + 9, uint8_t(ix[it + 8]))});
    }
    return pg;
  }
  Page Read(int key, int32_t p) { return ParsePage(Disk(), key, p); }
  int32_t Root(int key) const { return h_->areas[key].root; }

  void Add(int key, uint32_t v, int32_t r) {
    AddKey(h_, int16_t(key), r, Key4(v));
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error << " adding " << v;
  }
  void Del(int key, uint32_t v, int32_t r) {
    DeleteKey(h_, int16_t(key), r, Key4(v));
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error << " deleting " << v;
  }
  // Adds keys from, from + step, ... with record numbers equal to the key values.
  void AddRun(int key, uint32_t from, uint32_t step, int count) {
    for (int i = 0; i < count; ++i) Add(key, from + uint32_t(i) * step, int32_t(from + i * step));
  }

  // Two leaves of 31 under a root of one item: keys 0, 10, ..., 620; root item 310.
  // Pages: 1 the left leaf, 2 the right leaf, 3 the root.
  void TwoLeaves() {
    AddRun(1, 0, 10, 63);
    ASSERT_EQ(Root(1), 3);
  }

  StoreHandle h_ = nullptr;
};

// --- Splits ----------------------------------------------------------------------------------

// A full root (keys 10, ..., 620) takes a 63rd key at each kind of place: the old root keeps
// the first 31 of the 63 items, the 32nd rises into a new root, the last 31 go to the new
// page on its right.
TEST_F(RulesTest, RootSplitKeepsTheFirst31AndRaisesThe32nd) {
  struct Case {
    uint32_t v;
    uint32_t up;
    std::vector<std::string> left, right;
  } cases[] = {
      {5, 310, Cat({Key4(5)}, Seq(10, 10, 30)), Seq(320, 10, 31)},                   // R = 0
      {305, 310, Cat(Seq(10, 10, 30), {Key4(305)}), Seq(320, 10, 31)},               // R = 30
      {315, 315, Seq(10, 10, 31), Seq(320, 10, 31)},                              // R = 31
      {325, 320, Seq(10, 10, 31), Cat({Key4(325)}, Seq(330, 10, 30))},               // R = 32
      {625, 320, Seq(10, 10, 31), Cat(Seq(330, 10, 30), {Key4(625)})},               // R = 62
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    TearDown();
    SetUp();
    AddRun(1, 10, 10, 62);
    ASSERT_EQ(Root(1), 1);
    const std::string before = Disk();
    Add(1, c.v, int32_t(c.v));
    const std::string ix = Disk();
    // The old root stays the left page, the new page is 2, the new root 3.
    EXPECT_EQ(Root(1), 3);
    const Page root = ParsePage(ix, 1, 3);
    ASSERT_EQ(root.count, 1);
    EXPECT_EQ(root.left, 1);
    EXPECT_EQ(root.items[0], (Item{int32_t(c.up), 2, Key4(c.up)}));
    const Page left = ParsePage(ix, 1, 1);
    const Page right = ParsePage(ix, 1, 2);
    EXPECT_EQ(left.Keys(), c.left);
    EXPECT_EQ(right.Keys(), c.right);
    EXPECT_EQ(left.left, 0);
    EXPECT_EQ(right.left, 0);
    for (const Item& i : left.items) EXPECT_EQ(i.child, 0);
    for (const Item& i : right.items) EXPECT_EQ(i.child, 0);
    // A page is written only up to its last item: the old items 32 to 62 of page 1 are still
    // in the slot behind the 31 written now.
    const size_t tail = Offset(1, 1) + 6 + 31 * 13;
    EXPECT_EQ(ix.substr(tail, 31 * 13), before.substr(tail, 31 * 13));
    // The file grew by one whole row per new page; key 2's column stayed zero.
    EXPECT_EQ(ix.size(), 4u * h_->row_size);
    EXPECT_EQ(ix.substr(Offset(2, 2), 812), std::string(812, '\0'));
    // The key header: free head -1, free count 0, highest 3, page size 812, root 3,
    // duplicates 0, entries 63.
    const std::string hdr = ix.substr(Offset(1, 0), 26);
    EXPECT_EQ(I32At(hdr, 0), -1);
    EXPECT_EQ(I32At(hdr, 4), 0);
    EXPECT_EQ(I32At(hdr, 8), 3);
    EXPECT_EQ(I32At(hdr, 12), 812);
    EXPECT_EQ(I32At(hdr, 16), 3);
    EXPECT_EQ(hdr[20], 0);
    EXPECT_EQ(I32At(hdr, 22), 63);
  }
}

// A full leaf whose only sibling (the right one) is full splits; the rising item goes into
// the parent just after the item whose child the leaf is, naming the new page.
TEST_F(RulesTest, LeafSplitPutsTheSeparatorAfterItsParentPosition) {
  TwoLeaves();
  AddRun(1, 5, 10, 31);    // left leaf: 0, 5, 10, ..., 305 (62)
  AddRun(1, 325, 10, 30);  // right leaf: 320, 325, ..., 615, 620 (61)
  Add(1, 625, 625);        // right leaf full (62): it is the last child, no sibling to its right
  ASSERT_EQ(Read(1, 1).count, 62);
  ASSERT_EQ(Read(1, 2).count, 62);
  Add(1, 1, 1);  // into the left leaf: its right sibling is full
  const std::string ix = Disk();
  EXPECT_EQ(h_->areas[1].highest, 4);
  const Page root = ParsePage(ix, 1, 3);
  ASSERT_EQ(root.count, 2);
  EXPECT_EQ(root.left, 1);
  EXPECT_EQ(root.items[0], (Item{150, 4, Key4(150)}));
  EXPECT_EQ(root.items[1], (Item{310, 2, Key4(310)}));
  // 0, 1, 5, 10, ..., 305: the first 31 stay, the 32nd (150) rises, the rest go to page 4.
  EXPECT_EQ(ParsePage(ix, 1, 1).Keys(), Cat({Key4(0), Key4(1)}, Seq(5, 5, 29)));
  EXPECT_EQ(ParsePage(ix, 1, 4).Keys(), Seq(155, 5, 31));
  EXPECT_EQ(ParsePage(ix, 1, 2).count, 62);
}

// Only one sibling is ever asked: the right one when there is one. A full middle leaf whose
// right sibling is full splits although its left sibling has room.
TEST_F(RulesTest, OnlyTheRightSiblingIsTriedWhenThereIsOne) {
  TwoLeaves();
  AddRun(1, 5, 10, 31);
  AddRun(1, 325, 10, 31);
  Add(1, 1, 1);  // as above: leaves 1 (31), 4 (31), 2 (62)
  ASSERT_EQ(h_->areas[1].highest, 4);
  AddRun(1, 157, 5, 31);  // page 4: 155, 157, 160, ..., 307 (62)
  ASSERT_EQ(Read(1, 4).count, 62);
  ASSERT_EQ(Read(1, 1).count, 31);
  Add(1, 158, 158);
  const std::string ix = Disk();
  EXPECT_EQ(h_->areas[1].highest, 5);   // split into a new page 5
  EXPECT_EQ(ParsePage(ix, 1, 1).count, 31);  // the left sibling was not touched
  const Page root = ParsePage(ix, 1, 3);
  ASSERT_EQ(root.count, 3);
  EXPECT_EQ(root.items[1].child, 5);
  EXPECT_EQ(ParsePage(ix, 1, 4).count, 31);
  EXPECT_EQ(ParsePage(ix, 1, 5).count, 31);
}

// --- Redistribution ---------------------------------------------------------------------------

// The full left leaf and its right sibling of 40: in key order (left items with v, the
// separator, right items) the left keeps 52, the 53rd becomes the separator, 51 go right.
TEST_F(RulesTest, RedistributionWithTheRightSibling) {
  TwoLeaves();
  AddRun(1, 5, 10, 31);   // left 62
  AddRun(1, 321, 1, 9);   // right 40: 320, 321, ..., 329, 330, ..., 620
  Add(1, 32, 32);
  const std::string ix = Disk();
  EXPECT_EQ(h_->areas[1].highest, 3);
  std::vector<std::string> all;
  for (uint32_t v = 0; v <= 305; v += 5) all.push_back(Key4(v));
  all.push_back(Key4(32));
  all.push_back(Key4(310));
  for (uint32_t v = 320; v <= 329; ++v) all.push_back(Key4(v));
  for (uint32_t v = 330; v <= 620; v += 10) all.push_back(Key4(v));
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 104u);
  const Page root = ParsePage(ix, 1, 3);
  ASSERT_EQ(root.count, 1);
  EXPECT_EQ(root.left, 1);
  EXPECT_EQ(root.items[0].key, all[52]);
  EXPECT_EQ(root.items[0].child, 2);
  EXPECT_EQ(ParsePage(ix, 1, 1).Keys(), std::vector<std::string>(all.begin(), all.begin() + 52));
  EXPECT_EQ(ParsePage(ix, 1, 2).Keys(), std::vector<std::string>(all.begin() + 53, all.end()));
}

// The full last child has only a left sibling: of the n + 64 items the left sibling receives
// the first floor((n + 63) / 2), the full page keeps the last ceil((n + 63) / 2).
TEST_F(RulesTest, RedistributionWithTheLeftSiblingForTheLastChild) {
  TwoLeaves();
  AddRun(1, 325, 10, 31);  // right leaf 62
  AddRun(1, 1, 1, 9);      // left leaf 40
  Add(1, 626, 626);
  const std::string ix = Disk();
  EXPECT_EQ(h_->areas[1].highest, 3);
  std::vector<std::string> all;
  for (uint32_t v = 0; v <= 300; v += 10) all.push_back(Key4(v));
  for (uint32_t v = 1; v <= 9; ++v) all.push_back(Key4(v));
  all.push_back(Key4(310));
  for (uint32_t v = 320; v <= 625; v += 5) all.push_back(Key4(v));
  all.push_back(Key4(626));
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 104u);
  const Page root = ParsePage(ix, 1, 3);
  ASSERT_EQ(root.count, 1);
  EXPECT_EQ(root.items[0].key, all[51]);
  EXPECT_EQ(root.items[0].child, 2);
  EXPECT_EQ(ParsePage(ix, 1, 1).Keys(), std::vector<std::string>(all.begin(), all.begin() + 51));
  EXPECT_EQ(ParsePage(ix, 1, 2).Keys(), std::vector<std::string>(all.begin() + 52, all.end()));
}

// --- Borrowing and merging ---------------------------------------------------------------------

// The last child underflows and borrows from its left sibling: k = (n - 30) div 2 items move
// through the parent, the separator coming down in front of the page's own items.
TEST_F(RulesTest, LastChildBorrowsFromItsLeftSibling) {
  struct Case {
    int extra;  // items added to the left leaf beyond 31
    int k;
  } cases[] = {{1, 1}, {2, 1}, {9, 5}, {31, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    TearDown();
    SetUp();
    TwoLeaves();
    AddRun(1, 3, 10, c.extra);  // left leaf 31 + extra: 0, 3, 10, 13, 20, ..., 300
    std::vector<std::string> left_keys = Read(1, 1).Keys();
    const int n = int(left_keys.size());
    ASSERT_EQ(n, 31 + c.extra);
    Del(1, 620, 620);  // right leaf 30
    const std::string ix = Disk();
    const Page root = ParsePage(ix, 1, 3);
    ASSERT_EQ(root.count, 1);
    // The item of the left leaf before its last k - 1 rises, with page 2 as its child.
    EXPECT_EQ(root.items[0].key, left_keys[size_t(n - c.k)]);
    EXPECT_EQ(root.items[0].child, 2);
    std::vector<std::string> right(left_keys.end() - (c.k - 1), left_keys.end());
    right.push_back(Key4(310));
    const std::vector<std::string> rest = Seq(320, 10, 30);
    right.insert(right.end(), rest.begin(), rest.end());
    EXPECT_EQ(ParsePage(ix, 1, 2).Keys(), right);
    left_keys.resize(size_t(n - c.k));
    EXPECT_EQ(ParsePage(ix, 1, 1).Keys(), left_keys);
  }
}

// The first child underflows and borrows from its right sibling: the separator comes down as
// item 31, the sibling's first k - 1 follow, its k-th item rises.
TEST_F(RulesTest, FirstChildBorrowsFromItsRightSibling) {
  TwoLeaves();
  AddRun(1, 621, 1, 2);  // right leaf 33: k = 1
  Del(1, 0, 0);          // left leaf 30
  const std::string ix = Disk();
  const Page root = ParsePage(ix, 1, 3);
  EXPECT_EQ(root.items[0], (Item{320, 2, Key4(320)}));
  EXPECT_EQ(ParsePage(ix, 1, 1).Keys(), Seq(10, 10, 31));
  EXPECT_EQ(ParsePage(ix, 1, 2).Keys(), Cat(Seq(330, 10, 30), {Key4(621), Key4(622)}));
}

// Merging always keeps the left page and frees the right one; the separator comes down
// between them. A root left without items is freed after the merged page, so it heads the
// free chain and is the first page taken again.
TEST_F(RulesTest, MergeFreesTheRightPageThenTheEmptyRoot) {
  struct Case {
    uint32_t del;  // deleted from the left leaf (first child) or the right one (last child)
  } cases[] = {{0}, {620}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.del);
    TearDown();
    SetUp();
    TwoLeaves();
    const std::string before = Disk();
    Del(1, c.del, int32_t(c.del));
    const std::string ix = Disk();
    EXPECT_EQ(Root(1), 1);
    std::vector<std::string> all = Seq(0, 10, 63);
    all.erase(std::find(all.begin(), all.end(), Key4(c.del)));
    EXPECT_EQ(ParsePage(ix, 1, 1).Keys(), all);
    EXPECT_EQ(ParsePage(ix, 1, 1).left, 0);
    // Free chain: 3 (the root) -> 2 (the right leaf) -> -1.
    const std::string hdr = ix.substr(Offset(1, 0), 26);
    EXPECT_EQ(I32At(hdr, 0), 3);
    EXPECT_EQ(I32At(hdr, 4), 2);
    EXPECT_EQ(I32At(hdr, 8), 3);
    EXPECT_EQ(I32At(hdr, 16), 1);
    EXPECT_EQ(I32At(hdr, 22), 62);
    EXPECT_EQ(I32At(ix, Offset(1, 3)), 2);
    EXPECT_EQ(I32At(ix, Offset(1, 2)), -1);
    // A freed page keeps its old bytes behind the link: neither the merge's nor the
    // deletion's changes to it were written.
    for (int32_t p : {2, 3}) {
      EXPECT_EQ(ix.substr(Offset(1, p) + 4, 808), before.substr(Offset(1, p) + 4, 808)) << p;
    }
    // The next two new pages come from the chain, last freed first.
    Add(1, 625, 625);  // root leaf 63 items: splits into page 3 (new right) and page 2 (root)
    EXPECT_EQ(Root(1), 2);
    EXPECT_EQ(Read(1, 2).left, 1);
    EXPECT_EQ(Read(1, 2).items[0].child, 3);
    EXPECT_EQ(h_->areas[1].free_count, 0);
    EXPECT_EQ(h_->areas[1].free_head, -1);
    EXPECT_EQ(h_->areas[1].highest, 3);
  }
}

// An entry in an inner page is replaced by its predecessor, the last entry of the subtree to
// its left; the replacement keeps the inner item's child.
TEST_F(RulesTest, InnerEntryIsReplacedByItsPredecessor) {
  TwoLeaves();
  AddRun(1, 5, 10, 5);  // left leaf 36: its last item is 300
  Del(1, 310, 310);
  const std::string ix = Disk();
  const Page root = ParsePage(ix, 1, 3);
  EXPECT_EQ(root.items[0], (Item{300, 2, Key4(300)}));
  const Page left = ParsePage(ix, 1, 1);
  EXPECT_EQ(left.count, 35);
  EXPECT_EQ(left.items.back().key, Key4(290));
  EXPECT_EQ(ParsePage(ix, 1, 2).count, 31);
}

// All keys share the rows: a key's page p lies in row p whatever the other keys hold, and the
// file grows by one whole row only when some key needs a page beyond the last row.
TEST_F(RulesTest, KeysShareRowsAndTheFileGrowsByWholeRows) {
  TwoLeaves();  // key 1: pages 1 to 3
  ASSERT_EQ(Disk().size(), 4u * h_->row_size);
  AddRun(2, 0, 10, 63);  // key 2: pages 1 to 3 as well, in the same rows
  std::string ix = Disk();
  EXPECT_EQ(ix.size(), 4u * h_->row_size);
  EXPECT_EQ(ParsePage(ix, 2, 3).count, 1);
  EXPECT_EQ(ParsePage(ix, 1, 3).count, 1);
  for (uint32_t v = 1; h_->areas[2].highest < 4; ++v) Add(2, v * 7 % 620, int32_t(1000 + v));
  ix = Disk();
  EXPECT_EQ(ix.size(), 5u * h_->row_size);
  EXPECT_GT(ParsePage(ix, 2, 4).count, 0);
  EXPECT_EQ(ix.substr(Offset(1, 4), 812), std::string(812, '\0'));  // key 1's slot of row 4
}

// Bytes that carry no meaning (key bytes beyond the used length, the slot behind the last
// item, the key header's byte 21) may hold anything, as files written elsewhere do.
TEST_F(RulesTest, InsignificantBytesAreIgnored) {
  const char* keys[] = {"AC", "A", "B", "AB", "AAA", "\x80"};
  int32_t r = 1;
  for (const char* k : keys) {
    AddKey(h_, 1, r++, k);
    ASSERT_TRUE(StoreStatus.ok);
  }
  const size_t page = Offset(1, 1);
  const size_t header = Offset(1, 0);
  const int m = ParsePage(Disk(), 1, 1).count;
  ASSERT_EQ(m, 6);
  StoreClose(h_);
  ASSERT_TRUE(StoreStatus.ok);
  const std::string ix = Bytes(Path("T.IX"));
  for (int i = 0; i < m; ++i) {
    const size_t it = page + 6 + size_t(i) * 13;
    const size_t used = uint8_t(ix[it + 8]);
    Poke(Path("T.IX"), it + 9 + used, std::string(4 - used, '\xEE'));
  }
  Poke(Path("T.IX"), page + 6 + size_t(m) * 13, std::string(812 - 6 - size_t(m) * 13, '\xDD'));
  Poke(Path("T.IX"), header + 21, "\x77");
  StoreOpen(h_, Path("T"));
  ASSERT_TRUE(StoreStatus.ok);
  StoreLock(h_);
  int32_t found = 0;
  FindKey(h_, 1, found, "AB");
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_EQ(found, 4);
  FindKey(h_, 1, found, "ABC");
  EXPECT_EQ(StoreStatus.error, kErrKeyNotFound);
  AddKey(h_, 1, 7, "ABA");
  ASSERT_TRUE(StoreStatus.ok);
  ClearKey(h_, 1);
  std::vector<std::string> walk;
  std::string k;
  for (NextKey(h_, 1, found, k); StoreStatus.ok; NextKey(h_, 1, found, k)) walk.push_back(k);
  EXPECT_EQ(walk, (std::vector<std::string>{"A", "AAA", "AB", "ABA", "AC", "B", "\x80"}));
}

// --- Key order and duplicates on disk -------------------------------------------------------

TEST_F(RulesTest, DuplicatesAreOrderedBySignedRecordNumber) {
  for (int32_t r : {7, -3, 0, 100000, -100000}) {
    AddKey(h_, 2, r, "K");
    ASSERT_TRUE(StoreStatus.ok);
  }
  const Page root = Read(2, Root(2));
  std::vector<int32_t> recs;
  for (const Item& i : root.items) recs.push_back(i.rec);
  EXPECT_EQ(recs, (std::vector<int32_t>{-100000, -3, 0, 7, 100000}));
  const std::string hdr = Disk().substr(Offset(2, 0), 26);
  EXPECT_EQ(hdr[20], 1);
  // FindKey searches (K, 0): an entry with record number 0 is found itself.
  int32_t r = 99;
  FindKey(h_, 2, r, "K");
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_EQ(r, 0);
}

// --- Cursor ------------------------------------------------------------------------------------

class CursorTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    for (uint32_t v = 10; v <= 1000; v += 10) Add(1, v, int32_t(v));  // a root over leaves
    for (int32_t r : {3, 5, 9}) {
      AddKey(h_, 2, r, "C");
      ASSERT_TRUE(StoreStatus.ok);
    }
    AddKey(h_, 2, 1, "A");
    AddKey(h_, 2, 2, "E");
    ASSERT_TRUE(StoreStatus.ok);
  }
  // NextKey with repositioning off, so that only a valid cursor can answer.
  std::pair<int32_t, std::string> Next(int key, uint16_t expect = 0) {
    h_->areas[key].reposition = false;
    int32_t r = -7;
    std::string k = "?";
    NextKey(h_, int16_t(key), r, k);
    EXPECT_EQ(StoreStatus.error, expect);
    h_->areas[key].reposition = true;
    return {r, k};
  }
};

TEST_F(CursorTest, ChangesInvalidateOnlyTheirKeysCursor) {
  struct Case {
    const char* what;
    void (*change)(StoreHandle);
    uint16_t error;    // of the change
    uint32_t next;     // what NextKey answers without repositioning; 0: 10255
  } cases[] = {
      {"add", [](StoreHandle h) { AddKey(h, 1, 5, Key4(5)); }, 0, 0},
      {"add existing", [](StoreHandle h) { AddKey(h, 1, 20, Key4(20)); }, kErrKeyExists, 0},
      {"delete", [](StoreHandle h) { DeleteKey(h, 1, 30, Key4(30)); }, 0, 0},
      {"delete missing", [](StoreHandle h) { DeleteKey(h, 1, 31, Key4(31)); }, kErrDeleteKeyMissing,
       0},
      {"add too long", [](StoreHandle h) { AddKey(h, 1, 5, "ABCDE"); }, kErrKeyTooLong, 110},
      {"add to key 2", [](StoreHandle h) { AddKey(h, 2, 4, "C"); }, 0, 110},
      {"find", [](StoreHandle h) { int32_t r = 0; FindKey(h, 1, r, Key4(500)); }, 0, 510},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t r = 0;
    FindKey(h_, 1, r, Key4(100));
    ASSERT_TRUE(StoreStatus.ok);
    c.change(h_);
    EXPECT_EQ(StoreStatus.error, c.error);
    const auto next = Next(1, c.next == 0 ? kErrCursorInvalid : 0);
    if (c.next != 0) {
      EXPECT_EQ(next, (std::pair<int32_t, std::string>{int32_t(c.next), Key4(c.next)}));
    }
  }
  // The other key's cursor survives changes of key 1.
  int32_t r = 0;
  FindKey(h_, 2, r, "C");
  AddKey(h_, 1, 7, Key4(7));
  EXPECT_EQ(Next(2), (std::pair<int32_t, std::string>{4, "C"}));  // (C, 4) came in above
}

// An invalid cursor is found again from the caller's key and record number: the entry after
// that one if it exists, otherwise the first entry above it.
TEST_F(CursorTest, RepositionRestartsAfterTheCallersEntry) {
  struct Case {
    int key;
    std::string k;
    int32_t r;
    int32_t want_r;
    std::string want_k;
    uint16_t error;
  } cases[] = {
      {1, Key4(500), 999, 510, Key4(510), 0},     // unique key: the record number plays no part
      {1, Key4(505), 0, 510, Key4(510), 0},       // absent: the first entry above
      {1, Key4(5), 0, 10, Key4(10), 0},           // below every entry
      {1, "", 0, 10, Key4(10), 0},             // the empty key sorts first
      {1, Key4(1000), 1000, -7, "?", kErrNoNextKey},
      {2, "C", 5, 9, "C", 0},               // duplicates: by record number
      {2, "C", 6, 9, "C", 0},
      {2, "C", -1, 3, "C", 0},
      {2, "C", 9, 2, "E", 0},
      {2, "B", 100, 3, "C", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_r);
    AddKey(h_, int16_t(c.key), 1000, Key4(1000));  // invalidates the cursor (key 1: 10230)
    ASSERT_EQ(StoreStatus.error, c.key == 1 ? kErrKeyExists : 0);
    if (c.key == 2) DeleteKey(h_, 2, 1000, Key4(1000));
    int32_t r = c.r;
    std::string k = c.k;
    NextKey(h_, int16_t(c.key), r, k);
    EXPECT_EQ(StoreStatus.error, c.error);
    if (c.error == 0) {
      EXPECT_EQ(r, c.want_r);
      EXPECT_EQ(k, c.want_k);
    }
    // The cursor is valid now: without repositioning the walk goes on from there.
    Next(c.key, c.error == 0 && c.want_k == "E" ? kErrNoNextKey : 0);
  }
}

// After the end the cursor is valid at the start; after a failed FindKey it stands where the
// key would be, so NextKey answers the entry after that place.
TEST_F(CursorTest, FailedFindAndTheEndLeaveAValidCursor) {
  int32_t r = 77;
  FindKey(h_, 1, r, Key4(505));
  EXPECT_EQ(StoreStatus.error, kErrKeyNotFound);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(Next(1), (std::pair<int32_t, std::string>{510, Key4(510)}));
  // Duplicates: FindKey ran NextKey once, onto (C, 3), which is not B; the record number it
  // met is left behind.
  FindKey(h_, 2, r, "B");
  EXPECT_EQ(StoreStatus.error, kErrKeyNotFound);
  EXPECT_EQ(r, 3);
  EXPECT_EQ(Next(2), (std::pair<int32_t, std::string>{5, "C"}));
  FindKey(h_, 2, r, "C");
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_EQ(r, 3);
  EXPECT_EQ(Next(2), (std::pair<int32_t, std::string>{5, "C"}));
  // Past the end: 10250, then the first entry again.
  FindKey(h_, 2, r, "E");
  ASSERT_TRUE(StoreStatus.ok);
  Next(2, kErrNoNextKey);
  EXPECT_EQ(Next(2), (std::pair<int32_t, std::string>{1, "A"}));
}

// A store opened afresh has invalid cursors: repositioning follows the engine's default.
TEST_F(CursorTest, OpenLeavesTheCursorInvalid) {
  StoreClose(h_);
  ASSERT_TRUE(StoreStatus.ok);
  StoreOpen(h_, Path("T"));
  ASSERT_TRUE(StoreStatus.ok);
  int32_t r = 0;
  std::string k = Key4(990);
  NextKey(h_, 1, r, k);
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_EQ(k, Key4(1000));
  StoreClose(h_);
  SetRepositionDefault(false);
  StoreOpen(h_, Path("T"));
  ASSERT_TRUE(StoreStatus.ok);
  NextKey(h_, 1, r, k);
  EXPECT_EQ(StoreStatus.error, kErrCursorInvalid);
  ClearKey(h_, 1);
  NextKey(h_, 1, r, k);
  ASSERT_TRUE(StoreStatus.ok);
  EXPECT_EQ(k, Key4(10));
  SetRepositionDefault(true);
}

// --- A model of the balancing rules ---------------------------------------------------------

// The index's rules written out plainly over in-memory pages, with its own page numbers and
// free-page chain. The engine must build exactly the same pages.
class TreeModel {
 public:
  explicit TreeModel(bool duplicates) : dup_(duplicates) {}

  int32_t root = 0, highest = 0, free_head = -1, free_count = 0, entries = 0;
  std::map<int32_t, Page> pages;          // the pages in the tree (count unused)
  std::map<int32_t, int32_t> free_link;   // freed page -> next page in the chain

  bool Add(int32_t r, const std::string& k) {
    r_ = r;
    k_ = k;
    done_ = true;
    rising_ = false;
    Insert(root, 0, 0);
    if (rising_) {
      const int32_t q = Alloc();
      pages[q].items = {v_};
      pages[q].left = root;
      root = q;
    }
    if (done_) entries += 1;
    return done_;
  }

  bool Remove(int32_t r, const std::string& k) {
    r_ = r;
    k_ = k;
    done_ = true;
    if (Delete(root) && pages.at(root).items.empty()) {
      const int32_t old = root;
      root = pages.at(root).left;
      Release(old);
    }
    if (done_) entries -= 1;
    return done_;
  }

  // A random entry held by an inner page (so that its deletion takes a predecessor).
  bool PickInner(std::mt19937& rng, std::string& k, int32_t& r) const {
    std::vector<const Page*> inner;
    for (const auto& [n, pg] : pages) {
      if (pg.left != 0) inner.push_back(&pg);
    }
    if (inner.empty()) return false;
    const Page& pg = *inner[rng() % inner.size()];
    const Item& it = pg.items[rng() % pg.items.size()];
    k = it.key;
    r = it.rec;
    return true;
  }

  int Height() const {
    int h = 0;
    for (int32_t p = root; p != 0; p = pages.at(p).left) ++h;
    return h;
  }

  // The entries in key order.
  void Walk(int32_t p, std::vector<std::pair<std::string, int32_t>>& out) const {
    if (p == 0) return;
    const Page& pg = pages.at(p);
    Walk(pg.left, out);
    for (const Item& i : pg.items) {
      out.emplace_back(i.key, i.rec);
      Walk(i.child, out);
    }
  }

 private:
  int Compare(const Item& it) const {
    const size_t n = std::min(k_.size(), it.key.size());
    const int c = std::memcmp(k_.data(), it.key.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
    if (k_.size() != it.key.size()) return k_.size() < it.key.size() ? -1 : 1;
    if (!dup_) return 0;
    return r_ < it.rec ? -1 : (r_ > it.rec ? 1 : 0);
  }
  // R: the number of items below (K, r); found when item R + 1 equals it.
  int Locate(const Page& pg, bool& found) const {
    int R = 0;
    while (R < int(pg.items.size()) && Compare(pg.items[size_t(R)]) > 0) ++R;
    found = R < int(pg.items.size()) && Compare(pg.items[size_t(R)]) == 0;
    return R;
  }
  static int32_t Child(const Page& pg, int R) {
    return R == 0 ? pg.left : pg.items[size_t(R - 1)].child;
  }
  int32_t Alloc() {
    int32_t n;
    if (free_head != -1) {
      n = free_head;
      free_head = free_link.at(n);
      free_link.erase(n);
      free_count -= 1;
    } else {
      n = ++highest;
    }
    pages[n] = Page{};
    return n;
  }
  void Release(int32_t n) {
    pages.erase(n);
    free_link[n] = free_head;
    free_head = n;
    free_count += 1;
  }

  void Insert(int32_t p, int32_t parent, int s) {
    if (p == 0) {
      rising_ = true;
      v_ = Item{r_, 0, k_};
      return;
    }
    bool found = false;
    const int R = Locate(pages.at(p), found);
    if (found) {
      done_ = false;
      rising_ = false;
      return;
    }
    Insert(Child(pages.at(p), R), p, R);
    if (!rising_) return;
    if (pages.at(p).items.size() < 62) {
      auto& items = pages.at(p).items;
      items.insert(items.begin() + R, v_);
      rising_ = false;
      return;
    }
    if (parent != 0 && Redistribute(p, parent, s, R)) {
      rising_ = false;
      return;
    }
    std::vector<Item> all = pages.at(p).items;
    all.insert(all.begin() + R, v_);
    const int32_t q = Alloc();
    pages.at(p).items.assign(all.begin(), all.begin() + 31);
    Item up = all[31];
    pages.at(q).items.assign(all.begin() + 32, all.end());
    pages.at(q).left = up.child;
    up.child = q;
    v_ = up;
  }

  bool Redistribute(int32_t p, int32_t parent, int s, int R) {
    Page& P = pages.at(parent);
    const int mP = int(P.items.size());
    const bool right = s < mP;
    const int32_t sib = right ? P.items[size_t(s)].child
                              : (s > 1 ? P.items[size_t(s - 2)].child : P.left);
    Page& S = pages.at(sib);
    const int n = int(S.items.size());
    if (n == 62) return false;
    std::vector<Item> mine = pages.at(p).items;
    mine.insert(mine.begin() + R, v_);
    const size_t sep = size_t(right ? s : s - 1);
    Page& lp = right ? pages.at(p) : S;
    Page& rp = right ? S : pages.at(p);
    std::vector<Item> all = right ? mine : S.items;
    Item down = P.items[sep];
    down.child = rp.left;
    all.push_back(down);
    const std::vector<Item> after = right ? S.items : mine;
    all.insert(all.end(), after.begin(), after.end());
    const int left_count = right ? (n + 64) / 2 : (n + 63) / 2;
    lp.items.assign(all.begin(), all.begin() + left_count);
    Item up = all[size_t(left_count)];
    rp.left = up.child;
    rp.items.assign(all.begin() + left_count + 1, all.end());
    up.child = right ? sib : p;
    P.items[sep] = up;
    return true;
  }

  // Answers whether p underflowed (30 items or fewer).
  bool Delete(int32_t p) {
    if (p == 0) {
      done_ = false;
      return false;
    }
    bool found = false;
    const int R = Locate(pages.at(p), found);
    const int32_t c = Child(pages.at(p), R);
    if (found && c == 0) {
      auto& items = pages.at(p).items;
      items.erase(items.begin() + R);
      return items.size() <= 30;
    }
    const bool u = found ? Predecessor(c, p, R) : Delete(c);
    return u && Repair(c, p, R);
  }

  bool Predecessor(int32_t x, int32_t p, int j) {
    const int32_t last = pages.at(x).items.back().child;
    if (last != 0) {
      return Predecessor(last, p, j) && Repair(last, x, int(pages.at(x).items.size()));
    }
    auto& items = pages.at(x).items;
    Item taken = items.back();
    items.pop_back();
    Item& target = pages.at(p).items[size_t(j)];
    taken.child = target.child;
    target = taken;
    return pages.at(x).items.size() <= 30;
  }

  // Repairs page a, child of `parent` at position s; answers whether the parent underflowed.
  bool Repair(int32_t a, int32_t parent, int s) {
    Page& P = pages.at(parent);
    Page& A = pages.at(a);
    if (s < int(P.items.size())) {
      const int32_t b = P.items[size_t(s)].child;
      Page& B = pages.at(b);
      const int k = (int(B.items.size()) - 30) / 2;
      Item down = P.items[size_t(s)];
      down.child = B.left;
      A.items.push_back(down);
      if (k > 0) {
        A.items.insert(A.items.end(), B.items.begin(), B.items.begin() + (k - 1));
        Item up = B.items[size_t(k - 1)];
        B.left = up.child;
        up.child = b;
        P.items[size_t(s)] = up;
        B.items.erase(B.items.begin(), B.items.begin() + k);
        return false;
      }
      A.items.insert(A.items.end(), B.items.begin(), B.items.end());
      P.items.erase(P.items.begin() + s);
      Release(b);
      return pages.at(parent).items.size() <= 30;
    }
    const int32_t b = s == 1 ? P.left : P.items[size_t(s - 2)].child;
    Page& B = pages.at(b);
    const int mb = int(B.items.size());
    const int k = (mb - 30) / 2;
    Item down = P.items[size_t(s - 1)];
    down.child = A.left;
    if (k > 0) {
      std::vector<Item> items(B.items.end() - (k - 1), B.items.end());
      items.push_back(down);
      items.insert(items.end(), A.items.begin(), A.items.end());
      A.items = items;
      Item up = B.items[size_t(mb - k)];
      A.left = up.child;
      up.child = a;
      P.items[size_t(s - 1)] = up;
      B.items.resize(size_t(mb - k));
      return false;
    }
    B.items.push_back(down);
    B.items.insert(B.items.end(), A.items.begin(), A.items.end());
    P.items.pop_back();
    Release(a);
    return pages.at(parent).items.size() <= 30;
  }

  bool dup_;
  int32_t r_ = 0;
  std::string k_;
  bool done_ = true;
  bool rising_ = false;
  Item v_;
};

// Random adds and deletes on a unique key and a key with duplicates (signed record numbers,
// keys of 1 to 4 bytes with bytes on both sides of 80h) grow both trees to three levels and
// shrink them to nothing; after every batch each page on disk, each key header and each
// free chain must be exactly the model's.
TEST_F(RulesTest, EveryPageMatchesAModelOfTheRules) {
  TreeModel model[3] = {TreeModel(false), TreeModel(false), TreeModel(true)};
  std::mt19937 rng(20261222);
  const unsigned char alphabet[] = {0x00, 0x01, 0x30, 0x41, 0x42, 0x61, 0x7E,
                                    0x7F, 0x80, 0x81, 0xC0, 0xFE, 0xFF, 0x5A};
  auto random_key = [&](int key) {
    // Key 1: mostly 3 and 4 bytes, sometimes 1 or 2, so that many keys are prefixes of others.
    const bool short_key = key == 2 || rng() % 8 == 0;
    const unsigned length = short_key ? 1 + rng() % 2 : 3 + rng() % 2;
    const unsigned letters = key == 1 ? 14 : 3;
    std::string s(length, '\0');
    for (char& c : s) c = char(alphabet[rng() % letters]);
    return s;
  };
  int tallest[3] = {0, 0, 0};
  int splits_seen = 0;
  auto compare = [&](int op) {
    const std::string ix = Disk();
    for (int key = 1; key <= 2; ++key) {
      const TreeModel& m = model[key];
      const AreaState& a = h_->areas[key];
      const std::string hdr = ix.substr(Offset(key, 0), 26);
      ASSERT_EQ(I32At(hdr, 0), m.free_head) << "key " << key << " op " << op;
      ASSERT_EQ(I32At(hdr, 4), m.free_count) << "key " << key << " op " << op;
      ASSERT_EQ(I32At(hdr, 8), m.highest) << "key " << key << " op " << op;
      ASSERT_EQ(I32At(hdr, 16), m.root) << "key " << key << " op " << op;
      ASSERT_EQ(I32At(hdr, 22), m.entries) << "key " << key << " op " << op;
      ASSERT_EQ(a.entries, m.entries);
      for (const auto& [n, pg] : m.pages) {
        const Page disk = ParsePage(ix, key, n);
        const std::string where = "key " + std::to_string(key) + " page " + std::to_string(n) +
                                  " op " + std::to_string(op);
        ASSERT_EQ(disk.count, int(pg.items.size())) << where;
        ASSERT_EQ(disk.left, pg.left) << where;
        for (size_t i = 0; i < pg.items.size(); ++i) {
          ASSERT_EQ(disk.items[i], pg.items[i]) << where << " item " << i + 1;
        }
      }
      for (int32_t p = m.free_head, seen = 0; p != -1 && seen <= m.free_count; ++seen) {
        ASSERT_EQ(I32At(ix, Offset(key, p)), m.free_link.at(p)) << "free page " << p;
        p = m.free_link.at(p);
      }
      tallest[key] = std::max(tallest[key], m.Height());
    }
  };
  // The entries of each key, to pick existing ones for deletion.
  std::set<std::pair<std::string, int32_t>> present[3];
  auto walk_agrees = [&](int key) {
    std::vector<std::pair<std::string, int32_t>> want;
    model[key].Walk(model[key].root, want);
    ClearKey(h_, int16_t(key));
    std::vector<std::pair<std::string, int32_t>> got;
    std::string k;
    int32_t r = 0;
    for (NextKey(h_, int16_t(key), r, k); StoreStatus.ok; NextKey(h_, int16_t(key), r, k)) {
      got.emplace_back(k, r);
    }
    EXPECT_EQ(StoreStatus.error, kErrNoNextKey);
    EXPECT_TRUE(got == want) << "key " << key << ": " << got.size() << " of " << want.size();
  };
  // Phase 1 mostly adds, phase 2 mostly deletes until both trees are empty.
  const int kGrow = 22000;
  for (int op = 1; op <= 120000; ++op) {
    const bool growing = op <= kGrow;
    if (!growing && model[1].entries == 0 && model[2].entries == 0) break;
    const int key = 1 + int(rng() % 2);
    TreeModel& m = model[key];
    const unsigned roll = rng() % 100;
    const bool add = growing ? roll < 90 : roll < 20;
    std::string k = random_key(key);
    int32_t r = key == 1 ? int32_t(1 + rng() % 5000) : int32_t(rng() % 3000) - 1000;
    if (add) {
      const int32_t before = m.highest;
      AddKey(h_, int16_t(key), r, k);
      const bool fresh = m.Add(r, k);
      ASSERT_EQ(StoreStatus.error, fresh ? 0 : kErrKeyExists) << "op " << op;
      if (fresh) present[key].emplace(k, r);
      if (m.highest > before) ++splits_seen;
    } else {
      const unsigned how = rng() % 8;
      if (how < 2 && m.PickInner(rng, k, r)) {
        // an entry of an inner page
      } else if (!present[key].empty() && how != 7) {
        auto it = present[key].lower_bound({k, r});
        if (it == present[key].end()) it = present[key].begin();
        k = it->first;
        if (key == 2) r = it->second;  // a unique key is deleted whatever record it names
      }
      DeleteKey(h_, int16_t(key), r, k);
      const bool had = m.Remove(r, k);
      ASSERT_EQ(StoreStatus.error, had ? 0 : kErrDeleteKeyMissing) << "op " << op;
      if (had) {
        if (key == 2) {
          present[key].erase({k, r});
        } else {
          present[key].erase(present[key].lower_bound({k, INT32_MIN}));
        }
      }
    }
    if (op % 500 == 0) {
      compare(op);
      if (HasFatalFailure()) return;
    }
    if (op == kGrow) {
      walk_agrees(1);
      walk_agrees(2);
    }
  }
  compare(0);
  EXPECT_EQ(model[1].entries, 0);
  EXPECT_EQ(model[2].entries, 0);
  EXPECT_EQ(model[1].root, 0);
  EXPECT_GE(tallest[1], 3);
  EXPECT_GE(tallest[2], 3);
  EXPECT_GT(splits_seen, 100);
}

// --- Page cache ----------------------------------------------------------------------------------

class CacheTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    for (uint32_t v = 0; v < 2000; ++v) Add(1, v, int32_t(v));
    for (uint32_t v = 0; v < 800; ++v) Add(2, v, int32_t(v));
    frames_ = TheEngine().cache.frames;
    ASSERT_GE(frames_, 8);
    ASSERT_GT(h_->areas[1].highest, frames_ + 2);
    // Everything written and every frame free.
    ASSERT_TRUE(WriteStorePages(h_, true));
  }
  // The ring from the least recently used frame on.
  static std::vector<PageFrame*> Frames() {
    std::vector<PageFrame*> out;
    PageFrame* f = TheEngine().cache.head;
    for (uint16_t i = 0; i < TheEngine().cache.frames; ++i, f = f->next) out.push_back(f);
    EXPECT_EQ(f, TheEngine().cache.head);
    return out;
  }
  // (key, page) of each frame in ring order; (0, 0) for a free frame.
  static std::vector<std::pair<int, int32_t>> Ring() {
    std::vector<std::pair<int, int32_t>> out;
    for (PageFrame* f : Frames()) {
      out.emplace_back(f->owner == nullptr ? 0 : f->key, f->owner == nullptr ? 0 : f->page);
    }
    return out;
  }
  PageFrame* Get(int key, int32_t p) {
    PageFrame* f = GetPage(h_, key, p);
    EXPECT_NE(f, nullptr) << StoreStatus.error;
    return f;
  }
  int frames_ = 0;
};

// A page read takes the least recently used frame (free frames first, in ring order) and
// makes it the most recent; a hit moves only that frame; the head touched moves the head on.
TEST_F(CacheTest, ReadsTakeTheLeastRecentlyUsedFrame) {
  const std::vector<PageFrame*> before = Frames();
  std::vector<std::pair<int, int32_t>> want;
  for (int32_t p = 1; p <= frames_; ++p) {
    EXPECT_EQ(Get(1, p), before[size_t(p - 1)]);
    want.emplace_back(1, p);
  }
  EXPECT_EQ(Ring(), want);
  PageFrame* third = Get(1, 3);  // a hit in the middle
  EXPECT_EQ(third, before[2]);
  want.erase(want.begin() + 2);
  want.emplace_back(1, 3);
  EXPECT_EQ(Ring(), want);
  Get(1, 1);  // a hit on the head
  want.erase(want.begin());
  want.emplace_back(1, 1);
  EXPECT_EQ(Ring(), want);
  EXPECT_EQ(TheEngine().cache.head, before[1]);
  // A miss reuses the head's frame, which held page 2.
  EXPECT_EQ(Get(1, frames_ + 1), before[1]);
  want.erase(want.begin());
  want.emplace_back(1, frames_ + 1);
  EXPECT_EQ(Ring(), want);
  // A new page takes the head's frame as well, and the next page number.
  PageFrame* head = TheEngine().cache.head;
  const int32_t next = h_->areas[1].highest + 1;
  PageFrame* q = NewPage(h_, 1);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q, head);
  EXPECT_EQ(q->page, next);
  EXPECT_EQ(TheEngine().cache.head->prev, q);
}

// A changed page reaches the file when its frame is reused, not before, and only up to its
// last item; a clean frame is never written.
TEST_F(CacheTest, ADirtyFrameIsWrittenWhenItIsReused) {
  const std::string ix = Bytes(Path("T.IX"));
  int32_t dirty_page = 0;
  for (int32_t p = 1; p <= h_->areas[1].highest && dirty_page == 0; ++p) {
    if (ParsePage(ix, 1, p).count < 62) dirty_page = p;
  }
  ASSERT_NE(dirty_page, 0);
  const int32_t clean_page = dirty_page == 1 ? 2 : 1;
  const int m = ParsePage(ix, 1, dirty_page).count;
  const size_t tail = Offset(1, dirty_page) + 6 + size_t(m) * 13;
  const std::string marker(812 - 6 - size_t(m) * 13, '\x5A');
  Poke(Path("T.IX"), tail, marker);

  PageFrame* f = Get(1, dirty_page);
  Put32(ItemAt(f, 1), 424242);
  MarkDirty(f);
  Get(1, clean_page);
  Poke(Path("T.IX"), Offset(1, clean_page) + 6, Le32(777));  // behind the cache's back
  // Fill the rest of the ring: the dirty frame becomes the head, still unwritten.
  for (int32_t p = 1, loaded = 2; loaded < frames_; ++p) {
    if (p == dirty_page || p == clean_page) continue;
    Get(1, p);
    ++loaded;
  }
  EXPECT_EQ(TheEngine().cache.head, f);
  EXPECT_TRUE(f->dirty);
  EXPECT_NE(I32At(Bytes(Path("T.IX")), Offset(1, dirty_page) + 6), 424242);
  // Two misses: the dirty frame is written and reused, then the clean one is reused.
  Get(1, h_->areas[1].highest);
  Get(1, h_->areas[1].highest - 1);
  const std::string after = Bytes(Path("T.IX"));
  EXPECT_EQ(I32At(after, Offset(1, dirty_page) + 6), 424242);
  EXPECT_EQ(after.substr(tail, marker.size()), marker);
  EXPECT_EQ(I32At(after, Offset(1, clean_page) + 6), 777);
  EXPECT_FALSE(f->dirty);
  EXPECT_EQ(f->page, h_->areas[1].highest);
}

// Released frames gather at the head in their ring order and are reused first.
TEST_F(CacheTest, ReleasedFramesAreReusedFirst) {
  for (int32_t p = 1; p <= frames_; ++p) Get(1, p);
  PageFrame* f5 = Get(1, 5);
  PageFrame* f2 = Get(1, 2);
  // Ring now: 1, 3, 4, 6, ..., n, 5, 2.
  ASSERT_TRUE(ReleasePage(h_, f5));
  ASSERT_TRUE(ReleasePage(h_, f2));
  std::vector<std::pair<int, int32_t>> want = {{0, 0}, {0, 0}, {1, 1}, {1, 3}, {1, 4}};
  for (int32_t p = 6; p <= frames_; ++p) want.emplace_back(1, p);
  EXPECT_EQ(Ring(), want);
  EXPECT_EQ(Frames()[0], f5);
  EXPECT_EQ(Frames()[1], f2);
  // The free-page chain took 5, then 2.
  EXPECT_EQ(h_->areas[1].free_head, 2);
  EXPECT_EQ(I32At(Bytes(Path("T.IX")), Offset(1, 2)), 5);
  EXPECT_EQ(Get(1, frames_ + 1), f5);
  EXPECT_EQ(Get(1, frames_ + 2), f2);
}

// A release after pages were dropped where they stood gathers those frames as well: every
// free frame at the head in ring order, the owned ones behind in theirs.
TEST_F(CacheTest, AReleaseGathersFramesDroppedInPlace) {
  ASSERT_GT(h_->areas[2].highest, frames_ / 2);
  for (int i = 0; i < frames_; ++i) Get(1 + i % 2, 1 + i / 2);
  DropKeyPages(h_, 2);
  PageFrame* released = Get(1, 2);
  std::vector<PageFrame*> frames = Frames();
  std::vector<std::pair<int, int32_t>> ring = Ring();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] == released) ring[i] = {0, 0};
  }
  auto is_free = [&](size_t i) { return ring[i].first == 0; };
  std::vector<PageFrame*> want_frames;
  std::vector<std::pair<int, int32_t>> want_ring;
  for (bool free_pass : {true, false}) {
    for (size_t i = 0; i < frames.size(); ++i) {
      if (is_free(i) != free_pass) continue;
      want_frames.push_back(frames[i]);
      want_ring.push_back(ring[i]);
    }
  }
  ASSERT_TRUE(ReleasePage(h_, released));
  EXPECT_EQ(Ring(), want_ring);
  EXPECT_EQ(Frames(), want_frames);
  // A second release joins the end of the gathered run.
  PageFrame* second = Get(1, 3);
  ASSERT_TRUE(ReleasePage(h_, second));
  const size_t run = size_t(std::count(want_ring.begin(), want_ring.end(),
                                       std::pair<int, int32_t>{0, 0}));
  EXPECT_EQ(Frames()[run], second);
  EXPECT_EQ(Get(1, frames_ + 1), want_frames[0]);
}

// Writing a store's pages with dropping frees its frames and requeues them to the head;
// dropping one key's pages frees them where they are, so the head may still be a used frame.
TEST_F(CacheTest, DropsFreeFramesWithAndWithoutRequeue) {
  // Every frame in use, key 1 and key 2 in turn, key 1 at the head.
  ASSERT_GT(h_->areas[2].highest, frames_ / 2);
  for (int i = 0; i < frames_; ++i) Get(1 + i % 2, 1 + i / 2);
  std::vector<PageFrame*> order = Frames();
  std::vector<std::pair<int, int32_t>> ring = Ring();
  DropKeyPages(h_, 2);
  EXPECT_EQ(Frames(), order);
  for (auto& e : ring) {
    if (e.first == 2) e = {0, 0};
  }
  EXPECT_EQ(Ring(), ring);
  // The head holds a page of key 1 (the first read), and it is what the next miss takes.
  PageFrame* head = TheEngine().cache.head;
  ASSERT_NE(head->owner, nullptr);
  EXPECT_EQ(Get(1, frames_ + 1), head);

  // A second store's frames stay, in their order, behind the dropped ones.
  StoreHandle u = nullptr;
  Create(u, "U", 30, {{4, 0}});
  ASSERT_TRUE(StoreStatus.ok);
  StoreLock(u);
  for (uint32_t v = 0; v < 200; ++v) AddKey(u, 1, int32_t(v), Key4(v));
  ASSERT_TRUE(WriteStorePages(u, true));
  ASSERT_TRUE(WriteStorePages(h_, true));
  for (int32_t p = 1; p <= 4; ++p) {
    ASSERT_NE(GetPage(u, 1, p), nullptr);
    Get(1, p);
  }
  order = Frames();
  ASSERT_TRUE(WriteStorePages(h_, true));
  std::vector<PageFrame*> want;
  for (PageFrame* f : order) {
    if (f->owner == nullptr) want.push_back(f);
  }
  for (PageFrame* f : order) {
    if (f->owner != nullptr) want.push_back(f);
  }
  EXPECT_EQ(Frames(), want);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i]->owner == nullptr, i < want.size() - 4) << i;
  }
  StoreClose(u);
}

// Releasing the cache writes nothing, and a cache too small for 8 frames is not built.
TEST_F(CacheTest, ReleaseWritesNothingAndEightFramesAreTheLeast) {
  PageFrame* f = Get(1, 1);
  Put32(ItemAt(f, 1), 999999);
  MarkDirty(f);
  const std::string before = Bytes(Path("T.IX"));
  ReleasePageBuffer();
  EXPECT_EQ(Bytes(Path("T.IX")), before);
  EXPECT_EQ(TheEngine().cache.head, nullptr);
  const size_t avail = platform::heap::MemAvail();
  const uint16_t built = AllocPageBuffer(int32_t(avail - 7 * kFrameBytes - kFrameBytes / 2));
  EXPECT_EQ(StoreStatus.error, kErrFewFrames);
  EXPECT_LT(built, 8);
  EXPECT_EQ(TheEngine().cache.head, nullptr);
  EXPECT_EQ(platform::heap::MemAvail(), avail);
  ASSERT_GE(Cache(8), 8);
  // The ring is closed both ways.
  const std::vector<PageFrame*> ring = Frames();
  for (size_t i = 0; i < ring.size(); ++i) {
    EXPECT_EQ(ring[i]->next->prev, ring[i]);
    EXPECT_EQ(ring[i]->owner, nullptr);
  }
}

// Debug and sanitizer builds check the rules callers rely on: a page changed without the
// write lock, and a frame reused right after the cache handed it out, stop the program.
TEST_F(CacheTest, BrokenRulesStopADebugBuild) {
#if defined(QUILLON_CHECKS)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StoreUnlock(h_);
  ASSERT_TRUE(StoreStatus.ok);
  PageFrame* f = Get(1, 1);
  EXPECT_DEATH(MarkDirty(f), "a page changes only under the store's write lock");
  StoreLock(h_);
  TheEngine().cache.ceiling = TheEngine().cache.frames;  // no frame to grow instead
  TheEngine().cache.head = f;  // as if it had been left the least recently used
  EXPECT_DEATH(GetPage(h_, 1, 2), "reuses a frame it handed out fewer than 8 operations");
#else
  GTEST_SKIP() << "built without QUILLON_CHECKS";
#endif
}

}  // namespace
}  // namespace quillon::store::testing
