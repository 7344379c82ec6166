// The store's files and records: name splitting, headers, create, the core of open and
// close, slot allocation with the free chains, the ModifiedMark and the record operations.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/heap.h"
#include "store/engine.h"

namespace quillon::store {
namespace heap = platform::heap;

namespace {

constexpr size_t kBlockHeap = 220;     // what the store block is said to need
constexpr size_t kCreateAreaHeap = 80;  // per area at create
constexpr size_t kOpenAreaHeap = 76;    // per area at open
constexpr uint32_t kDataHeaderBytes = 21;
constexpr uint32_t kKeyHeaderBytes = 26;
constexpr uint32_t kMarkOffset = 20;

int32_t PageSizeFor(int key_length) { return 62 * key_length + 564; }

StoreBlock* NewBlock() {
  if (heap::MaxAvail() < std::max(kBlockHeap, sizeof(StoreBlock))) return nullptr;
  void* p = heap::Allocate(sizeof(StoreBlock));
  return p == nullptr ? nullptr : new (p) StoreBlock();
}

bool NewAreas(StoreBlock* s, int count, size_t per_area) {
  const size_t need = std::max(per_area, sizeof(AreaState)) * size_t(count);
  if (heap::MaxAvail() < need) return false;
  void* p = heap::Allocate(sizeof(AreaState) * size_t(count));
  if (p == nullptr) return false;
  s->areas = new (p) AreaState[count]();
  return true;
}

constexpr uint32_t kMinRecordEntries = 16;
constexpr uint64_t kGrowEntries = 256;  // where a store's record cache starts
constexpr uint32_t kRecordEntryHead = 12;  // number, generation, held, used, 2 unused
constexpr uint32_t kHeldAt = 8;
constexpr uint32_t kUsedAt = 9;  // found in the cache since it was entered or last spared
// A write-back writes up to this many unchanged records between two held ones rather than
// spend a write call on each: copying a record costs far less than a call.
constexpr int32_t kWriteBackGap = 16;

size_t RecordEntryBytes(const StoreBlock* s) { return kRecordEntryHead + s->RecordBytes(); }

uint8_t* RecordEntry(StoreBlock* s, int32_t number) {
  return s->records + (uint32_t(number) % s->record_entries) * RecordEntryBytes(s);
}

// The record cache grows with the records the program uses: it starts at 256 entries (fewer
// for a store of fewer records) and doubles when records start to push each other out (see
// KeepRecord), up to room for every record the store holds and as many again, as far as
// its part of the caches' budget (RecordCacheRoom) and the heap allow; none when not even
// 16 fit. A larger cache takes over what the old one held.
uint64_t MostRecordEntries(const StoreBlock* s) {
  return 2 * (uint64_t(uint32_t(s->areas[0].highest)) + 64);
}

}  // namespace

uint64_t RecordCacheNeed(const StoreBlock* s) {
  return (uint64_t(uint32_t(s->areas[0].highest)) + 64) * RecordEntryBytes(s);
}

namespace {

void GrowRecordCache(StoreBlock* s) {
  // Held records go to the file first: in a larger table two of them could meet.
  if (!WriteBackRecords(s)) return;
  const size_t entry = RecordEntryBytes(s);
  const uint64_t most = MostRecordEntries(s);
  const uint64_t wanted = std::min<uint64_t>(
      most, s->record_entries == 0 ? kGrowEntries : 2 * uint64_t(s->record_entries));
  // The heap keeps the caches' margin free, the old table counted as free: it goes.
  const size_t old_bytes = size_t(s->record_entries) * entry;
  const size_t avail = heap::MemAvail() + old_bytes;
  const size_t margin = TheEngine().cache.margin;
  const uint64_t affordable =
      std::min(RecordCacheRoom(s), avail > margin ? avail - margin : 0) / entry;
  uint32_t entries = uint32_t(std::min<uint64_t>({wanted, affordable, UINT32_MAX / 2}));
  s->record_fills = 0;
  if (entries < kMinRecordEntries || entries <= s->record_entries) return;
  const size_t wanted_bytes = size_t(entries) * entry;
  if (heap::MaxAvail() < wanted_bytes || heap::MemAvail() < wanted_bytes + margin) {
    // No room for the larger table beside the old one: the old one goes first (it holds
    // only what the file holds now), and the new one takes what its block leaves.
    heap::Free(s->records);
    s->records = nullptr;
    s->record_entries = 0;
    entries = uint32_t(std::min<uint64_t>(entries, heap::MaxAvail() / entry));
    if (entries < kMinRecordEntries) return;
  }
  const size_t bytes = size_t(entries) * entry;
  void* p = heap::Allocate(bytes);
  if (p == nullptr) return;
  std::memset(p, 0, bytes);
  auto* fresh = static_cast<uint8_t*>(p);
  for (uint32_t i = 0; i < s->record_entries; ++i) {
    const uint8_t* e = s->records + i * entry;
    const int32_t number = GetI32(e);
    if (number > 0 && Get32(e + 4) == s->record_generation) {
      std::memcpy(fresh + (uint32_t(number) % entries) * entry, e, entry);
    }
  }
  heap::Free(s->records);
  s->records = fresh;
  s->record_entries = entries;
}

bool CachedRecord(StoreBlock* s, int32_t number, void* destination) {
  if (s->records == nullptr || number <= 0) return false;
  uint8_t* e = RecordEntry(s, number);
  if (GetI32(e) != number || Get32(e + 4) != s->record_generation) return false;
  e[kUsedAt] = 1;
  std::memcpy(destination, e + kRecordEntryHead, s->RecordBytes());
  return true;
}

void FreeBlock(StoreBlock* s) {
  if (s == nullptr) return;
  TheEngine().cache.index.Forget(s);
  FileFreeBuffer(s->data);
  FileFreeBuffer(s->shared);
  if (s->records != nullptr) {
    heap::Free(s->records);
    s->records = nullptr;
  }
  if (s->areas != nullptr) {
    // AreaState is trivially destructible: freeing the block is enough.
    heap::Free(s->areas);
    s->areas = nullptr;
  }
  s->~StoreBlock();
  heap::Free(s);
}

void Unlist(StoreBlock* s) {
  auto& open = TheEngine().open;
  open.erase(std::remove(open.begin(), open.end(), s), open.end());
}

bool ValidDataHeader(const AreaState& a) {
  return a.slot_size >= kMinRecordLength && a.highest >= 0 && a.free_count >= 0 &&
         a.free_count <= a.highest &&
         (a.free_head == -1 ? a.free_count == 0
                            : a.free_head >= 1 && a.free_head <= a.highest && a.free_count > 0);
}

bool ValidKeyHeader(const AreaState& a) {
  return a.highest >= 0 && a.free_count >= 0 && a.free_count <= a.highest &&
         (a.free_head == -1 ? a.free_count == 0
                            : a.free_head >= 1 && a.free_head <= a.highest && a.free_count > 0) &&
         a.root >= 0 && a.root <= a.highest && a.entries >= 0 &&
         (a.root == 0) == (a.entries == 0);
}

uint64_t SlotOffset(const StoreBlock* s, int area, int32_t number) {
  if (area == 0) return uint64_t(uint32_t(number)) * uint32_t(s->areas[0].slot_size);
  return PageOffset(s, area, number);
}

DosFile& AreaFile(StoreBlock* s, int area) { return area == 0 ? s->data : s->index; }

}  // namespace

// --- Names ------------------------------------------------------------------------------

std::string ForceExtension(const std::string& name, const char* extension) {
  const size_t dot = name.rfind('.');
  const size_t sep = name.find_last_of("\\/");
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    return name.substr(0, dot) + "." + extension;
  }
  return name + "." + extension;
}

StoreNames SplitStoreName(const std::string& name) {
  std::string n = name.substr(0, 128);
  n.erase(std::remove(n.begin(), n.end(), ' '), n.end());
  StoreNames out;
  const size_t semi = n.find(';');
  if (semi == std::string::npos) {
    out.data = out.index = n;
  } else {
    out.data = n.substr(0, semi);
    const std::string rest = n.substr(semi + 1);
    out.index = rest.substr(0, rest.find(';'));
  }
  return out;
}

// --- Headers ----------------------------------------------------------------------------

void EncodeDataHeader(const StoreBlock* s, uint8_t mark, uint8_t out[21]) {
  const AreaState& a = s->areas[0];
  Put32(out + 0, uint32_t(a.free_head));
  Put32(out + 4, uint32_t(a.free_count));
  Put32(out + 8, uint32_t(a.highest));
  Put32(out + 12, uint32_t(a.slot_size));
  Put32(out + 16, uint32_t(int32_t(s->key_count)));
  out[20] = mark;
}

void EncodeKeyHeader(const AreaState& a, uint8_t out[26]) {
  Put32(out + 0, uint32_t(a.free_head));
  Put32(out + 4, uint32_t(a.free_count));
  Put32(out + 8, uint32_t(a.highest));
  Put32(out + 12, uint32_t(a.slot_size));
  Put32(out + 16, uint32_t(a.root));
  out[20] = a.duplicates ? 1 : 0;
  out[21] = 0;
  Put32(out + 22, uint32_t(a.entries));
}

bool WriteDataHeader(StoreBlock* s, uint8_t mark) {
  uint8_t b[kDataHeaderBytes];
  EncodeDataHeader(s, mark, b);
  if (!FileWriteAt(s->data, 0, b, sizeof b)) return false;
  s->areas[0].header_dirty = false;
  s->areas[0].header_written = true;
  return true;
}

bool WriteKeyHeader(StoreBlock* s, int key) {
  AreaState& a = s->areas[key];
  uint8_t b[kKeyHeaderBytes];
  EncodeKeyHeader(a, b);
  a.header_dirty = false;
  a.header_written = true;
  return FileWriteAt(s->index, a.column, b, sizeof b);
}

bool WriteKeyHeaderRun(StoreBlock* s, int from, int to) {
  const uint32_t begin = s->areas[from].column;
  const uint32_t end = s->areas[to].column + kKeyHeaderBytes;
  // The bytes between two headers are the unused rest of a key's column in row 0, which
  // nobody writes after the creation: read once, they go back as the file holds them.
  std::vector<uint8_t>& row = s->header_row;
  if (row.size() < end) {
    std::vector<uint8_t> read(end);
    if (!FileReadAt(s->index, 0, read.data(), end)) {
      for (int key = from; key <= to; ++key) s->areas[key].header_dirty = false;
      return false;
    }
    row.swap(read);
  }
  for (int key = from; key <= to; ++key) {
    AreaState& a = s->areas[key];
    EncodeKeyHeader(a, row.data() + a.column);
    a.header_dirty = false;
    a.header_written = true;
  }
  return FileWriteAt(s->index, begin, row.data() + begin, end - begin);
}

bool ReadDataHeader(StoreBlock* s) {
  uint8_t b[kDataHeaderBytes];
  if (!FileReadAt(s->data, 0, b, sizeof b)) return false;
  AreaState& a = s->areas[0];
  a.free_head = GetI32(b + 0);
  a.free_count = GetI32(b + 4);
  a.highest = GetI32(b + 8);
  a.slot_size = GetI32(b + 12);
  a.header_dirty = false;
  if (!ValidDataHeader(a)) {
    NoteDamage(s->data.path, 0, 0, 0, "a header no writer makes");
    Fail(kErrDamaged);
    return false;
  }
  return true;
}

bool ReadKeyHeader(StoreBlock* s, int key) {
  uint8_t b[kKeyHeaderBytes];
  if (!FileReadAt(s->index, s->areas[key].column, b, sizeof b)) return false;
  AreaState& a = s->areas[key];
  const int32_t page_size = GetI32(b + 12);
  // Tested before any arithmetic: a damaged page size near -2^31 would overflow.
  const bool plausible = page_size >= PageSizeFor(1) && page_size <= PageSizeFor(kMaxKeyLength);
  const int32_t k = plausible ? (page_size - 564) / 62 : 0;
  if (!plausible || (page_size - 564) % 62 != 0 || k < 1 || k > kMaxKeyLength) {
    Fail(kErrPageSize);
    return false;
  }
  if (a.slot_size != 0 && a.slot_size != page_size) {  // a reload cannot change the layout
    NoteDamage(s->index.path, key, 0, 0, "the page size changed under the open store");
    Fail(kErrDamaged);
    return false;
  }
  a.free_head = GetI32(b + 0);
  a.free_count = GetI32(b + 4);
  a.highest = GetI32(b + 8);
  a.slot_size = page_size;
  a.root = GetI32(b + 16);
  a.duplicates = b[20] != 0;
  a.entries = GetI32(b + 22);
  a.key_length = uint8_t(k);
  a.header_dirty = false;
  if (!ValidKeyHeader(a)) {
    NoteDamage(s->index.path, key, 0, 0, "a key header no writer makes");
    Fail(kErrDamaged);
    return false;
  }
  return true;
}

// --- Slots --------------------------------------------------------------------------------

bool AllocateSlot(StoreBlock* s, int area, int32_t& number) {
  AreaState& a = s->areas[area];
  // A journal keeps one chain link per area and operation, so a second slot taken from the
  // same chain could not be given back by a replay after a crash (the chain would end in
  // page bytes): within one journaled operation or unit the chain gives a slot only before
  // the area's header is journaled (its record carries that slot's link), the rest come
  // from the end of the file.
  const bool chain_used = s->journaled && a.header_journaled;
  if (a.free_head == -1 || chain_used) {
    if ((a.free_head == -1 && a.free_count != 0) || a.highest == INT32_MAX) {
      NoteDamage(AreaFile(s, area).path, area, 0, 0, "a free count without a free chain");
      Fail(kErrDamaged);
      return false;
    }
    a.header_dirty = true;
    a.last_reused = false;
    a.highest += 1;
    if (area > 0 && uint32_t(a.highest) > s->rows) {
      if (!FileFill(s->index, uint64_t(s->rows + 1) * s->row_size, s->row_size)) {
        a.highest -= 1;
        return false;
      }
      s->rows += 1;
    }
    number = a.highest;
    return true;
  }
  // Every link is checked before it is followed: a chain that leaves the file, points at
  // itself or outlasts its count is damage, and nothing is taken from it.
  if (a.free_head < 1 || a.free_head > a.highest || a.free_count < 1) {
    NoteDamage(AreaFile(s, area).path, area, 0, 0,
               "free chain head " + std::to_string(a.free_head) + " outside 1 to " +
                   std::to_string(a.highest));
    Fail(kErrDamaged);
    return false;
  }
  uint8_t link[4];
  if (!FileReadAt(AreaFile(s, area), SlotOffset(s, area, a.free_head), link, 4)) return false;
  const int32_t next = GetI32(link);
  const bool last = a.free_count == 1;
  if (last ? next != -1 : (next < 1 || next > a.highest || next == a.free_head)) {
    NoteDamage(AreaFile(s, area).path, area, area > 0 ? a.free_head : 0,
               area == 0 ? a.free_head : 0,
               "free chain link " + std::to_string(next) + " outside 1 to " +
                   std::to_string(a.highest));
    Fail(kErrDamaged);
    return false;
  }
  a.header_dirty = true;
  number = a.free_head;
  if (s->journaled) s->taken.push_back(StoreBlock::TakenSlot{area, number, next});
  a.free_head = next;
  a.last_reused = true;
  a.free_count -= 1;
  return true;
}

bool ReleaseSlot(StoreBlock* s, int area, int32_t number) {
  AreaState& a = s->areas[area];
  a.header_dirty = true;
  if (area == 0) ForgetRecord(s, number);
  uint8_t link[4];
  Put32(link, uint32_t(a.free_head));
  if (!FileWriteAt(AreaFile(s, area), SlotOffset(s, area, number), link, 4)) return false;
  a.free_head = number;
  a.free_count += 1;
  return true;
}

void ForgetRecords(StoreBlock* s) {
  if (s->records == nullptr) return;
  WriteBackRecords(s);  // a failure leaves the file unwritable; nothing newer is dropped
  s->record_generation += 1;
  if (s->record_generation == 0) {  // wrapped: an entry that old could look new again
    std::memset(s->records, 0, size_t(s->record_entries) * RecordEntryBytes(s));
    s->record_generation = 1;
  }
}

namespace {

bool Current(const StoreBlock* s, const uint8_t* e, int32_t number) {
  return GetI32(e) == number && Get32(e + 4) == s->record_generation;
}

bool Held(const StoreBlock* s, const uint8_t* e, int32_t number) {
  return Current(s, e, number) && e[kHeldAt] != 0;
}

bool WriteBackHook(void* owner) { return WriteBackRecords(static_cast<StoreBlock*>(owner)); }

}  // namespace

void ForgetRecord(StoreBlock* s, int32_t number) {
  if (s->records == nullptr || number <= 0) return;
  uint8_t* e = RecordEntry(s, number);
  if (Held(s, e, number)) WriteBackRecords(s);  // its slot keeps the newest bytes
  if (GetI32(e) == number) Put32(e, 0);
}

// Held records in runs of neighbours, one write call per run: a run ends where a record is
// missing from the cache (a free slot among them), after kWriteBackGap unchanged records,
// or at a write call's size. Every record in the cache holds what its slot holds or, when
// held, what it should hold, so rewriting an unchanged one writes its own bytes again.
bool WriteBackRecords(StoreBlock* s) {
  DosFile& file = s->data;
  if (!file.owed) return true;
  file.owed = false;
  std::vector<int32_t>& held = s->held_records;
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  const uint32_t bytes = s->RecordBytes();
  const int32_t most = int32_t(std::max<uint32_t>(1, kMaxTransfer / bytes));
  std::vector<uint8_t> run;
  bool ok = true;
  for (size_t i = 0; ok && i < held.size();) {
    const int32_t first = held[i++];
    if (!Held(s, RecordEntry(s, first), first)) continue;
    int32_t last = first;
    for (; i < held.size(); ++i) {
      const int32_t next = held[i];
      if (next - first >= most || next - last > kWriteBackGap + 1) break;
      if (!Held(s, RecordEntry(s, next), next)) continue;
      bool cached = true;
      for (int32_t n = last + 1; n < next && cached; ++n) cached = Current(s, RecordEntry(s, n), n);
      if (!cached) break;
      last = next;
    }
    run.clear();
    for (int32_t n = first; n <= last; ++n) {
      const uint8_t* e = RecordEntry(s, n) + kRecordEntryHead;
      run.insert(run.end(), e, e + bytes);
    }
    ok = FileWriteAt(file, SlotOffset(s, 0, first), run.data(), uint32_t(run.size()));
    for (int32_t n = first; ok && n <= last; ++n) RecordEntry(s, n)[kHeldAt] = 0;
  }
  held.clear();
  if (!ok) file.behind_lost = true;
  return ok;
}

namespace {

// Keeps a put record in the cache only, where the store is nobody else's and the cache
// has its entry; `held` tells whether it was kept so. False: a write-back it needed failed.
bool HoldRecord(StoreBlock* s, int32_t number, const void* bytes, bool& held) {
  held = false;
  if (s->journaled || SharedOnNetwork(s) || s->write_through > 0 || s->records == nullptr ||
      number > s->areas[0].highest) {
    return true;
  }
  uint8_t* e = RecordEntry(s, number);
  // Another record held in the entry reaches its slot before the entry is taken.
  if (GetI32(e) != number && Held(s, e, GetI32(e)) && !WriteBackRecords(s)) return false;
  Put32(e, uint32_t(number));
  Put32(e + 4, s->record_generation);
  e[kHeldAt] = 1;
  std::memcpy(e + kRecordEntryHead, bytes, s->RecordBytes());
  s->held_records.push_back(number);
  s->data.settle = WriteBackHook;
  s->data.settle_owner = s;
  s->data.owed = true;
  held = true;
  return true;
}

}  // namespace

namespace {

// `read`: the record was read from the file, not written. A read record does not push out
// one that was found in the cache since it came in (a clock of one bit per entry): that one
// is spared once and loses its mark. A walk over every record then finds nearly as many of
// them in the cache as it holds, where pushing out records it had yet to reach found far
// fewer; records read at random are found as often either way.
void Keep(StoreBlock* s, int32_t number, const void* bytes, bool read) {
  if (s->records == nullptr || number <= 0) return;
  uint8_t* e = RecordEntry(s, number);
  // A record that would push out another one, in a cache that took in records for half
  // its entries since it last grew, gets a larger cache, while the store and the heap
  // afford it: records used together (a run of appends, a walk) stay together.
  if (GetI32(e) != number && ++s->record_fills * 2 >= s->record_entries &&
      GetI32(e) > 0 && Get32(e + 4) == s->record_generation && !s->record_cache_full) {
    const uint32_t before = s->record_entries;
    GrowRecordCache(s);
    // Refused by the heap: no further try. At the store's size: it may grow yet.
    s->record_cache_full = s->record_entries <= before && s->record_entries < MostRecordEntries(s);
    if (s->records == nullptr) return;
    e = RecordEntry(s, number);
  }
  const int32_t there = GetI32(e);
  if (read && there != number && e[kUsedAt] != 0 && Current(s, e, there)) {
    e[kUsedAt] = 0;
    return;
  }
  // Another record held in the entry reaches its slot before the entry is taken.
  if (there != number && Held(s, e, there)) WriteBackRecords(s);
  Put32(e, uint32_t(number));
  Put32(e + 4, s->record_generation);
  e[kHeldAt] = 0;  // what the caller keeps is what its slot holds
  e[kUsedAt] = 0;
  std::memcpy(e + kRecordEntryHead, bytes, s->RecordBytes());
}

}  // namespace

void KeepRecord(StoreBlock* s, int32_t number, const void* bytes) { Keep(s, number, bytes, false); }

bool SetModifiedMark(StoreBlock* s) {
  if (s->mark_set) return true;
  if (!s->journaled) {
    const uint8_t one = 1;
    if (!FileWriteAt(s->data, kMarkOffset, &one, 1)) return false;
  }
  s->mark_set = true;
  Engine& e = TheEngine();
  if (!s->journaled && e.flush_mode && (e.network_type == 0 || s->net == nullptr)) {
    if (!FileFlush(s->data)) return false;
  }
  return true;
}

// --- Create -------------------------------------------------------------------------------

namespace {

// Closes what create opened, deletes what it created, frees the block, keeps `error`.
void CreateCleanUp(StoreBlock* s, bool index_created, uint16_t error) {
  Unlist(s);
  if (s->index.IsOpen()) dos::Close(s->index.handle);
  if (s->data.IsOpen()) dos::Close(s->data.handle);
  if (index_created) dos::Delete(s->index.path);
  dos::Delete(s->data.path);
  FreeBlock(s);
  Fail(error);
}

StoreBlock* CoreCreate(const StoreNames& names, int32_t record_length, int16_t key_count,
                       const KeyDescriptor keys[kMaxKeys]) {
  if (record_length < kMinRecordLength) {
    Fail(kErrRecordLength);
    return nullptr;
  }
  if (key_count > kMaxKeys || key_count < 0) {
    Fail(kErrKeyCount);
    return nullptr;
  }
  StoreBlock* s = NewBlock();
  if (s == nullptr) {
    Fail(kErrCreateHeap);
    return nullptr;
  }
  FileDelete(ForceExtension(names.data, "DIA"));
  ClearStatus();
  if (!NewAreas(s, key_count + 1, kCreateAreaHeap)) {
    FreeBlock(s);
    Fail(kErrCreateAreaHeap);
    return nullptr;
  }
  s->key_count = int8_t(key_count);
  const std::string data_path = ForceExtension(names.data, "DAT");
  const std::string index_path = ForceExtension(names.index, "IX");
  if (!FileCreate(s->data, data_path)) {
    const Status st = StoreStatus;
    FreeBlock(s);
    StoreStatus = st;
    return nullptr;
  }
  bool index_created = false;
  if (key_count > 0) {
    if (!FileCreate(s->index, index_path)) {
      CreateCleanUp(s, false, StoreStatus.error);
      return nullptr;
    }
    index_created = true;
  } else {
    FileDelete(index_path);
    ClearStatus();
  }
  AreaState& a0 = s->areas[0];
  a0.free_head = -1;
  a0.slot_size = record_length;
  a0.header_dirty = true;
  uint8_t header[kDataHeaderBytes] = {};
  header[kMarkOffset] = 1;
  if (!FileFill(s->data, 0, uint32_t(record_length)) ||
      !FileWriteAt(s->data, 0, header, sizeof header)) {
    CreateCleanUp(s, index_created, StoreStatus.error);
    return nullptr;
  }
  for (int i = 1; i <= key_count; ++i) {
    const KeyDescriptor& d = keys[i - 1];
    if (d.length < 1 || d.length > kMaxKeyLength) {
      CreateCleanUp(s, index_created, kErrKeyLength);
      return nullptr;
    }
    AreaState& a = s->areas[i];
    a.key_length = d.length;
    a.slot_size = PageSizeFor(d.length);
    a.column = s->row_size;
    s->row_size += uint32_t(a.slot_size);
    a.entries = 0;
    a.free_head = -1;
    a.root = 0;
    a.duplicates = d.duplicates != 0;
    a.header_dirty = true;
  }
  if (key_count > 0 && !FileFill(s->index, 0, s->row_size)) {
    CreateCleanUp(s, index_created, StoreStatus.error);
    return nullptr;
  }
  s->mark_read = 1;  // the header on disk carries the mark until close writes the real one
  TheEngine().open.push_back(s);
  return s;
}

}  // namespace

void StoreCreate(StoreHandle& handle, const std::string& name, int32_t record_length,
                 int16_t key_count, const KeyDescriptor keys[kMaxKeys]) {
  ClearStatus();
  const StoreNames names = SplitStoreName(name);
  StoreBlock* s = CoreCreate(names, record_length, key_count, keys);
  if (s == nullptr) return;
  StoreHandle h = s;
  CoreClose(h);
  if (!StoreStatus.ok) {
    const std::string data_path = ForceExtension(names.data, "DAT");
    if (h != nullptr) {  // still open (drive not ready): let it go without writing
      Unlist(h);
      FreeBlock(h);
    }
    if (dos::Delete(data_path) == dos::kOk || !dos::FileExists(data_path)) {
      dos::Delete(ForceExtension(names.index, "IX"));
      dos::Delete(ForceExtension(names.data, "DIA"));
    }
    Fail(kErrCreateClose);
    return;
  }
  StoreOpen(handle, name);
}

// --- Open ---------------------------------------------------------------------------------

namespace {

void OpenCleanUp(StoreBlock* s) {
  const Status st = StoreStatus;
  if (s->index.IsOpen()) dos::Close(s->index.handle);
  if (s->data.IsOpen()) dos::Close(s->data.handle);
  FreeBlock(s);
  StoreStatus = st;
  StoreStatus.ok = false;
}

}  // namespace

void CoreOpen(StoreHandle& handle, const std::string& data_name, const std::string& index_name,
              bool shared) {
  if (IsOpenStore(handle)) {
    Fail(kErrAlreadyOpen);
    return;
  }
  StoreBlock* s = NewBlock();
  if (s == nullptr) {
    Fail(kErrOpenHeap);
    return;
  }
  if (!FileOpen(s->data, ForceExtension(data_name, "DAT"), shared)) {
    const Status st = StoreStatus;
    FreeBlock(s);
    StoreStatus = st;
    return;
  }
  uint8_t b[kDataHeaderBytes];
  if (!FileReadAt(s->data, 0, b, sizeof b)) {
    OpenCleanUp(s);
    return;
  }
  const int8_t key_count = static_cast<int8_t>(b[16]);
  if (key_count > kMaxKeys) {
    Fail(kErrTooManyKeys);
    OpenCleanUp(s);
    return;
  }
  if (key_count < 0) {
    NoteDamage(s->data.path, 0, 0, 0, "a key count below 0");
    Fail(kErrDamaged);
    OpenCleanUp(s);
    return;
  }
  if (!NewAreas(s, key_count + 1, kOpenAreaHeap)) {
    Fail(kErrOpenAreaHeap);
    OpenCleanUp(s);
    return;
  }
  s->key_count = key_count;
  AreaState& a0 = s->areas[0];
  a0.free_head = GetI32(b + 0);
  a0.free_count = GetI32(b + 4);
  a0.highest = GetI32(b + 8);
  a0.slot_size = GetI32(b + 12);
  s->mark_read = b[kMarkOffset];
  if (!ValidDataHeader(a0)) {
    Fail(kErrDamaged);
    OpenCleanUp(s);
    return;
  }
  if (key_count > 0 && !FileOpen(s->index, ForceExtension(index_name, "IX"), shared)) {
    if (StoreStatus.error != kErrTooManyFiles) Fail(kErrOpenRefused);
    OpenCleanUp(s);
    return;
  }
  const bool reposition = TheEngine().reposition_default;
  for (int i = 1; i <= key_count; ++i) {
    AreaState& a = s->areas[i];
    a.column = s->row_size;
    if (!ReadKeyHeader(s, i)) {
      OpenCleanUp(s);
      return;
    }
    s->row_size += uint32_t(a.slot_size);
    s->rows = std::max(s->rows, uint32_t(a.highest));
    a.depth = 0;
    a.last_reused = false;
    a.cursor_valid = false;
    a.reposition = reposition;
  }
  if (s->mark_read != 0) {
    Fail(kErrOpenRefused);
    OpenCleanUp(s);
    return;
  }
  s->mark_set = false;
  GrowRecordCache(s);
  TheEngine().open.push_back(s);
  handle = s;
}

// --- Close --------------------------------------------------------------------------------

void CoreClose(StoreHandle& handle) {
  if (!IsOpenStore(handle)) {
    Fail(kErrNotOpen);
    return;
  }
  StoreBlock* s = handle;
  // A drive that is not ready keeps the store open so that the close can be repeated.
  FileExists(s->data.path);
  if (StoreStatus.error == kErrDriveNotReady) return;
  if (s->index.IsOpen()) {
    FileExists(s->index.path);
    if (StoreStatus.error == kErrDriveNotReady) return;
  }
  ClearStatus();
  Unlist(s);
  handle = nullptr;
  bool ok = true;
  const bool deferred = !(SharedOnNetwork(s) || s->journaled);
  if (deferred) {
    ok = WriteStorePages(s, true) && ok;
  } else {
    DropStorePages(s);
  }
  if (s->index.IsOpen()) ok = FileClose(s->index) && ok;
  if (deferred) {
    uint8_t mark = 1;
    if (ok) ok = FileReadAt(s->data, kMarkOffset, &mark, 1);
    // The header is also written when only it changed, so a count can never be lost
    // behind a mark that an unlock already cleared.
    if (mark != 0 || !ok || s->areas[0].header_dirty) {
      ok = WriteDataHeader(s, ok ? 0 : 1) && ok;
    }
  }
  if (s->data.IsOpen()) ok = FileClose(s->data) && ok;
  if (s->shared.IsOpen()) ok = FileClose(s->shared) && ok;
  if (s->net != nullptr) {
    s->net->~NetInfo();
    heap::Free(s->net);
    s->net = nullptr;
  }
  FreeBlock(s);
  if (ok) {
    ClearStatus();
  } else {
    Fail(kErrClose);
  }
}

// --- Records --------------------------------------------------------------------------------

namespace {

// A store no other program shares keeps its pages until the unlock or the close: records
// appended to it are held back as well and written many at a time, a write call per
// buffer instead of one per record. Other nodes read a shared store's records as soon as
// its unlock is posted, and a journaled store orders its writes itself, so both write at
// once.
bool HoldsBack(StoreBlock* s) {
  return !(s->journaled || SharedOnNetwork(s) || s->write_through > 0) &&
         FileTakeBuffer(s->data);
}

}  // namespace

void CoreAddRecord(StoreBlock* s, int32_t& number, const void* source) {
  if (s->journaled) {
    JournaledAddRecord(s, number, source);
    return;
  }
  if (!SetModifiedMark(s)) return;
  int32_t n = 0;
  if (!AllocateSlot(s, 0, n)) return;
  const uint64_t at = SlotOffset(s, 0, n);
  const bool written = !s->areas[0].last_reused && HoldsBack(s)
                           ? FileWriteBehind(s->data, at, source, s->RecordBytes())
                           : FileWriteAt(s->data, at, source, s->RecordBytes());
  if (!written) {
    if (!s->areas[0].last_reused) s->areas[0].highest -= 1;
    return;
  }
  KeepRecord(s, n, source);
  number = n;
}

void CoreGetRecord(StoreBlock* s, int32_t number, void* destination) {
  if (number < 0) {
    Fail(kErrShortRead);
    return;
  }
  if (CachedRecord(s, number, destination)) return;
  if (FileReadAt(s->data, SlotOffset(s, 0, number), destination, s->RecordBytes())) {
    Keep(s, number, destination, true);
  }
}

namespace {

// The bytes a record put inside a unit held when the unit began, kept once per record for
// the unit's rollback. A slot beyond the file's length then is cut off by the rollback.
bool KeepPutImage(StoreBlock* s, int32_t number) {
  for (const StoreBlock::PutImage& p : s->put_images) {
    if (p.number == number) return true;
  }
  const uint64_t at = SlotOffset(s, 0, number);
  if (at + s->RecordBytes() > s->op_data_length) return true;
  StoreBlock::PutImage image{number, std::vector<uint8_t>(s->RecordBytes())};
  if (!CachedRecord(s, number, image.bytes.data()) &&
      !FileReadAt(s->data, at, image.bytes.data(), s->RecordBytes())) {
    return false;
  }
  s->put_images.push_back(std::move(image));
  return true;
}

}  // namespace

void CorePutRecord(StoreBlock* s, int32_t number, const void* source) {
  if (number <= 0) {
    Fail(kErrPutRecordZero);
    return;
  }
  if (!SetModifiedMark(s)) return;
  // Inside a unit the record is flushed with the unit's other changes at its end.
  if (InUnit(s)) {
    if (!JournalOpStart(s, 0)) return;  // a put has no rollback of its own
    if (!KeepPutImage(s, number)) return;
    ForgetRecord(s, number);
    if (FileWriteAt(s->data, SlotOffset(s, 0, number), source, s->RecordBytes())) {
      KeepRecord(s, number, source);
    }
    return;
  }
  bool held = false;
  if (!HoldRecord(s, number, source, held) || held) return;
  ForgetRecord(s, number);
  if (!FileWriteAt(s->data, SlotOffset(s, 0, number), source, s->RecordBytes())) return;
  KeepRecord(s, number, source);
  if (s->journaled) {
    if (s->areas[0].header_dirty && !WriteDataHeader(s, 0)) return;
    FileFlushIfWritten(s->data);
  }
}

void CoreDeleteRecord(StoreBlock* s, int32_t number) {
  // Only a slot the file has can join the free chain; anything else would corrupt it.
  if (number <= 0 || number > s->areas[0].highest) {
    Fail(kErrDeleteRecordZero);
    return;
  }
  if (s->journaled) {
    JournaledDeleteRecord(s, number);
    return;
  }
  if (!SetModifiedMark(s)) return;
  ReleaseSlot(s, 0, number);
}

}  // namespace quillon::store
