// Inside the keyed store: the in-memory records of open stores, the page cache, the DOS
// file layer and the process-wide engine state. Not for callers of the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/runtime.h"
#include "store/store.h"

namespace quillon::store {

namespace dos = platform::dos;

// --- DOS file layer -------------------------------------------------------------------

constexpr size_t kMaxFilePath = 64;     // longest path a DosFile holds
constexpr uint32_t kMaxTransfer = 65520;  // bytes per DOS read or write call

struct DosFile {
  dos::Handle handle = dos::kNoHandle;
  std::string path;
  bool unflushed = false;  // written (or cut) since the last flush
  // Writes held back (FileWriteBehind): one run of bytes from `behind_at` on, written out
  // before anything else is done with the file, so every later call sees them in place.
  uint8_t* behind = nullptr;  // owned by whoever gave the file its buffer
  uint32_t behind_capacity = 0;
  uint32_t behind_count = 0;
  uint64_t behind_at = 0;
  // Held bytes that could not be written: every later write or flush of the file fails,
  // so that nothing clears the store's ModifiedMark over the lost record.
  bool behind_lost = false;
  // Writes owed elsewhere before anything else is done with the file: records put in a
  // single-user store that wait in its record cache, or a journaled store's journal records
  // that wait in the shared-access file's buffer. `settle` makes them.
  bool owed = false;
  bool (*settle)(void* owner) = nullptr;
  void* settle_owner = nullptr;
  bool loss_sticky = true;  // a lost held-back write makes the file unwritable
  // The length as this program last made or learnt it (-1: unknown). Single-user nobody
  // else changes the file, so FileLength answers from it instead of asking the system.
  int64_t known_length = -1;
  bool IsOpen() const { return handle != dos::kNoHandle; }
};

// Each primitive answers true on success and otherwise leaves the failure in StoreStatus.
bool FileCreate(DosFile& file, const std::string& path);
// Creates the file only if it is missing; `existed` tells a failure because it was there.
bool FileCreateNew(DosFile& file, const std::string& path, bool& existed);
bool FileOpen(DosFile& file, const std::string& path, bool shared);
bool FileClose(DosFile& file);
bool FileDelete(const std::string& path);
// Whether the file's attributes can be read; a drive-not-ready met here sets 10110.
bool FileExists(const std::string& path);
bool FileReadAt(DosFile& file, uint64_t position, void* buffer, uint32_t count);
// Reads up to `count` bytes; `done` tells how many came.
bool FileReadSome(DosFile& file, uint64_t position, void* buffer, uint32_t count,
                  uint32_t& done);
bool FileWriteAt(DosFile& file, uint64_t position, const void* buffer, uint32_t count);
// Holds the bytes back when they continue the run already held and the buffer has room;
// otherwise writes out what is held and starts a new run. A file without a buffer writes
// at once. A failed write of held bytes fails the call that wrote them out (they are gone)
// and every later write or flush of the file.
bool FileWriteBehind(DosFile& file, uint64_t position, const void* buffer, uint32_t count);
// Writes out the bytes held back.
bool FileDrain(DosFile& file);
// Gives the file a buffer to hold writes back in, taken from a heap with room to spare;
// false when it has none (its writes then go out at once). FileFreeBuffer gives it back.
bool FileTakeBuffer(DosFile& file);
void FileFreeBuffer(DosFile& file);
// Writes at the current position.
bool FileWrite(DosFile& file, const void* buffer, uint32_t count);
bool FileFill(DosFile& file, uint64_t position, uint32_t count);
bool FileTruncate(DosFile& file, uint64_t position);
// Forces the file's data to disk.
bool FileFlush(DosFile& file);
// Flushes only a file written since its last flush: no flush where nothing changed.
bool FileFlushIfWritten(DosFile& file);
// Writes out what is held back for the file (its own buffer and what is owed before it).
bool FileSettle(DosFile& file);
bool FileLength(DosFile& file, uint32_t& length);

// --- Areas and stores -------------------------------------------------------------------

constexpr int kMaxDepth = 8;

struct PathEntry {
  int32_t page = 0;
  uint8_t position = 0;
};

// One area of an open store: area 0 is the data file, areas 1 to n the keys.
struct AreaState {
  int32_t free_head = -1;
  int32_t free_count = 0;
  int32_t highest = 0;
  int32_t slot_size = 0;  // record length (area 0) or page size (keys)
  bool header_dirty = false;
  bool header_written = false;
  bool last_reused = false;
  // Key fields.
  int32_t entries = 0;
  int32_t root = 0;
  bool duplicates = false;
  uint8_t key_length = 0;
  uint32_t column = 0;
  bool reposition = false;
  bool cursor_valid = false;
  // The header's image is in the journal of the running journaled operation or unit.
  bool header_journaled = false;
  uint8_t depth = 0;
  PathEntry path[kMaxDepth + 1];  // entries 1 to depth
};

// Byte ranges a store holds locked on its shared-access file.
struct LockEntry {
  dos::Handle handle;
  uint32_t offset;
  uint32_t length;
};

struct NetInfo {
  bool write_locked = false;
  bool reload_all = false;
  bool post_all = false;
  uint32_t region_length = 0;  // S x (M + 1)
  uint16_t slot_size = 0;      // S
  std::vector<LockEntry> locks;
  // On a network file system the slot locks are taken on the data and index files too.
  bool mirror = false;
};

struct PageFrame;

struct StoreBlock {
  DosFile data;
  DosFile index;
  DosFile shared;
  int8_t key_count = 0;
  uint32_t row_size = 0;
  uint32_t rows = 0;
  AreaState* areas = nullptr;  // key_count + 1 of them
  bool mark_set = false;
  bool journaled = false;
  int write_through = 0;  // while above 0 appended records are written at once
  NetInfo* net = nullptr;
  uint8_t mark_read = 0;  // ModifiedMark as read at open
  // Journal bookkeeping of the running journaled operation or unit: the (key, page) pairs
  // whose before-image is in the journal.
  std::vector<uint64_t> journal_set;
  uint32_t journal_end = 1;  // where the next journal record goes in the shared-access file
  // The shared-access file ends at journal_end (nothing behind the journal): false once the
  // end mark and the node slots were written, so the first record of a unit cuts them off.
  bool journal_clean = false;
  // The end mark and the node slots stand at offset 1, as this node last wrote or read
  // them.
  bool end_mark_stands = false;
  // Offset 1 on holds what a journaled store's unlock posts (the end mark, every other node
  // told that everything changed), written by this node with nothing written since; single
  // user, no other program writes the file between the locks either.
  bool post_stands = false;
  bool op_open = false;      // a journaled operation or unit has begun and not yet ended
  int unit_depth = 0;        // StoreBeginUnit calls not yet ended
  uint16_t unit_rolled_back = 0;  // what a failed unit reports: its first change's number
  // Frames that became dirty, so that writing the store's pages costs what changed, not
  // the store's share of the cache. May name frames written, dropped or reused since.
  std::vector<PageFrame*> dirty;
  size_t dirty_limit = 64;  // the list's length at which it is next cleared of stale entries
  // Row 0 of the index file from its start to the end of the last header written in a run
  // (see WriteKeyHeaderRun); empty until then.
  std::vector<uint8_t> header_row;
  // Records read or written lately, direct-mapped by number, each entry the number (0:
  // empty), the generation it was kept in and the record's bytes. Kept valid by the same
  // change detection as the pages: another node's change starts a new generation, which
  // forgets every entry at once. Nullptr when the heap had no room for it.
  // In a store no other program shares, a record put is only kept here, marked as held,
  // and written back with its neighbours (see WriteBackRecords).
  uint8_t* records = nullptr;
  std::vector<int32_t> held_records;  // numbers put and held since the last write-back
  uint32_t record_entries = 0;
  uint32_t record_fills = 0;  // records that took an entry since the cache last grew
  uint32_t record_generation = 1;
  bool record_cache_full = false;  // it could not grow when the store outgrew it
  // File lengths and rows when the running journaled operation began, for its rollback.
  uint32_t op_data_length = 0;
  uint32_t op_index_length = 0;
  uint32_t op_rows = 0;
  // Free-chain slots the running journaled operation took, with the link each held: the
  // journal restores only the first taker's link, and a rollback must give back them all.
  struct TakenSlot {
    int area;
    int32_t number;
    int32_t link;
  };
  std::vector<TakenSlot> taken;
  // Records the running journaled operation or unit deletes: released at its end, behind a
  // journal that finishes their release (see JournaledDeleteRecord).
  std::vector<int32_t> pending_deletes;
  // Records the running unit put in place, with the bytes each held before: the journal
  // has no record images, so only a rollback by this process can give them back.
  struct PutImage {
    int32_t number;
    std::vector<uint8_t> bytes;
  };
  std::vector<PutImage> put_images;
  // The cache frames this store owns, so that writing or dropping its pages never walks
  // the whole cache.
  PageFrame* owned = nullptr;

  AreaState& area(int i) { return areas[i]; }
  uint32_t RecordBytes() const { return static_cast<uint32_t>(areas[0].slot_size); }
};

// --- Page cache -------------------------------------------------------------------------

constexpr uint32_t kFrameBytes = 2451;   // what one frame costs the heap
constexpr uint32_t kImageBytes = 2424;   // 6 + 62 items at the 39-byte stride
constexpr uint32_t kItemStride = 39;
constexpr int kMaxItems = 62;
constexpr int kMinItems = 31;
constexpr int kMinFrames = 8;

struct PageFrame {
  // The page as the file holds it: count, leftmost child, then items of 9 + key length
  // bytes each (`stride`), so that reading or writing a page is one copy. The image has
  // room for `capacity` bytes, as many as the largest page of the stores open when the
  // frame was built (a page the file holds in fewer bytes than a 39-byte stride would
  // take): a frame costs the heap what the stores' pages need, so more of them fit. It
  // follows the frame's fields in the frame's own heap block (`built` bytes of room), until
  // a larger page needs a block of its own.
  uint8_t* image = nullptr;
  StoreBlock* owner = nullptr;
  PageFrame* prev = nullptr;
  PageFrame* next = nullptr;
  // The owner's list of its frames (see StoreBlock::owned).
  PageFrame* owned_prev = nullptr;
  PageFrame* owned_next = nullptr;
  int32_t page = 0;
  uint32_t handed_at = 0;  // the cache operation that last handed it out (QUILLON_CHECKS)
  uint16_t capacity = 0;
  uint16_t built = 0;
  uint8_t stride = kItemStride;
  uint8_t key = 0;
  bool dirty = false;
  bool journaled = false;
  bool listed = false;
};

// Finds the frame of (store, key, page) without walking the ring: for each store and key a
// table indexed by page number, which always holds exactly the frames that have an owner.
// Page numbers are dense, so a key's table is small and its hot part stays in the CPU's
// caches where a hashed table costs a cache miss on nearly every lookup. Each entry carries
// the frame's last use, so that a lookup touches no frame but the one it finds.
class FrameIndex {
 public:
  struct Entry {
    PageFrame* frame = nullptr;  // nullptr: the page has no frame
    uint32_t used = 0;  // the cache's use count when the frame last moved to the recent end
  };
  void Clear();
  // The entry of a page that has a frame, else nullptr. Valid until the next Insert.
  Entry* Find(const StoreBlock* owner, uint8_t key, int32_t page);
  Entry* Insert(PageFrame* frame);
  void Erase(const PageFrame* frame);
  // Drops the tables of a store whose frames are all gone (it is being freed).
  void Forget(const StoreBlock* owner);

 private:
  struct Pages {
    const StoreBlock* owner = nullptr;
    std::vector<std::vector<Entry>> keys;  // [key][page]
  };
  Pages* Of(const StoreBlock* owner);
  std::vector<Pages> owners_;
  size_t last_ = 0;  // where the last store looked up stands in owners_
};

// The LRU ring: head is the least recently used frame, head->prev the most recent.
struct PageCache {
  PageFrame* head = nullptr;
  // The last of the free frames gathered at the head (nullptr: the head has an owner), so a
  // released page joins them without going round the ring. Valid while !scattered.
  PageFrame* free_tail = nullptr;
  // Some free frame may stand among owned ones (pages dropped in place): the next release
  // requeues the whole ring.
  bool scattered = false;
  uint32_t frames = 0;   // built so far
  uint32_t ceiling = 0;  // as many as AllocPageBuffer found room for
  size_t keep = 0;       // AllocPageBuffer's reserve
  // The heap the page cache and the record caches share: what was free when the cache was
  // built, less a quarter of the reserve that stays free for the program whatever the
  // caches want. Each cache may hold its part of it, in proportion to what the open stores
  // would need to hold all their pages and all their records.
  size_t budget = 0;
  size_t margin = 0;
  size_t bytes = 0;        // the heap the frames hold, images included
  size_t page_limit = 0;   // the page cache's part of the budget, as last worked out
  uint32_t limit_age = 0;  // refusals since page_limit was worked out
  uint32_t uses = 0;  // pages got so far (wraps)
  FrameIndex index;
  // The frames whose journaled flag is set, so that clearing the flags costs what was
  // journaled, not the size of the cache. May name frames whose flag was cleared since.
  std::vector<PageFrame*> journaled;
  uint32_t handed = 0;  // GetPage and NewPage calls so far (QUILLON_CHECKS; wraps)
};

// Page operations of the B-tree and the shared-access and journal layers. A frame pointer
// stays valid across fewer than 8 further cache operations (each takes at most the least
// recently used frame); callers re-get a page by number after longer stretches. The cache
// checks its side of this (QUILLON_CHECKS): it never reuses a frame it handed out fewer
// than 8 operations before.
PageFrame* GetPage(StoreBlock* s, int key, int32_t page);
PageFrame* NewPage(StoreBlock* s, int key);
bool WritePage(PageFrame* f);
void MarkDirty(PageFrame* f);
bool ReleasePage(StoreBlock* s, PageFrame* f);
// Writes every dirty page and every dirty key header of the store (freeing its frames when
// `drop`).
bool WriteStorePages(StoreBlock* s, bool drop);
void DropStorePages(StoreBlock* s);
void DropKeyPages(StoreBlock* s, int key);
// Sets the frame's journaled flag (its before-image is in the journal, not yet flushed).
void MarkJournaled(PageFrame* f);
void ClearJournaledFlags();
// The least recently used frame, written first when dirty and then free (journal replay).
PageFrame* TakeFreeFrame();
// Frame image accessors (items numbered from 1).
inline uint16_t ItemCount(const PageFrame* f) { return uint16_t(f->image[0] | f->image[1] << 8); }
void SetItemCount(PageFrame* f, int m);
uint32_t LeftChild(const PageFrame* f);
void SetLeftChild(PageFrame* f, uint32_t child);
inline uint8_t* ItemAt(PageFrame* f, int i) { return f->image + 6 + (i - 1) * f->stride; }
inline const uint8_t* ItemAt(const PageFrame* f, int i) {
  return f->image + 6 + (i - 1) * f->stride;
}
// Decodes a page read from disk into the frame; false (kErrDamaged) when it is impossible.
bool ExpandPage(StoreBlock* s, int key, const uint8_t* disk, uint32_t size, PageFrame* f);
// Packs the frame into the on-disk form; answers the byte count 6 + m x (k + 9).
uint32_t PackPage(const PageFrame* f, uint8_t key_length, uint8_t* disk);

// --- Shared engine pieces ----------------------------------------------------------------

// Offsets of a key's page and of a record slot.
inline uint64_t PageOffset(const StoreBlock* s, int key, int32_t page) {
  return uint64_t(uint32_t(page)) * s->row_size + s->areas[key].column;
}
bool AllocateSlot(StoreBlock* s, int area, int32_t& number);
bool ReleaseSlot(StoreBlock* s, int area, int32_t number);
bool SetModifiedMark(StoreBlock* s);
// The record cache (see StoreBlock::records).
void ForgetRecords(StoreBlock* s);
void ForgetRecord(StoreBlock* s, int32_t number);
void KeepRecord(StoreBlock* s, int32_t number, const void* bytes);
// What the record cache of a store would take to hold every record it has (records.cpp),
// and the part of the caches' budget it may take (cache.cpp).
uint64_t RecordCacheNeed(const StoreBlock* s);
size_t RecordCacheRoom(const StoreBlock* s);
// Writes every held record; a failure leaves the data file unwritable (DosFile).
bool WriteBackRecords(StoreBlock* s);
bool WriteDataHeader(StoreBlock* s, uint8_t mark);
bool WriteKeyHeader(StoreBlock* s, int key);
// Writes the headers of keys `from` to `to`, every one of them dirty, in one write.
bool WriteKeyHeaderRun(StoreBlock* s, int from, int to);
bool ReadKeyHeader(StoreBlock* s, int key);
bool ReadDataHeader(StoreBlock* s);
// Encodes area 0's header (21 bytes) or key i's header (26 bytes).
void EncodeDataHeader(const StoreBlock* s, uint8_t mark, uint8_t out[21]);
void EncodeKeyHeader(const AreaState& a, uint8_t out[26]);

// Names: the data name (data and shared-access files) and the index name.
struct StoreNames {
  std::string data;
  std::string index;
};
StoreNames SplitStoreName(const std::string& name);
std::string ForceExtension(const std::string& name, const char* extension);

// Core of open and close (network layer wraps them).
void CoreOpen(StoreHandle& handle, const std::string& data_name, const std::string& index_name,
              bool shared);
void CoreClose(StoreHandle& handle);
// Core record and key operations, without clearing the status.
void CoreAddRecord(StoreBlock* s, int32_t& number, const void* source);
void CoreGetRecord(StoreBlock* s, int32_t number, void* destination);
void CorePutRecord(StoreBlock* s, int32_t number, const void* source);
void CoreDeleteRecord(StoreBlock* s, int32_t number);
void CoreAddKey(StoreBlock* s, int key, int32_t record, const std::string& k);
void CoreDeleteKey(StoreBlock* s, int key, int32_t record, const std::string& k);
void CoreFindKey(StoreBlock* s, int key, int32_t& record, const std::string& k);
void CoreNextKey(StoreBlock* s, int key, int32_t& record, std::string& k);
void CoreClearKey(StoreBlock* s, int key);

// Journal hooks (journaled stores only; each answers true when there is nothing to do).
bool JournalPage(StoreBlock* s, int key, PageFrame* f);
bool JournalHeader(StoreBlock* s, int area, const uint8_t image[26], int32_t link);
bool JournalFlush(StoreBlock* s);
bool JournalTruncate(StoreBlock* s);
bool JournalReplay(StoreBlock* s);
// Whether the store is inside StoreBeginUnit / StoreEndUnit (journaled stores only).
inline bool InUnit(const StoreBlock* s) { return s->journaled && s->unit_depth > 0; }
// Starts a journaled operation, or joins the unit that runs: notes what a rollback must
// restore. `rolled_back` is what the operation reports when it is undone.
bool JournalOpStart(StoreBlock* s, uint16_t rolled_back);
// Ends a journaled operation: outside a unit its changes are committed (journal flushed,
// pages, headers and records written and flushed, journal cut off); inside one they wait
// for the unit's end. A failed operation (`ok` false) rolls back the operation or the whole
// unit and reports `rolled_back`. True when it succeeded.
bool JournalOpEnd(StoreBlock* s, bool ok, uint16_t rolled_back);
// The journal reaches the disk before bytes it protects are overwritten in place.
bool JournalWriteAhead(StoreBlock* s);
// Commits the running unit (StoreEndUnit).
bool JournalCommitUnit(StoreBlock* s);
// Undoes a unit that never reached its end (an unlock or close inside it); true when the
// store is as before the unit.
bool JournalAbandonUnit(StoreBlock* s);
void JournaledAddRecord(StoreBlock* s, int32_t& number, const void* source);
void JournaledDeleteRecord(StoreBlock* s, int32_t number);

// --- Engine state -------------------------------------------------------------------------

struct Engine {
  bool started = false;
  std::vector<StoreBlock*> open;  // in the order opened
  bool flush_mode = false;
  bool drive_not_ready = false;
  bool temporary_error = false;
  bool reposition_default = true;
  dos::CriticalHandler previous_critical = nullptr;
  dos::CriticalHandler previous_shared_critical = nullptr;
  bool shared_handler_installed = false;
  platform::rt::ExitProc previous_exit = nullptr;
  PageCache cache;
  // Network state.
  uint8_t network_type = 0;
  uint8_t requested_type = 0;
  int16_t node = -1;
  int16_t requested_node = 0;
  int16_t max_node = 0;
  bool shared = false;
  bool local = true;
  // Tests: runs when an open found the shared-access file missing, right before it makes
  // it, so that a test can let another node make it first.
  void (*before_shared_create)() = nullptr;
  // Tests: runs before every flush of a store file, so that a test can end the process at
  // each flush point of an operation.
  void (*before_flush)() = nullptr;
  // Variable-length record buffer.
  uint8_t* var_buffer = nullptr;
  uint16_t var_size = 0;
};

Engine& TheEngine();
// Drops every open store, the page cache, the section buffer and the engine's handlers
// without writing or flushing anything, and closes the store's handles: where a process
// must not touch what another has open, a forked child that inherited its parent's stores.
void ForgetEngineState();
// Tests: ForgetEngineState, so that each test starts with an engine never started.
void ResetEngineForTests();
bool IsOpenStore(const StoreBlock* s);
// Whether the store is shared on a network: a network type other than 0 runs and the store
// was opened with its shared-access file (a store being created is not shared yet, so its
// first close writes its headers).
inline bool SharedOnNetwork(const StoreBlock* s) {
  return TheEngine().network_type != 0 && s->net != nullptr;
}

// Little-endian helpers over byte buffers.
inline void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(Get32(p)); }

}  // namespace quillon::store
