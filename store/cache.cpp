// The page cache shared by all open stores: an LRU ring of page frames with a table that
// finds the frame of (store, key, page) without walking the ring, and the checks of pages
// read from the file (a frame holds a page as the file does).
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/checks.h"
#include "platform/heap.h"
#include "store/engine.h"

namespace quillon::store {
namespace heap = platform::heap;

// --- Frame index ----------------------------------------------------------------------------

void FrameIndex::Clear() {
  owners_.clear();
  last_ = 0;
}

FrameIndex::Pages* FrameIndex::Of(const StoreBlock* owner) {
  if (last_ < owners_.size() && owners_[last_].owner == owner) return &owners_[last_];
  for (size_t i = 0; i < owners_.size(); ++i) {
    if (owners_[i].owner == owner) {
      last_ = i;
      return &owners_[i];
    }
  }
  return nullptr;
}

FrameIndex::Entry* FrameIndex::Find(const StoreBlock* owner, uint8_t key, int32_t page) {
  Pages* p = Of(owner);
  if (p == nullptr || key >= p->keys.size() || page < 0) return nullptr;
  std::vector<Entry>& v = p->keys[key];
  if (uint32_t(page) >= v.size() || v[size_t(page)].frame == nullptr) return nullptr;
  return &v[size_t(page)];
}

FrameIndex::Entry* FrameIndex::Insert(PageFrame* frame) {
  Pages* p = Of(frame->owner);
  if (p == nullptr) {
    owners_.push_back(Pages{frame->owner, {}});
    last_ = owners_.size() - 1;
    p = &owners_.back();
  }
  if (frame->key >= p->keys.size()) p->keys.resize(size_t(frame->key) + 1);
  std::vector<Entry>& v = p->keys[frame->key];
  const size_t page = size_t(uint32_t(frame->page));
  if (page >= v.size()) v.resize(std::max(page + 1, 2 * v.size()));
  v[page] = Entry{frame, 0};
  return &v[page];
}

void FrameIndex::Erase(const PageFrame* frame) {
  Pages* p = Of(frame->owner);
  if (p == nullptr || frame->key >= p->keys.size()) return;
  std::vector<Entry>& v = p->keys[frame->key];
  const size_t page = size_t(uint32_t(frame->page));
  if (page < v.size() && v[page].frame == frame) v[page] = Entry{};
}

void FrameIndex::Forget(const StoreBlock* owner) {
  if (Of(owner) == nullptr) return;
  owners_.erase(owners_.begin() + std::ptrdiff_t(last_));
  last_ = 0;
}

// --- Ring -----------------------------------------------------------------------------------

namespace {

PageCache& Cache() { return TheEngine().cache; }

// From this many frames on, a hit moves its frame only when it is no longer among the most
// recent quarter (see GetPage).
constexpr uint32_t kLazyOrderFrames = 1024;

// Moves the frame to the most-recently-used place, just before the head.
void Touch(PageFrame* f) {
  PageCache& c = Cache();
  if (f == c.head) {
    if (f == c.free_tail) c.free_tail = nullptr;  // it was the last free one at the head
    c.head = f->next;
    return;
  }
  if (f->next == c.head) return;  // already the most recent
  f->prev->next = f->next;
  f->next->prev = f->prev;
  PageFrame* mru = c.head->prev;
  mru->next = f;
  f->prev = mru;
  f->next = c.head;
  c.head->prev = f;
}

// Enters a frame that just got its owner into the owner's list.
void Link(PageFrame* f) {
  StoreBlock* s = f->owner;
  f->owned_prev = nullptr;
  f->owned_next = s->owned;
  if (s->owned != nullptr) s->owned->owned_prev = f;
  s->owned = f;
  f->listed = true;
}

void Unlink(PageFrame* f) {
  if (!f->listed) return;
  if (f->owned_prev != nullptr) {
    f->owned_prev->owned_next = f->owned_next;
  } else {
    f->owner->owned = f->owned_next;
  }
  if (f->owned_next != nullptr) f->owned_next->owned_prev = f->owned_prev;
  f->owned_prev = f->owned_next = nullptr;
  f->listed = false;
}

// Frees the frame where it stands in the ring; a caller that keeps the free frames
// gathered at the head says so afterwards.
void Unown(PageFrame* f) {
  PageCache& c = Cache();
  if (f->owner != nullptr) {
    c.index.Erase(f);
    c.scattered = true;
  }
  Unlink(f);
  f->owner = nullptr;
  f->dirty = false;
  f->journaled = false;
}

#if defined(QUILLON_CHECKS)
// The free frames are the run from the head to free_tail, unless marked scattered.
bool FreeFramesGathered() {
  const PageCache& c = Cache();
  if (c.scattered || c.head == nullptr || c.frames > 4096) return true;
  const PageFrame* f = c.head;
  bool in_run = c.free_tail != nullptr;
  for (uint32_t i = 0; i < c.frames; ++i, f = f->next) {
    if ((f->owner == nullptr) != in_run) return false;
    if (f == c.free_tail) in_run = false;
  }
  return true;
}
#endif

// Going once around the ring from the head, every owned frame moves to the most recent
// end: free frames gather at the head, in their previous order, and are reused first.
void Requeue() {
  PageCache& c = Cache();
  if (c.head == nullptr) return;
  std::vector<PageFrame*> order;
  order.reserve(c.frames);
  PageFrame* f = c.head;
  for (uint32_t i = 0; i < c.frames; ++i, f = f->next) {
    if (f->owner == nullptr) order.push_back(f);
  }
  for (uint32_t i = 0; i < c.frames; ++i, f = f->next) {
    if (f->owner != nullptr) order.push_back(f);
  }
  const size_t n = order.size();
  for (size_t i = 0; i < n; ++i) {
    order[i]->next = order[(i + 1) % n];
    order[(i + 1) % n]->prev = order[i];
  }
  c.head = order[0];
  c.free_tail = nullptr;
  for (size_t i = 0; i < n && order[i]->owner == nullptr; ++i) c.free_tail = order[i];
  c.scattered = false;
}

// What Requeue does for one frame just freed while the other free frames stand gathered at
// the head: it joins the end of their run, the owned frames keep their order. A delete that
// merges pages would otherwise go round a cache of many thousand frames at every merge.
void RequeueFreed(PageFrame* f) {
  PageCache& c = Cache();
  if (c.scattered) {
    Requeue();
    return;
  }
  if (f == c.free_tail) return;
  if (f == c.head) c.head = f->next;
  f->prev->next = f->next;
  f->next->prev = f->prev;
  PageFrame* after = c.free_tail != nullptr ? c.free_tail : c.head->prev;
  f->prev = after;
  f->next = after->next;
  after->next->prev = f;
  after->next = f;
  if (c.free_tail == nullptr) c.head = f;
  c.free_tail = f;
}

// What one frame takes from the heap, as AllocPageBuffer counts it.
size_t FrameCost() { return std::max<size_t>(kFrameBytes, sizeof(PageFrame)); }

// The heap a frame built with room for `capacity` bytes of image takes, as the arena
// rounds it; an image moved to a block of its own adds its block.
size_t Rounded(size_t n) { return (n + 15) / 16 * 16; }
size_t FrameBytes(uint32_t capacity) { return Rounded(sizeof(PageFrame) + capacity); }
size_t HeldBytes(const PageFrame* f) {
  return FrameBytes(f->built) + (f->capacity != f->built ? Rounded(f->capacity) : 0);
}

// The image a frame built now gets: room for the largest page of the open stores, and
// for the largest page there is while none is open.
uint32_t ImageCapacity() {
  uint32_t largest = 0;
  for (const StoreBlock* s : TheEngine().open) {
    for (int key = 1; key <= s->key_count; ++key) {
      largest = std::max(largest, uint32_t(s->areas[key].slot_size));
    }
  }
  return largest == 0 ? kImageBytes : std::min(largest, kImageBytes);
}

PageFrame* BuildFrame(uint32_t capacity) {
  void* p = heap::Allocate(sizeof(PageFrame) + capacity);
  if (p == nullptr) return nullptr;
  PageFrame* f = new (p) PageFrame();
  f->image = static_cast<uint8_t*>(p) + sizeof(PageFrame);
  f->capacity = f->built = uint16_t(capacity);
  std::memset(f->image, 0, capacity);
  Cache().bytes += FrameBytes(capacity);
  return f;
}

void FreeFrame(PageFrame* f) {
  Cache().bytes -= HeldBytes(f);
  if (f->capacity != f->built) heap::Free(f->image);
  heap::Free(f);
}

// A frame reused for a page larger than its image gets a larger one (a store with larger
// pages opened after the frame was built). False: the heap has no room for it.
bool FitImage(PageFrame* f, uint32_t size) {
  if (f->capacity >= size) return true;
  const uint32_t capacity = std::max(size, ImageCapacity());
  void* image = heap::Allocate(capacity);
  if (image == nullptr) {
    Fail(kErrFewFrames);
    return false;
  }
  PageCache& c = Cache();
  c.bytes -= HeldBytes(f);
  if (f->capacity != f->built) heap::Free(f->image);
  f->image = static_cast<uint8_t*>(image);
  f->capacity = uint16_t(capacity);
  c.bytes += HeldBytes(f);
  return true;
}

// What the caches would take to hold every page and every record of the open stores.
void StoreNeeds(uint64_t& pages, uint64_t& records) {
  pages = records = 0;
  for (const StoreBlock* s : TheEngine().open) {
    for (int key = 1; key <= s->key_count; ++key) {
      pages += uint64_t(uint32_t(s->areas[key].highest)) *
               FrameBytes(uint32_t(s->areas[key].slot_size));
    }
    records += RecordCacheNeed(s);
  }
}

// A cache's part of the budget: all of it while the stores need nothing yet.
size_t Part(uint64_t need, uint64_t pages, uint64_t records) {
  const size_t budget = Cache().budget;
  if (pages + records == 0) return budget;
  return size_t(double(budget) * double(need) / double(pages + records));
}

// One more frame, built when every frame holds a page and the cache may still grow: up to
// the frames AllocPageBuffer found room for, while the page cache stays within its part of
// the budget. It joins the ring at the least recent end.
PageFrame* Grow() {
  PageCache& c = Cache();
  if (c.frames >= c.ceiling) return nullptr;
  const uint32_t capacity = ImageCapacity();
  const size_t cost = FrameBytes(capacity);
  // The stores' needs change slowly (they grow by a page or a record at a time): the
  // limit is worked out again every 256 frames built or refused.
  if (c.limit_age++ % 256 == 0) {
    uint64_t pages = 0, records = 0;
    StoreNeeds(pages, records);
    c.page_limit = Part(pages, pages, records);
  }
  if (c.bytes + cost > c.page_limit) return nullptr;
  if (heap::MemAvail() < c.margin + cost || heap::MaxAvail() < cost) return nullptr;
  PageFrame* f = BuildFrame(capacity);
  if (f == nullptr) return nullptr;
  f->next = c.head;
  f->prev = c.head->prev;
  c.head->prev->next = f;
  c.head->prev = f;
  c.head = f;
  c.frames += 1;
  return f;
}

// The least recently used frame, emptied for a new page (written first when dirty). A cache
// that has not yet grown to what it may hold builds a frame instead of emptying one, so it
// takes from the heap what the program's pages need and no more.
PageFrame* Evict() {
  PageCache& c = Cache();
  PageFrame* f = c.head;
  if (f->owner != nullptr) {
    if (PageFrame* fresh = Grow()) {  // built at the head, with no free frame there
      if (c.free_tail == nullptr) c.free_tail = fresh;
      return fresh;
    }
  }
  QUILLON_CHECK(f->owner == nullptr || c.handed - f->handed_at >= 8,
                "the cache reuses a frame it handed out fewer than 8 operations before");
  if (f->owner != nullptr && f->dirty && !WritePage(f)) return nullptr;
  // The head is freed in place: it is, or starts, the run of free frames at the head.
  const bool scattered = c.scattered;
  Unown(f);
  c.scattered = scattered;
  if (c.free_tail == nullptr) c.free_tail = f;
  QUILLON_CHECK(FreeFramesGathered(), "the free frames stand gathered at the cache's head");
  return f;
}

}  // namespace

void SetItemCount(PageFrame* f, int m) { Put16(f->image, uint16_t(m)); }
uint32_t LeftChild(const PageFrame* f) { return Get32(f->image + 2); }
void SetLeftChild(PageFrame* f, uint32_t child) { Put32(f->image + 2, child); }

bool ExpandPage(StoreBlock* s, int key, const uint8_t* disk, uint32_t size, PageFrame* f) {
  const AreaState& a = s->areas[key];
  const uint32_t k = a.key_length;
  const uint32_t m = Get16(disk);
  const uint32_t highest = uint32_t(a.highest);
  if (m > uint32_t(kMaxItems) || 6 + m * (k + 9) > size) {
    NoteDamage(s->index.path, key, 0, 0, "item count " + std::to_string(m) + " above 62");
    Fail(kErrDamaged);
    return false;
  }
  const uint32_t left = Get32(disk + 2);
  if (left > highest) {
    NoteDamage(s->index.path, key, 0, 0,
               "left child " + std::to_string(left) + " beyond the highest page " +
                   std::to_string(highest));
    Fail(kErrDamaged);
    return false;
  }
  for (uint32_t i = 0; i < m; ++i) {
    const uint8_t* in = disk + 6 + i * (k + 9);
    const uint32_t child = Get32(in + 4);
    // Leaves have no children at all; inner pages have one for every item.
    if (in[8] > k || child > highest || (child == 0) != (left == 0)) {
      const std::string why =
          in[8] > k ? "used key length " + std::to_string(in[8]) + " above " + std::to_string(k)
          : child > highest
              ? "child " + std::to_string(child) + " beyond the highest page " +
                    std::to_string(highest)
              : std::string("a leaf's item with a child, or an inner page's without");
      NoteDamage(s->index.path, key, 0, 0, "item " + std::to_string(i + 1) + ": " + why);
      Fail(kErrDamaged);
      return false;
    }
  }
  if (!FitImage(f, size)) return false;
  std::memcpy(f->image, disk, 6 + m * (k + 9));
  f->stride = uint8_t(k + 9);
  return true;
}

uint32_t PackPage(const PageFrame* f, uint8_t key_length, uint8_t* disk) {
  const uint32_t k = key_length;
  const uint32_t m = std::min<uint32_t>(ItemCount(f), kMaxItems);
  const uint32_t n = 6 + m * (k + 9);
  std::memcpy(disk, f->image, n);
  return n;
}

PageFrame* GetPage(StoreBlock* s, int key, int32_t page) {
  PageCache& c = Cache();
  if (page < 1 || page > s->areas[key].highest) {
    NoteDamage(s->index.path, key, page, 0,
               "a page number outside 1 to " + std::to_string(s->areas[key].highest));
    Fail(kErrDamaged);
    return nullptr;
  }
  if (c.head == nullptr) {
    Fail(kErrFewFrames);
    return nullptr;
  }
  c.uses += 1;
#if defined(QUILLON_CHECKS)
  c.handed += 1;
#endif
  if (FrameIndex::Entry* hit = c.index.Find(s, uint8_t(key), page)) {
#if defined(QUILLON_CHECKS)
    hit->frame->handed_at = c.handed;
#endif
    // In a large cache a frame that moved to the recent end lately is far from the head:
    // it stays where it is, which spares the ring's pointers (and their cache misses) on
    // most hits. Small caches keep the exact order.
    if (c.frames < kLazyOrderFrames || c.uses - hit->used >= c.frames / 4) {
      Touch(hit->frame);
      hit->used = c.uses;
    }
    // The page's items are asked for from memory at once: the binary search that follows
    // then waits for one page instead of one line per step.
    const PageFrame* f = hit->frame;
    const uint32_t bytes = 6 + uint32_t(ItemCount(f)) * f->stride;
    for (uint32_t at = 64; at < bytes; at += 64) __builtin_prefetch(f->image + at);
    return hit->frame;
  }
  PageFrame* f = Evict();
  if (f == nullptr) return nullptr;
  uint8_t disk[kImageBytes];
  const uint32_t size = uint32_t(s->areas[key].slot_size);
  if (!FileReadAt(s->index, PageOffset(s, key, page), disk, size) ||
      !ExpandPage(s, key, disk, size, f)) {
    ErrorDetail& d = StoreErrorDetail;
    if (d.valid && d.file == s->index.path && d.page == 0) {
      d.key = key;
      d.page = page;
    }
    return nullptr;
  }
  f->owner = s;
  f->key = uint8_t(key);
  f->page = page;
  f->dirty = false;
  f->journaled = false;
#if defined(QUILLON_CHECKS)
  f->handed_at = c.handed;
#endif
  c.index.Insert(f)->used = c.uses;
  Link(f);
  Touch(f);
  return f;
}

PageFrame* NewPage(StoreBlock* s, int key) {
  PageCache& c = Cache();
  if (c.head == nullptr) {
    Fail(kErrFewFrames);
    return nullptr;
  }
#if defined(QUILLON_CHECKS)
  c.handed += 1;
#endif
  PageFrame* f = Evict();
  if (f == nullptr) return nullptr;
  int32_t page = 0;
  if (!AllocateSlot(s, key, page)) return nullptr;
  if (c.index.Find(s, uint8_t(key), page) != nullptr) {  // the free chain named a live page
    NoteDamage(s->index.path, key, page, 0, "the free chain names a page in use");
    Fail(kErrDamaged);
    return nullptr;
  }
  if (!FitImage(f, uint32_t(s->areas[key].slot_size))) return nullptr;
  std::memset(f->image, 0, f->capacity);
  f->stride = uint8_t(s->areas[key].key_length + 9);
  f->owner = s;
  f->key = uint8_t(key);
  f->page = page;
  f->dirty = false;
  f->journaled = false;
#if defined(QUILLON_CHECKS)
  f->handed_at = c.handed;
#endif
  c.uses += 1;
  c.index.Insert(f)->used = c.uses;
  Link(f);
  Touch(f);
  return f;
}

bool WritePage(PageFrame* f) {
  StoreBlock* s = f->owner;
  // Write-ahead: the journal reaches the disk before the page it protects.
  if (s->journaled && f->journaled) {
    if (!FileFlush(s->shared)) return false;
    ClearJournaledFlags();
  }
  f->dirty = false;
  uint8_t disk[kImageBytes];
  const uint32_t n = PackPage(f, s->areas[f->key].key_length, disk);
  if (!FileWriteAt(s->index, PageOffset(s, f->key, f->page), disk, n)) {
    f->dirty = true;  // still listed: entries go only once written
    return false;
  }
  return true;
}

bool ReleasePage(StoreBlock* s, PageFrame* f) {
  const int key = f->key;
  const int32_t page = f->page;
  const bool scattered = Cache().scattered;
  Unown(f);
  Cache().scattered = scattered;
  RequeueFreed(f);
  QUILLON_CHECK(FreeFramesGathered(), "the free frames stand gathered at the cache's head");
  return ReleaseSlot(s, key, page);
}

void MarkDirty(PageFrame* f) {
  QUILLON_CHECK(f->owner->net == nullptr || f->owner->net->write_locked,
                "a page changes only under the store's write lock");
  if (f->dirty) return;
  f->dirty = true;
  StoreBlock* s = f->owner;
  // Entries for frames written or reused since are dropped now and then, so the list stays
  // about as long as what is dirty; the next time only once it doubled, so a list of pages
  // that all stay dirty (a load under one lock) is not looked through at every page.
  if (s->dirty.size() >= s->dirty_limit) {
    std::erase_if(s->dirty, [s](const PageFrame* d) { return d->owner != s || !d->dirty; });
    s->dirty_limit = std::max({size_t(64), 2 * s->dirty.size(), 2 * size_t(Cache().frames)});
  }
  s->dirty.push_back(f);
}

bool WriteStorePages(StoreBlock* s, bool drop) {
  bool ok = true;
  Status first{};
  if (drop) {
    for (PageFrame* f = s->owned; f != nullptr;) {
      PageFrame* next = f->owned_next;
      if (f->dirty && !WritePage(f)) {
        if (ok) first = StoreStatus;
        ok = false;
      }
      Unown(f);
      f = next;
    }
    s->dirty.clear();
    Requeue();
  } else {
    // A frame named twice is written once: the first write leaves it clean.
    for (PageFrame* f : s->dirty) {
      if (f->owner == s && f->dirty && !WritePage(f)) {
        if (ok) first = StoreStatus;
        ok = false;
      }
    }
    if (ok) s->dirty.clear();
  }
  for (int key = 1; key <= s->key_count;) {
    if (!s->areas[key].header_dirty) {
      ++key;
      continue;
    }
    int last = key;
    while (last < s->key_count && s->areas[last + 1].header_dirty) ++last;
    if (!(last > key ? WriteKeyHeaderRun(s, key, last) : WriteKeyHeader(s, key))) {
      if (ok) first = StoreStatus;
      ok = false;
    }
    key = last + 1;
  }
  if (!ok) StoreStatus = first;
  return ok;
}

void DropStorePages(StoreBlock* s) {
  while (s->owned != nullptr) Unown(s->owned);
}

void DropKeyPages(StoreBlock* s, int key) {
  for (PageFrame* f = s->owned; f != nullptr;) {
    PageFrame* next = f->owned_next;
    if (f->key == key) Unown(f);
    f = next;
  }
}

void MarkJournaled(PageFrame* f) {
  if (f->journaled) return;
  f->journaled = true;
  Cache().journaled.push_back(f);
}

void ClearJournaledFlags() {
  PageCache& c = Cache();
  for (PageFrame* f : c.journaled) f->journaled = false;
  c.journaled.clear();
}

PageFrame* TakeFreeFrame() {
  PageCache& c = Cache();
  if (c.head == nullptr) {
    Fail(kErrFewFrames);
    return nullptr;
  }
  return Evict();
}

// --- Building and releasing ------------------------------------------------------------------

size_t RecordCacheRoom(const StoreBlock* s) {
  // Without a page cache there is no budget: a quarter of the free heap.
  if (Cache().head == nullptr) return heap::MemAvail() / 4;
  uint64_t pages = 0, records = 0;
  StoreNeeds(pages, records);
  const auto& open = TheEngine().open;
  if (std::find(open.begin(), open.end(), s) == open.end()) {  // being opened
    for (int key = 1; key <= s->key_count; ++key) {
      pages += uint64_t(uint32_t(s->areas[key].highest)) *
               FrameBytes(uint32_t(s->areas[key].slot_size));
    }
    records += RecordCacheNeed(s);
  }
  return Part(RecordCacheNeed(s), pages, records);
}

uint32_t AllocPageBuffer(int32_t reserve) {
  ClearStatus();
  PageCache& c = Cache();
  if (c.head != nullptr) ReleasePageBuffer();
  const size_t keep = reserve < 0 ? 0 : size_t(reserve);
  // As many frames as fit above the reserve may be built; the first 8 are built now, the
  // others when pages need them (Grow), so memory a program never fills stays free.
  const size_t avail = heap::MemAvail();
  const size_t room = avail >= keep + kFrameBytes ? avail - keep - kFrameBytes : 0;
  const uint64_t fit = avail >= keep + kFrameBytes ? 1 + room / FrameCost() : 0;
  const uint32_t ceiling = uint32_t(std::min<uint64_t>(fit, UINT32_MAX));
  std::vector<PageFrame*> built;
  c.bytes = 0;
  while (built.size() < std::min<uint32_t>(ceiling, kMinFrames) &&
         heap::MemAvail() >= keep + kFrameBytes && heap::MaxAvail() >= FrameCost()) {
    PageFrame* f = BuildFrame(ImageCapacity());
    if (f == nullptr) break;
    built.push_back(f);
  }
  const uint32_t count = uint32_t(built.size());
  if (count < kMinFrames) {
    for (PageFrame* f : built) FreeFrame(f);
    Fail(kErrFewFrames);
    return count;
  }
  for (size_t i = 0; i < built.size(); ++i) {
    built[i]->next = built[(i + 1) % built.size()];
    built[(i + 1) % built.size()]->prev = built[i];
  }
  c.head = built[0];
  c.free_tail = built.back();
  c.scattered = false;
  c.frames = count;
  c.ceiling = ceiling;
  c.keep = keep;
  c.margin = keep / 4;
  c.budget = avail > c.margin ? avail - c.margin : 0;
  c.page_limit = c.budget;
  c.limit_age = 0;
  c.index.Clear();
  return ceiling;
}

void ReleasePageBuffer() {
  PageCache& c = Cache();
  for (StoreBlock* s : TheEngine().open) {  // no reference to a freed frame
    s->owned = nullptr;
    s->dirty.clear();
  }
  PageFrame* f = c.head;
  for (uint32_t i = 0; f != nullptr && i < c.frames; ++i) {
    PageFrame* next = f->next;
    FreeFrame(f);
    f = next;
  }
  c.head = nullptr;
  c.free_tail = nullptr;
  c.scattered = false;
  c.frames = 0;
  c.ceiling = 0;
  c.keep = 0;
  c.budget = c.margin = c.bytes = c.page_limit = 0;
  c.index.Clear();
  c.journaled.clear();
}

}  // namespace quillon::store
