// The keys' B-trees (order 31): key order, binary search in a page, the exact search and
// the cursor, insert with redistribution and split, delete with borrowing and merging.
#include <algorithm>
#include <bit>
#include <cstring>

#include "store/engine.h"

namespace quillon::store {
namespace {

using ItemBytes = uint8_t[kItemStride];

struct KeyArg {
  uint8_t bytes[kMaxKeyLength] = {};
  uint8_t length = 0;
};

KeyArg MakeKey(const std::string& k) {
  KeyArg out;
  out.length = uint8_t(std::min<size_t>(k.size(), kMaxKeyLength));
  std::memcpy(out.bytes, k.data(), out.length);
  return out;
}

int32_t ItemRecord(const uint8_t* item) { return GetI32(item); }
uint32_t ItemChild(const uint8_t* item) { return Get32(item + 4); }
void SetItemChild(uint8_t* item, uint32_t child) { Put32(item + 4, child); }

// Eight key bytes as one number that orders as the bytes do (unsigned, first byte most
// significant).
uint64_t Word(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// The key order: bytes unsigned, a prefix first, then (duplicates only) record numbers.
// Compared eight bytes at a time in place of a memcmp call: the binary searches of a load
// spend most of their time here, on keys of a few dozen bytes at most.
int Compare(const KeyArg& k, int32_t r, const uint8_t* item, bool duplicates) {
  const uint8_t il = item[8];
  const int n = std::min(k.length, il);
  const uint8_t* ib = item + 9;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t a = Word(k.bytes + i);
    const uint64_t b = Word(ib + i);
    if (a != b) return a < b ? -1 : 1;
  }
  for (; i < n; ++i) {
    if (k.bytes[i] != ib[i]) return k.bytes[i] < ib[i] ? -1 : 1;
  }
  if (k.length != il) return k.length < il ? -1 : 1;
  if (!duplicates) return 0;
  const int32_t ir = ItemRecord(item);
  return r < ir ? -1 : (r > ir ? 1 : 0);
}

struct SearchResult {
  bool found = false;
  int j = 0;  // the equal item when found
  int r = 0;  // otherwise the entry lies between item r and item r + 1
};

SearchResult Search(const PageFrame* f, const KeyArg& k, int32_t r, bool duplicates) {
  int lo = 1;
  int hi = ItemCount(f);
  int j = 0;
  while (lo <= hi) {
    j = (lo + hi) / 2;
    const int c = Compare(k, r, ItemAt(f, j), duplicates);
    if (c <= 0) hi = j - 1;
    if (c >= 0) lo = j + 1;
  }
  SearchResult out;
  out.found = lo - hi > 1;
  out.j = j;
  out.r = hi;
  return out;
}

uint32_t ChildAt(const PageFrame* f, int position) {
  return position == 0 ? LeftChild(f) : ItemChild(ItemAt(f, position));
}

// Items of one key are `stride` bytes each, in pages and in the work areas alike.
void CopyItem(uint8_t* to, const uint8_t* from, uint32_t stride) {
  std::memcpy(to, from, stride);
}

// Copies `count` items that lie one after the other, in one move.
void CopyItems(uint8_t* to, const uint8_t* from, int count, uint32_t stride) {
  if (count > 0) std::memcpy(to, from, size_t(count) * stride);
}

// Removes item j, moving the items after it down by one.
void RemoveItem(PageFrame* f, int j) {
  const int m = ItemCount(f);
  std::memmove(ItemAt(f, j), ItemAt(f, j + 1), size_t(m - j) * f->stride);
  SetItemCount(f, m - 1);
}

// Items in key order while a page's items are dealt out again: the i-th at i * stride.
template <int kItems>
struct ItemRun {
  uint8_t bytes[kItems * kItemStride];
  uint32_t stride;
  uint8_t* operator[](int i) { return bytes + size_t(i) * stride; }
};

// Two sibling pages and the separator between them, with room for one item more.
using PairRun = ItemRun<2 * kMaxItems + 2>;

// Deals out `total` items of `all` (left page's, separator, right page's, in key order):
// the first `left_count` to `left`, the next up into `parent` in place of the separator at
// `sep_pos`, the rest to `right`. The item going up gives its child to `right` as the new
// leftmost child and takes `right` as its own child.
void DealOut(PairRun& all, int total, int left_count, PageFrame* left, PageFrame* right,
             PageFrame* parent, int sep_pos) {
  const uint32_t S = all.stride;
  const int right_count = total - left_count - 1;
  CopyItems(ItemAt(left, 1), all[0], left_count, S);
  SetItemCount(left, left_count);
  uint8_t* up = all[left_count];
  SetLeftChild(right, ItemChild(up));
  CopyItems(ItemAt(right, 1), all[left_count + 1], right_count, S);
  SetItemCount(right, right_count);
  SetItemChild(up, uint32_t(right->page));
  CopyItem(ItemAt(parent, sep_pos), up, S);
}

// Damage met in the tree of `key` at `page`.
bool Damaged(const StoreBlock* s, int key, int32_t page, const char* what) {
  NoteDamage(s->index.path, key, page, 0, what);
  Fail(kErrDamaged);
  return false;
}

// The work of one AddKey or DeleteKey.
struct Op {
  StoreBlock* s;
  int key;
  AreaState& a;
  KeyArg k;
  int32_t r;
  bool done = true;  // inserted, or found for a delete
  bool rising = false;
  ItemBytes v = {};
  uint8_t header_before[26] = {};
  uint32_t Stride() const { return 9u + a.key_length; }  // the key's item stride
};

bool Journal(Op& op, PageFrame* f) { return JournalPage(op.s, op.key, f); }

// The key header goes in the journal once per operation or unit, with its image from
// before the first change. The first new page of an insert journals it with the link that
// taking the page from the free chain disturbed.
bool JournalKeyHeader(Op& op, int32_t link) {
  if (!op.s->journaled || op.a.header_journaled) return true;
  return JournalHeader(op.s, op.key, op.header_before, link);
}

bool JournalHeaderOnNewPage(Op& op) {
  return JournalKeyHeader(op, op.a.last_reused ? op.a.free_head : -2);
}

// --- Insert ----------------------------------------------------------------------------------

bool Redistribute(Op& op, int32_t p, int32_t parent, int s_pos, int R, bool& done) {
  done = false;
  PageFrame* fP = GetPage(op.s, op.key, parent);
  if (fP == nullptr) return false;
  const int mP = ItemCount(fP);
  if (mP == 0 || s_pos > mP) return true;
  const bool right = s_pos < mP;
  const int32_t sib = int32_t(right ? ChildAt(fP, s_pos + 1) : ChildAt(fP, s_pos - 1));
  PageFrame* fS = GetPage(op.s, op.key, sib);
  if (fS == nullptr) return false;
  const int n = ItemCount(fS);
  if (n >= kMaxItems) return true;
  if (!Journal(op, fP) || !Journal(op, fS)) return false;
  PageFrame* fp = GetPage(op.s, op.key, p);
  if (fp == nullptr) return false;

  // All items in key order: left page, separator, right page, v at its place in p.
  const uint32_t S = op.Stride();
  PairRun all;
  all.stride = S;
  int total = 0;
  auto add_p = [&] {
    CopyItems(all[total], ItemAt(fp, 1), R, S);
    total += R;
    CopyItem(all[total++], op.v, S);
    CopyItems(all[total], ItemAt(fp, R + 1), kMaxItems - R, S);
    total += kMaxItems - R;
  };
  auto add_s = [&] {
    CopyItems(all[total], ItemAt(fS, 1), n, S);
    total += n;
  };
  const int sep_pos = right ? s_pos + 1 : s_pos;
  PageFrame* left = right ? fp : fS;
  PageFrame* rightf = right ? fS : fp;
  if (right) add_p(); else add_s();
  const int sep_index = total;
  CopyItem(all[total++], ItemAt(fP, sep_pos), S);
  SetItemChild(all[sep_index], LeftChild(rightf));
  if (right) add_s(); else add_p();

  const int keep_p = (n + 64) / 2;  // ceil((n + 63) / 2)
  const int give_s = (n + 63) / 2;
  DealOut(all, total, right ? keep_p : give_s, left, rightf, fP, sep_pos);
  MarkDirty(fp);
  MarkDirty(fS);
  MarkDirty(fP);
  done = true;
  return true;
}

bool Insert(Op& op, int32_t p, int32_t parent, int s_pos, int depth) {
  if (p == 0) {
    op.rising = true;
    std::memset(op.v, 0, sizeof op.v);
    Put32(op.v, uint32_t(op.r));
    op.v[8] = op.k.length;
    std::memcpy(op.v + 9, op.k.bytes, op.k.length);
    return true;
  }
  if (depth > kMaxDepth) return Damaged(op.s, op.key, p, "a tree deeper than 8 levels");
  PageFrame* f = GetPage(op.s, op.key, p);
  if (f == nullptr) return false;
  const SearchResult sr = Search(f, op.k, op.r, op.a.duplicates);
  if (sr.found) {
    op.done = false;
    op.rising = false;
    return true;
  }
  const int R = sr.r;
  if (!Insert(op, int32_t(ChildAt(f, R)), p, R, depth + 1)) return false;
  if (!op.rising) return true;
  f = GetPage(op.s, op.key, p);
  if (f == nullptr || !Journal(op, f)) return false;
  const int m = ItemCount(f);
  if (m < kMaxItems) {
    std::memmove(ItemAt(f, R + 2), ItemAt(f, R + 1), size_t(m - R) * f->stride);
    CopyItem(ItemAt(f, R + 1), op.v, f->stride);
    SetItemCount(f, m + 1);
    MarkDirty(f);
    op.rising = false;
    return true;
  }
  if (parent != 0) {
    bool done = false;
    if (!Redistribute(op, p, parent, s_pos, R, done)) return false;
    if (done) {
      op.rising = false;
      return true;
    }
  }
  // Split: of the 63 items the first 31 stay, the 32nd rises, the last 31 go to q.
  PageFrame* q = NewPage(op.s, op.key);
  if (q == nullptr || !JournalHeaderOnNewPage(op)) return false;
  f = GetPage(op.s, op.key, p);
  if (f == nullptr) return false;
  const uint32_t S = op.Stride();
  ItemRun<kMaxItems + 2> all;  // one spare, so that all[R + 1] exists when R is the last
  all.stride = S;
  CopyItems(all[0], ItemAt(f, 1), R, S);
  CopyItem(all[R], op.v, S);
  CopyItems(all[R + 1], ItemAt(f, R + 1), kMaxItems - R, S);
  CopyItems(ItemAt(f, 1), all[0], kMinItems, S);
  SetItemCount(f, kMinItems);
  CopyItems(ItemAt(q, 1), all[kMinItems + 1], kMinItems, S);
  SetItemCount(q, kMinItems);
  SetLeftChild(q, ItemChild(all[kMinItems]));
  SetItemChild(all[kMinItems], uint32_t(q->page));
  CopyItem(op.v, all[kMinItems], S);
  MarkDirty(f);
  MarkDirty(q);
  return true;
}

// --- Delete ----------------------------------------------------------------------------------

// Repairs page a (30 items or fewer), child of `parent` at position s_pos, from a sibling:
// the right one, or the left one when a is the last child. The two pages and the separator
// between them are one run in key order; a sibling that can spare items deals the run out
// again so that a holds 30 + k, otherwise the right page is merged into the left one.
bool Repair(Op& op, int32_t a, int32_t parent, int s_pos, bool& merged) {
  merged = false;
  const uint32_t S = op.Stride();
  PageFrame* fP = GetPage(op.s, op.key, parent);
  if (fP == nullptr) return false;
  const int mP = ItemCount(fP);
  if (mP == 0 || s_pos > mP) {
    return Damaged(op.s, op.key, parent, "a child position beyond the page's items");
  }
  const bool right = s_pos < mP;
  const int32_t b = int32_t(right ? ChildAt(fP, s_pos + 1) : ChildAt(fP, s_pos - 1));
  PageFrame* fb = GetPage(op.s, op.key, b);
  if (fb == nullptr) return false;
  PageFrame* fa = GetPage(op.s, op.key, a);
  if (fa == nullptr) return false;
  if (!Journal(op, fP) || !Journal(op, fa) || !Journal(op, fb)) return false;
  const int ma = ItemCount(fa);
  const int mb = ItemCount(fb);
  const int k = (mb - 30) / 2;
  PageFrame* left = right ? fa : fb;
  PageFrame* rightf = right ? fb : fa;
  const int sep_pos = right ? s_pos + 1 : s_pos;
  if (k <= 0 && ma + 1 + mb > kMaxItems) {
    return Damaged(op.s, op.key, a, "two pages that cannot be merged into one");
  }
  uint8_t* sep = ItemAt(fP, sep_pos);
  SetItemChild(sep, LeftChild(rightf));
  const int ml = ItemCount(left);
  const int mr = ItemCount(rightf);
  PairRun all;
  all.stride = S;
  CopyItems(all[0], ItemAt(left, 1), ml, S);
  CopyItem(all[ml], sep, S);
  CopyItems(all[ml + 1], ItemAt(rightf, 1), mr, S);
  const int total = ml + 1 + mr;
  if (k > 0) {
    DealOut(all, total, right ? ma + k : mb - k, left, rightf, fP, sep_pos);
    MarkDirty(fa);
    MarkDirty(fb);
    MarkDirty(fP);
    return true;
  }
  CopyItems(ItemAt(left, 1), all[0], total, S);
  SetItemCount(left, total);
  RemoveItem(fP, sep_pos);
  MarkDirty(left);
  MarkDirty(fP);
  merged = true;
  return ReleasePage(op.s, rightf);
}

bool RepairChild(Op& op, int32_t child, int32_t p, int position, bool& underflow) {
  bool merged = false;
  if (!Repair(op, child, p, position, merged)) return false;
  if (merged) {
    PageFrame* f = GetPage(op.s, op.key, p);
    if (f == nullptr) return false;
    underflow = ItemCount(f) <= 30;
  }
  return true;
}

// Takes the last entry of the subtree of x and puts it in place of item j of page p.
bool DeletePredecessor(Op& op, int32_t x, int32_t p, int j, int depth, bool& underflow) {
  underflow = false;
  if (depth > kMaxDepth) return Damaged(op.s, op.key, x, "a tree deeper than 8 levels");
  PageFrame* fx = GetPage(op.s, op.key, x);
  if (fx == nullptr) return false;
  const int m = ItemCount(fx);
  if (m == 0) return Damaged(op.s, op.key, x, "an inner page without items");
  const int32_t last = int32_t(ItemChild(ItemAt(fx, m)));
  if (last != 0) {
    bool u = false;
    if (!DeletePredecessor(op, last, p, j, depth + 1, u)) return false;
    if (!u) return true;
    fx = GetPage(op.s, op.key, x);
    if (fx == nullptr) return false;
    return RepairChild(op, last, x, ItemCount(fx), underflow);
  }
  if (!Journal(op, fx)) return false;
  const uint32_t S = op.Stride();
  ItemBytes taken;
  CopyItem(taken, ItemAt(fx, m), S);
  SetItemCount(fx, m - 1);
  MarkDirty(fx);
  PageFrame* fp = GetPage(op.s, op.key, p);
  if (fp == nullptr || !Journal(op, fp)) return false;
  uint8_t* target = ItemAt(fp, j);
  SetItemChild(taken, ItemChild(target));
  CopyItem(target, taken, S);
  MarkDirty(fp);
  underflow = m - 1 <= 30;
  return true;
}

bool Delete(Op& op, int32_t p, int depth, bool& underflow) {
  underflow = false;
  if (p == 0) {
    op.done = false;
    return true;
  }
  if (depth > kMaxDepth) return Damaged(op.s, op.key, p, "a tree deeper than 8 levels");
  PageFrame* f = GetPage(op.s, op.key, p);
  if (f == nullptr) return false;
  const SearchResult sr = Search(f, op.k, op.r, op.a.duplicates);
  const int R = sr.r;
  const int32_t c = int32_t(ChildAt(f, R));
  if (sr.found && c == 0) {
    if (!Journal(op, f)) return false;
    RemoveItem(f, sr.j);
    MarkDirty(f);
    underflow = ItemCount(f) <= 30;
    return true;
  }
  bool u = false;
  if (sr.found) {
    if (!DeletePredecessor(op, c, p, sr.j, depth + 1, u)) return false;
  } else {
    if (!Delete(op, c, depth + 1, u)) return false;
  }
  return !u || RepairChild(op, c, p, R, underflow);
}

bool KeyInRange(StoreBlock* s, int key) { return key >= 1 && key <= s->key_count; }

}  // namespace

// --- Search and cursor -----------------------------------------------------------------------

namespace {

bool ExactSearch(StoreBlock* s, int key, const KeyArg& k, int32_t& r, bool& found) {
  AreaState& a = s->areas[key];
  a.cursor_valid = false;
  a.depth = 0;
  found = false;
  int32_t p = a.root;
  while (p != 0 && !found) {
    if (a.depth >= kMaxDepth) return Damaged(s, key, p, "a tree deeper than 8 levels");
    a.depth += 1;
    a.path[a.depth].page = p;
    PageFrame* f = GetPage(s, key, p);
    if (f == nullptr) return false;
    const SearchResult sr = Search(f, k, r, a.duplicates);
    int position;
    if (sr.found) {
      found = true;
      r = ItemRecord(ItemAt(f, sr.j));
      position = sr.j;
    } else {
      position = sr.r;
      p = int32_t(ChildAt(f, sr.r));
    }
    a.path[a.depth].position = uint8_t(position);
  }
  if (!found) {
    while (a.depth > 0 && a.path[a.depth].position == 0) a.depth -= 1;
  }
  a.cursor_valid = true;
  return true;
}

}  // namespace

void CoreNextKey(StoreBlock* s, int key, int32_t& record, std::string& k) {
  if (!KeyInRange(s, key)) {
    Fail(kErrNextKeyNumber);
    return;
  }
  AreaState& a = s->areas[key];
  if (!a.cursor_valid) {
    if (!a.reposition) {
      Fail(kErrCursorInvalid);
      return;
    }
    // The search works on the caller's own record number, as the entry found names it.
    bool found = false;
    if (!ExactSearch(s, key, MakeKey(k), record, found)) return;
  }
  a.cursor_valid = false;
  // Descend to the first entry after the cursor; f is the frame of the deepest path page.
  uint32_t c;
  PageFrame* f = nullptr;
  if (a.depth == 0) {
    c = uint32_t(a.root);
  } else {
    f = GetPage(s, key, a.path[a.depth].page);
    if (f == nullptr) return;
    if (a.path[a.depth].position > ItemCount(f)) {
      Damaged(s, key, a.path[a.depth].page, "a cursor position beyond the page's items");
      return;
    }
    c = ChildAt(f, a.path[a.depth].position);
  }
  while (c != 0) {
    if (a.depth >= kMaxDepth) {
      Damaged(s, key, int32_t(c), "a tree deeper than 8 levels");
      return;
    }
    a.depth += 1;
    a.path[a.depth] = PathEntry{int32_t(c), 0};
    f = GetPage(s, key, int32_t(c));
    if (f == nullptr) return;
    c = LeftChild(f);
  }
  if (a.depth != 0) {
    while (a.depth > 1 && a.path[a.depth].position == ItemCount(f)) {
      a.depth -= 1;
      f = GetPage(s, key, a.path[a.depth].page);
      if (f == nullptr) return;
    }
    PathEntry& e = a.path[a.depth];
    if (e.position < ItemCount(f)) {
      e.position += 1;
      const uint8_t* item = ItemAt(f, e.position);
      record = ItemRecord(item);
      k.assign(reinterpret_cast<const char*>(item + 9), item[8]);
    } else {
      a.depth = 0;
    }
  }
  a.cursor_valid = true;
  if (a.depth == 0) Fail(kErrNoNextKey);
}

void CoreFindKey(StoreBlock* s, int key, int32_t& record, const std::string& k) {
  if (!KeyInRange(s, key)) {
    Fail(kErrFindKeyNumber);
    return;
  }
  const KeyArg karg = MakeKey(k);
  // The caller's record number is the search's: 0 when nothing is found, else what the
  // search or the step after it met.
  record = 0;
  bool found = false;
  if (ExactSearch(s, key, karg, record, found)) {
    if (found) return;
    if (!s->areas[key].duplicates) {
      FailNotFound();
    } else {
      // (K, 0) sorts before every entry with key K: the next entry is the first of them.
      std::string next;
      CoreNextKey(s, key, record, next);
      if (StoreStatus.ok) {
        if (next.size() == karg.length && std::memcmp(next.data(), karg.bytes, karg.length) == 0) {
          return;
        }
        FailNotFound();
      }
    }
  }
  if (StoreStatus.error == 0 || (StoreStatus.error >= 10200 && StoreStatus.error <= 10299)) {
    Fail(kErrKeyNotFound);
  }
}

void CoreClearKey(StoreBlock* s, int key) {
  if (!KeyInRange(s, key)) {
    Fail(kErrClearKeyNumber);
    return;
  }
  s->areas[key].depth = 0;
  s->areas[key].cursor_valid = true;
}

// --- Insert and delete -------------------------------------------------------------------------

void CoreAddKey(StoreBlock* s, int key, int32_t record, const std::string& k) {
  if (!KeyInRange(s, key)) {
    Fail(kErrAddKeyNumber);
    return;
  }
  AreaState& a = s->areas[key];
  Op op{s, key, a, MakeKey(k), record};
  if (op.k.length > a.key_length) {
    Fail(kErrKeyTooLong);
    return;
  }
  if (!SetModifiedMark(s)) return;
  if (s->journaled && !JournalOpStart(s, kErrAddKeyRolledBack)) return;
  EncodeKeyHeader(a, op.header_before);
  a.cursor_valid = false;
  bool ok = Insert(op, a.root, 0, 0, 1);
  if (ok && op.rising) {
    PageFrame* q = NewPage(s, key);
    ok = q != nullptr && JournalHeaderOnNewPage(op);
    if (ok) {
      SetItemCount(q, 1);
      SetLeftChild(q, uint32_t(a.root));
      CopyItem(ItemAt(q, 1), op.v, q->stride);
      a.root = q->page;
      a.header_dirty = true;
      MarkDirty(q);
    }
  }
  // An entry already present changes nothing: nothing is journaled, written or flushed.
  if (ok && op.done) {
    ok = JournalKeyHeader(op, -2);
    a.entries += 1;
    a.header_dirty = true;
  }
  if (s->journaled) ok = JournalOpEnd(s, ok, kErrAddKeyRolledBack);
  if (ok && !op.done) Fail(kErrKeyExists);
}

void CoreDeleteKey(StoreBlock* s, int key, int32_t record, const std::string& k) {
  if (!KeyInRange(s, key)) {
    Fail(kErrDeleteKeyNumber);
    return;
  }
  AreaState& a = s->areas[key];
  Op op{s, key, a, MakeKey(k), record};
  if (!SetModifiedMark(s)) return;
  if (s->journaled && !JournalOpStart(s, kErrDeleteKeyRolledBack)) return;
  EncodeKeyHeader(a, op.header_before);
  bool ok = JournalKeyHeader(op, -2);
  a.cursor_valid = false;
  bool underflow = false;
  ok = ok && Delete(op, a.root, 1, underflow);
  if (ok && underflow) {
    PageFrame* f = GetPage(s, key, a.root);
    ok = f != nullptr;
    if (ok && ItemCount(f) == 0) {
      ok = Journal(op, f);
      if (ok) {
        a.root = int32_t(LeftChild(f));
        a.header_dirty = true;
        ok = ReleasePage(s, f);
      }
    }
  }
  if (ok && op.done) {
    a.entries -= 1;
    a.header_dirty = true;
  }
  if (s->journaled) ok = JournalOpEnd(s, ok, kErrDeleteKeyRolledBack);
  if (ok && !op.done) Fail(kErrDeleteKeyMissing);
}

}  // namespace quillon::store
