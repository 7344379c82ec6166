// The store checker: decodes a store's files with explicit bounds and checks headers, free
// chains, B-tree shape and order, entry counts and that every entry names a live record.
#include "store/check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_set>

#include "store/engine.h"

namespace quillon::store {
namespace {

// Why a read failed: the DOS number and what the host said.
std::string ReadFailure(const std::string& path, uint16_t error) {
  const dos::HostError host = dos::LastHostError();
  return "cannot read " + path + ": " +
         (host.error != 0 ? host.Text() + ", " : std::string()) + "DOS error " +
         std::to_string(error);
}

// Replaces out with the file's full contents. If the open fails, out keeps its old value; if a
// later read fails, it holds the chunks read so far, so callers must use it only on true.
bool ReadWhole(const std::string& path, std::string& out, std::string& error) {
  dos::Handle h = dos::kNoHandle;
  // Deny-none sharing lets other processes keep the file open for reading and writing meanwhile.
  const uint16_t opened = dos::Open(path, dos::kRead | dos::kDenyNone, h);
  if (opened != dos::kOk) {
    error = ReadFailure(path, opened);
    return false;
  }
  out.clear();
  char buf[32768];
  while (true) {
    uint16_t got = 0;
    if (const uint16_t e = dos::Read(h, buf, sizeof buf, got); e != dos::kOk) {
      // The message is built before the handle is closed, so the host error it quotes cannot be
      // one left by Close.
      error = ReadFailure(path, e);
      dos::Close(h);
      return false;
    }
    out.append(buf, got);
    // A short chunk marks the end of the file. A file of exactly 65536 bytes takes three reads,
    // the last returning 0 bytes.
    if (got < sizeof buf) break;
  }
  dos::Close(h);
  return true;
}

// Bounds-checked little-endian reads over a file image.
struct Bytes {
  // Held by reference: the string must outlive this view and must not be changed while offsets
  // into it are in use.
  const std::string& b;
  // The readers below index without a check of their own, so each offset has to be covered by a
  // call to this first.
  bool Has(uint64_t off, uint64_t n) const { return off + n <= b.size(); }
  uint8_t U8(uint64_t off) const { return uint8_t(b[size_t(off)]); }
  uint16_t U16(uint64_t off) const { return uint16_t(U8(off) | U8(off + 1) << 8); }
  // Each byte is widened to uint32_t before its shift, because a byte of 128 or more shifted left
  // by 24 would not fit a signed int.
  int32_t I32(uint64_t off) const {
    return int32_t(uint32_t(U8(off)) | uint32_t(U8(off + 1)) << 8 | uint32_t(U8(off + 2)) << 16 |
                   uint32_t(U8(off + 3)) << 24);
  }
};

// Takes integers only, so every conversion in f must be %lld; arguments that f does not use are
// ignored. Paths are joined on outside the format, since a percent sign in a name would be read as
// a conversion and long text would be cut at 255 characters.
std::string Fmt(const char* f, long long a = 0, long long b = 0, long long c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

// One key's header as stored in row 0 of the index file. The index is a grid: each row holds one
// page per key, and column is the byte offset of this key's page within a row, so page n starts at
// n * row + column.
struct KeyLayout {
  int32_t page_size = 0;
  int32_t k = 0;
  uint64_t column = 0;
  int32_t free_head = -1, free_count = 0, highest = 0, root = 0, entries = 0;
  bool duplicates = false;
};

// Both file images and the decoded headers. With no keys, ix stays empty and row stays 0. The
// counts and heads are copied as found; Load checks only the key count, the record length and the
// page sizes, so users of the other fields must check them.
struct Loaded {
  std::string dat, ix;
  std::string ix_path;  // the index file's name, for the problems found in it
  int32_t free_head = -1, free_count = 0, highest = 0, record_length = 0;
  int key_count = 0;
  uint8_t mark = 0;
  uint64_t row = 0;
  std::vector<KeyLayout> keys;  // 1-based; keys[0] unused
};

// Fails only where the layout itself cannot be worked out; inconsistent counts and chains are left
// for the callers to find. On false, l may be partly filled.
bool Load(const std::string& name, Loaded& l, std::string& error) {
  const StoreNames names = SplitStoreName(name);
  const std::string dat = ForceExtension(names.data, "DAT");
  if (!ReadWhole(dat, l.dat, error)) return false;
  Bytes d{l.dat};
  if (!d.Has(0, 21)) {
    error = "data file shorter than its header";
    return false;
  }
  l.free_head = d.I32(0);
  l.free_count = d.I32(4);
  l.highest = d.I32(8);
  l.record_length = d.I32(12);
  // Read as a signed byte, so a stored value of 128 or more turns negative and is refused by the
  // range check below.
  l.key_count = int8_t(d.U8(16));
  l.mark = d.U8(20);
  if (l.key_count < 0 || l.key_count > kMaxKeys) {
    error = Fmt("key count %lld outside 0 to 10", l.key_count);
    return false;
  }
  if (l.record_length < kMinRecordLength) {
    error = Fmt("record length %lld below 21", l.record_length);
    return false;
  }
  // Sized one larger than the key count so that key numbers index it directly.
  l.keys.assign(size_t(l.key_count) + 1, KeyLayout{});
  // A store without keys needs no index file, so none is opened.
  if (l.key_count == 0) return true;
  const std::string ix = ForceExtension(names.index, "IX");
  l.ix_path = ix;
  if (!ReadWhole(ix, l.ix, error)) return false;
  Bytes x{l.ix};
  uint64_t column = 0;
  for (int i = 1; i <= l.key_count; ++i) {
    KeyLayout& k = l.keys[size_t(i)];
    // Headers lie one page apart, so where key 2's header starts depends on key 1's page size.
    // That is why each size is validated before column moves on.
    if (!x.Has(column, 26)) {
      error = Fmt("index file too short for key %lld's header", i);
      return false;
    }
    k.column = column;
    k.page_size = x.I32(column + 12);
    // A page is 6 bytes of head plus 62 items of k + 9 bytes, which comes to 564 + 62 * k. A size
    // of 626 gives k = 1 and 2424 gives k = 30; anything that leaves a remainder or falls outside
    // that range is refused.
    if (k.page_size < 626 || (k.page_size - 564) % 62 != 0 || (k.page_size - 564) / 62 > 30) {
      error = Fmt("key %lld: invalid page size %lld", i, k.page_size);
      return false;
    }
    k.k = (k.page_size - 564) / 62;
    k.free_head = x.I32(column);
    k.free_count = x.I32(column + 4);
    k.highest = x.I32(column + 8);
    k.root = x.I32(column + 16);
    k.duplicates = x.U8(column + 20) != 0;
    k.entries = x.I32(column + 22);
    column += uint64_t(k.page_size);
  }
  // After the loop column is the sum of all page sizes, which is the length of one row and the
  // stride between successive pages of the same key.
  l.row = column;
  return true;
}

// Walks a free chain; answers the slots in it.
std::vector<int32_t> WalkChain(const Bytes& f, int32_t head, int32_t count, int32_t highest,
                               uint64_t stride, uint64_t base, const std::string& what,
                               std::vector<std::string>& problems) {
  // Each free slot holds the number of the next one in its first four bytes, and -1 ends the
  // chain. When the walk stops at damage, the slots found up to then are still returned.
  std::vector<int32_t> chain;
  std::unordered_set<int32_t> seen;
  int32_t at = head;
  while (at != -1) {
    if (at < 1 || at > highest) {
      problems.push_back(what + Fmt(": free chain names slot %lld outside 1 to %lld", at, highest));
      break;
    }
    // A chain that returns to an earlier slot would otherwise never reach -1.
    if (!seen.insert(at).second) {
      problems.push_back(what + Fmt(": free chain loops at slot %lld", at));
      break;
    }
    chain.push_back(at);
    if (int64_t(chain.size()) > int64_t(highest)) break;
    // Data slots use the record length as stride and base 0; index pages use the row length and
    // the key's column.
    const uint64_t off = uint64_t(at) * stride + base;
    if (!f.Has(off, 4)) {
      problems.push_back(what + Fmt(": free slot %lld lies beyond the end of the file", at));
      break;
    }
    at = f.I32(off);
  }
  // Also reported after a walk that stopped early, so one broken link can yield two problems.
  if (int32_t(chain.size()) != count) {
    problems.push_back(what + Fmt(": free chain holds %lld slots, header says %lld",
                                  (long long)chain.size(), count));
  }
  return chain;
}

struct Entry {
  std::string key;
  int32_t record;
};

// Orders by key bytes compared as unsigned values, then shorter before longer, so AB sorts before
// ABC. With duplicates allowed, equal keys are ordered by record number: AB with record 3 comes
// before AB with record 7. Without them equal keys give 0, which Run reports as out of order.
int CompareEntries(const Entry& a, const Entry& b, bool dup) {
  const int c = std::memcmp(a.key.data(), b.key.data(), std::min(a.key.size(), b.key.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.key.size() != b.key.size()) return a.key.size() < b.key.size() ? -1 : 1;
  if (!dup) return 0;
  return a.record < b.record ? -1 : (a.record > b.record ? 1 : 0);
}

// Walks one key's tree depth first and collects its entries in key order. It keeps references to
// the caller's objects, so it must not outlive them. Once broken is set every level of the
// recursion unwinds, and entries, pages and items cover only the part visited.
struct TreeWalk {
  const Loaded& l;
  const KeyLayout& k;
  int key;
  const std::unordered_set<int32_t>& free_pages;
  std::vector<std::string>& problems;
  std::unordered_set<int32_t> seen;
  std::vector<Entry> entries;
  int leaf_depth = -1;
  int32_t pages = 0;
  int64_t items = 0;
  bool broken = false;

  std::string Where(int32_t page) const {
    return l.ix_path + Fmt(" key %lld page %lld: ", key, page);
  }

  // The depth, range and repeat checks come before any byte of the page is read, so a corrupt
  // child number can neither recurse without end nor lead to a read outside the image.
  void Walk(int32_t page, int depth, bool root) {
    if (broken) return;
    if (depth > kMaxDepth) {
      problems.push_back(Where(page) + "tree deeper than 8 levels");
      broken = true;
      return;
    }
    if (page < 1 || page > k.highest) {
      problems.push_back(Where(page) + Fmt("page number outside 1 to %lld", k.highest));
      broken = true;
      return;
    }
    if (!seen.insert(page).second) {
      problems.push_back(Where(page) + "reachable twice");
      broken = true;
      return;
    }
    // Reported without stopping: the page can still be decoded, and the rest of the tree is worth
    // checking.
    if (free_pages.count(page) != 0) problems.push_back(Where(page) + "in the tree and also free");
    Bytes x{l.ix};
    const uint64_t off = uint64_t(page) * l.row + k.column;
    if (!x.Has(off, uint64_t(k.page_size))) {
      problems.push_back(Where(page) + "beyond the end of the index file");
      broken = true;
      return;
    }
    const int m = x.U16(off);
    ++pages;
    items += m;
    // A root may hold fewer than kMinItems, but not zero. Too few items in another page is only
    // reported, while a count of zero or above the maximum ends the walk, because the items could
    // not be located reliably.
    if (m > kMaxItems || m < 1 || (!root && m < kMinItems)) {
      problems.push_back(Where(page) + Fmt("holds %lld items", m));
      if (m > kMaxItems || m < 1) {
        broken = true;
        return;
      }
    }
    const int32_t left = x.I32(off + 2);
    const uint64_t item_size = uint64_t(k.k) + 9;
    // Child 0 is the leftmost pointer in the page head; child i is stored with item i and leads to
    // the keys after it. An item is the record number (4 bytes), the child (4), the key length (1)
    // and k key bytes.
    auto child_of = [&](int i) { return i == 0 ? left : x.I32(off + 6 + uint64_t(i - 1) * item_size + 4); };
    const bool leaf = left == 0;
    if (leaf) {
      // The first leaf reached sets the depth that all later leaves must share, as the tree has to
      // be balanced.
      if (leaf_depth == -1) leaf_depth = depth;
      if (leaf_depth != depth) {
        problems.push_back(Where(page) + Fmt("leaf at depth %lld, others at %lld", depth, leaf_depth));
      }
    }
    // In-order traversal: child 0, item 1, child 1, item 2 and so on. The ordering check in Run
    // relies on entries being gathered in this sequence.
    for (int i = 0; i <= m; ++i) {
      if (i > 0) {
        const uint64_t it = off + 6 + uint64_t(i - 1) * item_size;
        const int len = x.U8(it + 8);
        // A length above k would take bytes of the next item into the key, so the walk stops here.
        if (len > k.k) {
          problems.push_back(Where(page) + Fmt("item %lld uses %lld key bytes", i, len));
          broken = true;
          return;
        }
        entries.push_back(Entry{l.ix.substr(size_t(it + 9), size_t(len)), x.I32(it)});
      }
      const int32_t c = child_of(i);
      // A leaf has no children at all and an inner page has all of them, so one zero among nonzero
      // children, or the reverse, is a fault in the page.
      if (leaf != (c == 0)) {
        problems.push_back(Where(page) + Fmt("item %lld: child %lld in a page whose leftmost is %lld", i, c, left));
      }
      if (c != 0) Walk(c, depth + 1, false);
      if (broken) return;
    }
  }
};

// Bytes the data file holds behind the highest record its header counts. Every writer
// grows the file before it counts a slot, so they are slots a writer added and died before
// counting (with the mark set), or bytes something else appended.
std::string BeyondTheHeader(const Loaded& l, uint64_t need) {
  // Needs a file longer than need, since the subtraction is unsigned; Run calls it only in that
  // case. With 100-byte records and highest 4, need is 500, so a 750-byte file has 250 extra
  // bytes: 2 whole slots and 50 bytes of a third.
  const uint64_t extra = l.dat.size() - need, L = uint64_t(l.record_length);
  const uint64_t whole = extra / L, partial = extra % L;
  std::string what = Fmt("data file holds %lld bytes beyond highest record %lld: ",
                         (long long)extra, l.highest);
  char slots[96];
  std::snprintf(slots, sizeof slots, "%llu whole slot%s and %llu bytes of a partial one",
                (unsigned long long)whole, whole == 1 ? "" : "s", (unsigned long long)partial);
  what += slots;
  if (l.mark != 0) return what + " (a writer died before counting them; rebuild recovers them)";
  bool zero = true;
  for (uint64_t i = need; i < l.dat.size() && zero; ++i) zero = l.dat[size_t(i)] == 0;
  return what + (zero ? ", all zero bytes" : ", not all zero") +
         " (appended while no writer was counting them)";
}

// Returns false only when Load fails. Damage found later goes into r.problems and the result is
// still true, so callers must look at the problems to learn whether the store is consistent.
bool Run(const std::string& name, CheckReport& r, std::vector<std::vector<Entry>>* all_entries) {
  Loaded l;
  std::string error;
  if (!Load(name, l, error)) {
    r.problems.push_back(error);
    return false;
  }
  StoreFigures& fig = r.figures;
  fig.record_length = l.record_length;
  fig.key_count = l.key_count;
  fig.highest = l.highest;
  fig.free_records = l.free_count;
  fig.modified_mark = l.mark;
  Bytes d{l.dat};
  auto& p = r.problems;
  if (l.mark != 0) p.push_back("ModifiedMark is set: changes were not closed cleanly");
  if (l.highest < 0) p.push_back(Fmt("highest record %lld is negative", l.highest));
  if (l.free_count < 0 || l.free_count > std::max(0, l.highest)) {
    p.push_back(Fmt("free count %lld outside 0 to %lld", l.free_count, l.highest));
  }
  // Slot 0 holds the header, so records 1 to highest need highest + 1 slots. A negative highest is
  // treated as 0 here.
  const uint64_t need = (uint64_t(std::max(0, l.highest)) + 1) * uint64_t(l.record_length);
  if (l.dat.size() < need) {
    p.push_back(Fmt("data file is %lld bytes, highest record %lld needs %lld",
                    (long long)l.dat.size(), l.highest, (long long)need));
  } else if (l.dat.size() > need) {
    p.push_back(BeyondTheHeader(l, need));
  }
  const std::vector<int32_t> free_records =
      WalkChain(d, l.free_head, l.free_count, l.highest, uint64_t(l.record_length), 0, "data", p);
  // Kept for the whole key loop, where index entries that name a freed record are looked up in it.
  const std::unordered_set<int32_t> free_set(free_records.begin(), free_records.end());
  int32_t max_highest = 0;
  for (int i = 1; i <= l.key_count; ++i) {
    const KeyLayout& k = l.keys[size_t(i)];
    KeyFigures kf;
    kf.key_length = k.k;
    kf.duplicates = k.duplicates;
    kf.header_entries = k.entries;
    kf.highest = k.highest;
    kf.free_pages = k.free_count;
    max_highest = std::max(max_highest, k.highest);
    const std::string what = Fmt("key %lld", i);
    Bytes x{l.ix};
    const std::vector<int32_t> fp =
        WalkChain(x, k.free_head, k.free_count, k.highest, l.row, k.column, what, p);
    const std::unordered_set<int32_t> free_pages(fp.begin(), fp.end());
    TreeWalk w{l, k, i, free_pages, p};
    // A root of 0 is an empty tree: nothing is walked, and height, pages and fill stay 0.
    if (k.root != 0) w.Walk(k.root, 1, true);
    // The count found by walking; header_entries holds the count the header claims, so the two can
    // be compared.
    kf.entries = int32_t(w.entries.size());
    kf.height = w.leaf_depth < 0 ? 0 : w.leaf_depth;
    kf.pages = w.pages;
    kf.fill = w.pages == 0 ? 0 : double(w.items) / (double(w.pages) * kMaxItems);
    // A walk that stopped early has only part of the entries, which would make the order and count
    // checks report differences that follow from the stop itself.
    if (!w.broken) {
      for (size_t j = 1; j < w.entries.size(); ++j) {
        if (CompareEntries(w.entries[j - 1], w.entries[j], k.duplicates) >= 0) {
          p.push_back(what + Fmt(": entries %lld and %lld out of order", (long long)j, (long long)j + 1));
          break;
        }
      }
      if (int32_t(w.entries.size()) != k.entries) {
        p.push_back(what + Fmt(": %lld entries in the tree, header says %lld",
                               (long long)w.entries.size(), k.entries));
      }
      // Tree pages and free pages are separate slots within 1 to highest, so their sum may not
      // exceed it. The sum is taken in 64 bits to avoid overflow.
      if (int64_t(w.pages) + k.free_count > k.highest) {
        p.push_back(what + Fmt(": %lld pages in use and %lld free exceed the highest %lld",
                               w.pages, k.free_count, k.highest));
      }
      for (const Entry& e : w.entries) {
        // Live means within 1 to highest and not on the free chain. One report per key is enough,
        // hence the break.
        if (e.record < 1 || e.record > l.highest || free_set.count(e.record) != 0) {
          p.push_back(what + Fmt(": entry names record %lld, which is not live", e.record));
          break;
        }
      }
    }
    // Pushed for each key, so that key i is always at index i - 1.
    if (all_entries != nullptr) (*all_entries).push_back(w.entries);
    fig.keys.push_back(kf);
  }
  // Page numbers start at 1 because row 0 holds the headers, so the key with the largest highest
  // page sets how many rows the file must have.
  if (l.key_count > 0 && l.ix.size() < (uint64_t(max_highest) + 1) * l.row) {
    p.push_back(Fmt("index file is %lld bytes, %lld rows need %lld", (long long)l.ix.size(),
                    max_highest + 1, (long long)((uint64_t(max_highest) + 1) * l.row)));
  }
  return true;
}

}  // namespace

CheckReport CheckStore(const std::string& name) {
  CheckReport r;
  // The result can be ignored because a load failure is itself recorded as a problem.
  Run(name, r, nullptr);
  return r;
}

bool ReadStoreFigures(const std::string& name, StoreFigures& figures, std::string& error) {
  CheckReport r;
  // A damaged store still gives figures; only one that cannot be loaded fails, with the load error
  // as the first problem.
  if (!Run(name, r, nullptr)) {
    error = r.problems.empty() ? "unreadable" : r.problems.front();
    return false;
  }
  figures = r.figures;
  return true;
}

bool ReadKeyEntries(const std::string& name, int key, std::vector<KeyEntry>& entries,
                    std::string& error) {
  CheckReport r;
  std::vector<std::vector<Entry>> all;
  if (!Run(name, r, &all)) {
    error = r.problems.empty() ? "unreadable" : r.problems.front();
    return false;
  }
  // Checked after the run, because the number of keys is known only once the header has been read.
  if (key < 1 || key > int(all.size())) {
    error = Fmt("key %lld outside 1 to %lld", key, (long long)all.size());
    return false;
  }
  entries.clear();
  for (const Entry& e : all[size_t(key - 1)]) entries.push_back(KeyEntry{e.record, e.key});
  return true;
}

bool ReadLiveRecords(const std::string& name,
                     std::vector<std::pair<int32_t, std::string>>& records, std::string& error,
                     bool salvage) {
  Loaded l;
  if (!Load(name, l, error)) return false;
  Bytes d{l.dat};
  const uint64_t L = uint64_t(l.record_length);
  int32_t highest = l.highest;
  if (salvage) {
    // Whole slots in the file less the header slot, guarded so that a file shorter than one slot
    // does not wrap below zero. With 100-byte records and 750 bytes there are 7 slots, so records
    // go up to 6: a header highest of 9 is lowered to 6, and one of 4 stays 4.
    const uint64_t whole = l.dat.size() / L == 0 ? 0 : l.dat.size() / L - 1;
    highest = int32_t(std::min<uint64_t>(uint64_t(std::max(0, highest)), whole));
  }
  std::vector<std::string> problems;
  // Salvage has no use for the count, and passing -1 only adds a problem that the next test
  // ignores. Without salvage any fault in the chain is fatal, since free slots could then not be
  // told from records.
  const std::vector<int32_t> chain =
      WalkChain(d, l.free_head, salvage ? -1 : l.free_count, highest, L, 0, "data", problems);
  if (!salvage && !problems.empty()) {
    error = problems.front();
    return false;
  }
  const std::unordered_set<int32_t> free_set(chain.begin(), chain.end());
  records.clear();
  for (int32_t n = 1; n <= highest; ++n) {
    if (free_set.count(n) != 0) continue;
    const uint64_t off = uint64_t(n) * L;
    if (!d.Has(off, L)) {
      error = Fmt("record %lld lies beyond the end of the data file", n);
      return false;
    }
    // The whole slot is copied, at its full record length, with its record number beside it.
    records.emplace_back(n, l.dat.substr(size_t(off), size_t(L)));
  }
  return true;
}

bool ReadJournal(const std::string& name, JournalReport& report, std::string& error) {
  report = JournalReport{};
  // The store is loaded first because the size of a journalled page depends on its key's k.
  Loaded l;
  if (!Load(name, l, error)) return false;
  const std::string dia = ForceExtension(SplitStoreName(name).data, "DIA");
  std::string j;
  if (!ReadWhole(dia, j, error)) return false;
  Bytes b{j};
  // A 1-byte file is an empty journal; so is one whose first word is the end mark.
  if (j.size() <= 1) return true;
  uint64_t at = 1;
  if (b.Has(at, 2) && b.U16(at) == 2000) return true;
  // Set before any record is decoded, so a journal that proves cut off or invalid also counts as
  // pending.
  report.pending = true;
  while (b.Has(at, 2)) {
    const uint16_t word = b.U16(at);
    if (word == 2000) break;
    JournalRecord r;
    r.offset = at;
    // The type word of a page record is its item count, so values 1 to 62 both identify the record
    // and give its length.
    if (word >= 1 && word <= 62) {
      if (!b.Has(at, 3)) {
        report.cut_off = true;
        break;
      }
      r.kind = JournalRecord::kPage;
      r.items = word;
      r.area = b.U8(at + 2);
      if (r.area < 1 || r.area > l.key_count) {
        report.invalid_word = word;  // the replay cannot place a page of an unknown key
        report.invalid_offset = at;
        break;
      }
      // For 3 items of a key with k = 10 the body is 3 * 19 = 57 bytes. The page number is then at
      // offset 63, the leftmost child at 67, and the next record starts at 71.
      const uint64_t body = uint64_t(word) * uint64_t(l.keys[size_t(r.area)].k + 9);
      if (!b.Has(at, 6 + body + 8)) {
        report.cut_off = true;
        break;
      }
      r.page = b.I32(at + 6 + body);
      r.leftmost = b.I32(at + 10 + body);
      at += 6 + body + 8;
    } else if (word == 1000) {
      if (!b.Has(at, 34)) {
        report.cut_off = true;
        break;
      }
      r.kind = JournalRecord::kHeader;
      r.area = b.U16(at + 2);
      r.free_head = b.I32(at + 4);
      r.free_count = b.I32(at + 8);
      r.highest = b.I32(at + 12);
      // Area 0 carries no root or entry count, so those fields keep their defaults.
      if (r.area > 0) {
        r.root = b.I32(at + 20);
        r.entries = b.I32(at + 26);
      }
      r.link = b.I32(at + 30);
      at += 34;
    } else {
      report.invalid_word = word;
      report.invalid_offset = at;
      break;
    }
    report.records.push_back(r);
  }
  // Every break above leaves at least two bytes from at onward, so this holds only when the loop
  // ran out with a single byte left.
  if (at == j.size() - 1) report.cut_off = true;  // one byte of a type word
  return true;
}

bool ReadVarRecordBytes(const std::string& name, int32_t number, std::string& bytes,
                        int32_t& sections, std::string& error) {
  Loaded l;
  if (!Load(name, l, error)) return false;
  Bytes d{l.dat};
  const int32_t S = l.record_length;
  bytes.clear();
  sections = 0;
  // Below 8 bytes a continuation section would have no room for data once its 7 bytes of overhead
  // are taken.
  if (S < 8) {
    error = "record length too short for sections";
    return false;
  }
  std::unordered_set<int32_t> seen;
  int32_t at = number;
  bool first = true;
  // Follows the chain until a link of 0. A starting number of 0 therefore gives an empty record
  // with no sections.
  while (at != 0) {
    if (at < 1 || !d.Has(uint64_t(at) * uint64_t(S), uint64_t(S))) {
      error = Fmt("section %lld lies outside the data file", at);
      return false;
    }
    if (!seen.insert(at).second) {
      error = Fmt("section chain comes back to section %lld", at);
      return false;
    }
    const uint64_t off = uint64_t(at) * uint64_t(S);
    const uint16_t count = d.U16(off + uint64_t(S) - 6);
    // Each section ends in a 2-byte count and a 4-byte link, and those after the first also give
    // up their leading byte. With 100-byte slots the first holds 94 bytes and later ones 93, so
    // 150 bytes fill two sections as 94 + 56.
    const int32_t room = first ? S - 6 : S - 7;
    if (count > room) {
      error = Fmt("section %lld claims %lld bytes, it holds %lld", at, count, room);
      return false;
    }
    bytes.append(l.dat, size_t(off) + (first ? 0 : 1), count);
    ++sections;
    if (bytes.size() > 65535) {
      error = "record longer than 65535 bytes";
      return false;
    }
    at = d.I32(off + uint64_t(S) - 4);
    first = false;
  }
  return true;
}

}  // namespace quillon::store
