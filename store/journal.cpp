// Journaled mode: before-images of headers and index pages appended to the shared-access
// file ahead of every structural change, the rollback of a failed operation and the replay
// of a journal that a crashed program left behind.
#include <algorithm>
#include <cstring>

#include "store/engine.h"

namespace quillon::store {
namespace {

constexpr uint16_t kHeaderRecord = 1000;
constexpr uint16_t kEndMark = 2000;
constexpr uint32_t kHeaderRecordBytes = 34;
constexpr int32_t kNoLink = -2;

// Journal, data and index flushes are made on a network too: left to the redirector's
// write-back, a commit is lost with the host that made it (a crash, a power cut).
bool FlushesWanted() { return true; }

// Journal records wait in a buffer of the shared-access file and go out in one write:
// before it is flushed or used otherwise, and before anything is written to or read from
// the data or index file, so that no change reaches those files ahead of its record.
bool SettleJournal(void* owner) {
  StoreBlock* s = static_cast<StoreBlock*>(owner);
  s->data.owed = false;
  s->index.owed = false;
  return FileDrain(s->shared);
}

// Without a buffer the records go out one by one.
bool JournalBuffer(StoreBlock* s) {
  if (!FileTakeBuffer(s->shared)) return false;
  s->shared.loss_sticky = false;  // a failed journal write fails its operation: rolled back
  return true;
}

// Something was written over offset 1 on, or the file was cut there: no end mark and no
// unlock's post stand behind the journal any longer.
void ForgetWhatStands(StoreBlock* s) {
  s->end_mark_stands = false;
  s->post_stands = false;
}

// The file was cut to its lock byte: the journal is empty and nothing stands behind it.
void NoteCutToLockByte(StoreBlock* s) {
  s->journal_end = 1;
  s->journal_clean = true;
  ForgetWhatStands(s);
}

bool Append(StoreBlock* s, const uint8_t* bytes, uint32_t count) {
  // The first record of a unit cuts off what stands behind the journal (the end mark and
  // the node slots an unlock wrote), so that a replay finds the journal's end.
  if (!s->journal_clean) {
    if (!FileTruncate(s->shared, s->journal_end)) return false;
    s->journal_clean = true;
  }
  ForgetWhatStands(s);
  if (!JournalBuffer(s)) {
    if (!FileWriteAt(s->shared, s->journal_end, bytes, count)) return false;
  } else {
    if (!FileWriteBehind(s->shared, s->journal_end, bytes, count)) return false;
    for (DosFile* f : {&s->data, &s->index}) {
      f->owed = true;
      f->settle = SettleJournal;
      f->settle_owner = s;
    }
  }
  s->journal_end += count;
  return true;
}

void AreaImage(const StoreBlock* s, int area, uint8_t out[26]) {
  if (area == 0) {
    uint8_t h[21];
    EncodeDataHeader(s, 0, h);
    std::memset(out, 0, 26);
    std::memcpy(out, h, 20);
    return;
  }
  EncodeKeyHeader(s->areas[area], out);
}

bool InJournalSet(StoreBlock* s, int key, int32_t page) {
  const uint64_t entry = uint64_t(uint8_t(key)) << 32 | uint32_t(page);
  auto& set = s->journal_set;
  if (std::find(set.begin(), set.end(), entry) != set.end()) return true;
  set.push_back(entry);
  return false;
}

// Forgets the bookkeeping of the operation or unit that ended.
void EndOp(StoreBlock* s) {
  s->op_open = false;
  s->journal_set.clear();
  s->taken.clear();
  s->pending_deletes.clear();
  s->put_images.clear();
  for (int i = 0; i <= s->key_count; ++i) s->areas[i].header_journaled = false;
}

// Undoes the running operation or unit: the journal restores the pages and headers it
// changed; what it appended to the files is cut off again, and every header is read back
// from the files, so that memory holds nothing the operation changed before journaling it.
bool Rollback(StoreBlock* s, uint16_t rolled_back) {
  ForgetRecords(s);
  // Records put in place get their bytes back while the journal still undoes the keys, so
  // that a process dying in the rollback leaves record and keys both old after a replay;
  // the links below come later, as a slot may be both taken and put in the unit.
  bool ok = true;
  for (const StoreBlock::PutImage& p : s->put_images) {
    if (!ok) break;
    ok = FileWriteAt(s->data, uint64_t(uint32_t(p.number)) * s->RecordBytes(), p.bytes.data(),
                     uint32_t(p.bytes.size()));
  }
  // Nothing journaled yet: what stands at offset 1 is the end mark and the slots the last
  // unlock posted, and the headers come back from the files below.
  if (s->journal_end == 1) {
    DropStorePages(s);
  } else {
    ok = ok && JournalReplay(s);
  }
  ClearJournaledFlags();
  if (ok) {
    uint32_t length = 0;
    ok = FileLength(s->data, length) &&
         (length <= s->op_data_length || FileTruncate(s->data, s->op_data_length));
    if (ok && s->index.IsOpen()) {
      ok = FileLength(s->index, length) &&
           (length <= s->op_index_length || FileTruncate(s->index, s->op_index_length));
    }
    // Slots taken from a free chain get their links back: a page written over one of them
    // would otherwise break the chain that the restored header names.
    for (const StoreBlock::TakenSlot& t : s->taken) {
      if (!ok) break;
      const uint64_t at = t.area == 0 ? uint64_t(uint32_t(t.number)) * s->RecordBytes()
                                      : PageOffset(s, t.area, t.number);
      uint8_t link[4];
      Put32(link, uint32_t(t.link));
      ok = FileWriteAt(t.area == 0 ? s->data : s->index, at, link, 4);
    }
    s->rows = s->op_rows;
    ok = ok && ReadDataHeader(s);
    for (int i = 1; ok && i <= s->key_count; ++i) {
      DropKeyPages(s, i);
      ok = ReadKeyHeader(s, i);
      s->areas[i].cursor_valid = false;
    }
  }
  EndOp(s);
  if (ok) Fail(rolled_back);
  return false;
}

// Releases the records the operation or unit deleted, once everything else it changed is
// on disk. A release overwrites a record's first 4 bytes with the chain link, and a header
// record can restore a slot's link but never a record's bytes: an undo journal would bring
// the record back live with those bytes changed. So the journal is turned, in one write
// over its start, into the headers after each release with the chain head before it as
// the link to restore (and an end mark when undo records stood there): from then on a
// replay finishes the releases, whatever the crash left; before it, the replay undoes the
// whole operation and the records are untouched.
bool FinishDeletes(StoreBlock* s, uint16_t rolled_back) {
  AreaState& a0 = s->areas[0];
  const AreaState kept = a0;
  std::vector<uint8_t> redo;
  for (int32_t n : s->pending_deletes) {
    const int32_t link = a0.free_head;
    a0.free_head = n;
    a0.free_count += 1;
    uint8_t rec[kHeaderRecordBytes];
    Put16(rec, kHeaderRecord);
    Put16(rec + 2, 0);
    AreaImage(s, 0, rec + 4);
    Put32(rec + 30, uint32_t(link));
    redo.insert(redo.end(), rec, rec + sizeof rec);
  }
  a0 = kept;
  // What the releases overwrite, for an undo while the program still runs.
  std::vector<uint8_t> firsts(4 * s->pending_deletes.size());
  for (size_t i = 0; i < s->pending_deletes.size(); ++i) {
    const uint64_t at = uint64_t(uint32_t(s->pending_deletes[i])) * s->RecordBytes();
    if (!FileReadAt(s->data, at, firsts.data() + 4 * i, 4)) return Rollback(s, rolled_back);
  }
  const bool alone = s->journal_end == 1;  // nothing but the releases in the journal
  const uint32_t records = uint32_t(redo.size());
  if (!alone) {
    uint8_t end[2];
    Put16(end, kEndMark);
    redo.insert(redo.end(), end, end + 2);
  }
  // Alone, the redo records go where the end mark and the slots the last unlock posted
  // stand: they go first, so that the file ends at the redo records.
  if (alone && !s->journal_clean && !FileTruncate(s->shared, 1)) return Rollback(s, rolled_back);
  if (!FileWriteAt(s->shared, 1, redo.data(), uint32_t(redo.size()))) {
    return Rollback(s, rolled_back);
  }
  ForgetWhatStands(s);
  s->journal_end = 1 + records;
  s->journal_clean = false;
  bool ok = JournalFlush(s);
  for (size_t i = 0; ok && i < s->pending_deletes.size(); ++i) {
    ok = ReleaseSlot(s, 0, s->pending_deletes[i]);
  }
  ok = ok && WriteDataHeader(s, 0) && (!FlushesWanted() || FileFlushIfWritten(s->data)) &&
       JournalTruncate(s);
  const std::vector<int32_t> released = s->pending_deletes;
  EndOp(s);
  if (ok) return true;
  ClearStatus();
  if (alone) {
    // Only the releases ran: they are undone from what was kept, the records' bytes first,
    // then the header, then the journal.
    a0 = kept;
    bool undone = true;
    for (size_t i = 0; undone && i < released.size(); ++i) {
      const uint64_t at = uint64_t(uint32_t(released[i])) * s->RecordBytes();
      undone = FileWriteAt(s->data, at, firsts.data() + 4 * i, 4);
    }
    ForgetRecords(s);
    undone = undone && WriteDataHeader(s, 0) && (!FlushesWanted() || FileFlush(s->data)) &&
             JournalTruncate(s);
    if (undone) {
      Fail(rolled_back);
      return false;
    }
  } else if (JournalReplay(s) && ReadDataHeader(s)) {
    return true;  // the rest of the unit is on disk: the journal finishes the releases
  }
  // The journal stays: the next replay finishes the releases.
  if (StoreStatus.ok || StoreStatus.error != kErrDriveNotReady) Fail(kErrJournal);
  return false;
}

// Ends a journaled operation or unit whose changes are in the journal and the cache. No
// flush where nothing changed: the journal is flushed before the first page or header it
// protects is written, the data and index files once each if they were written, and the
// journal is cut off last. While the journal cannot be cut off it still undoes the work at
// the next replay, so the work is rolled back now and reported as failed, rather than
// reported as failed and left standing.
bool Commit(StoreBlock* s, uint16_t rolled_back) {
  ClearStatus();
  const bool journal = s->journal_end > 1;
  bool ok = !journal || JournalFlush(s);
  if (ok) {
    ClearJournaledFlags();
    ok = WriteStorePages(s, false) &&
         (!s->areas[0].header_dirty || WriteDataHeader(s, 0));
  }
  if (ok && FlushesWanted()) {
    ok = FileFlushIfWritten(s->data) && (!s->index.IsOpen() || FileFlushIfWritten(s->index));
  }
  const bool deletes = !s->pending_deletes.empty();
  if (!journal && !deletes) {  // records written in place only (PutRecord): nothing to undo
    EndOp(s);
    return ok;
  }
  if (!ok) return Rollback(s, rolled_back);
  if (deletes) return FinishDeletes(s, rolled_back);
  // The cut is a truncation, flushed: an end mark written over the journal's start would
  // leave its records behind on disk within the file's length, for the next journal to be
  // written over in place, and a crash in that journal's flush could leave its first
  // block new and an old one behind it.
  if (!FileTruncate(s->shared, 1)) return Rollback(s, rolled_back);
  NoteCutToLockByte(s);
  EndOp(s);
  return JournalFlush(s);
}

}  // namespace

bool JournalOpStart(StoreBlock* s, uint16_t rolled_back) {
  if (s->op_open) return true;
  s->op_rows = s->rows;
  s->taken.clear();
  s->journal_set.clear();
  for (int i = 0; i <= s->key_count; ++i) s->areas[i].header_journaled = false;
  if (!FileLength(s->data, s->op_data_length)) return false;
  if (s->index.IsOpen() && !FileLength(s->index, s->op_index_length)) return false;
  s->op_open = true;
  if (InUnit(s) && s->unit_rolled_back == 0) s->unit_rolled_back = rolled_back;
  return true;
}

bool JournalOpEnd(StoreBlock* s, bool ok, uint16_t rolled_back) {
  if (!ok) {
    // Not even begun: nothing to undo.
    if (!s->op_open) return false;
    const uint16_t number = InUnit(s) && s->unit_rolled_back != 0 ? s->unit_rolled_back
                                                                   : rolled_back;
    s->unit_rolled_back = 0;
    return Rollback(s, number);
  }
  if (InUnit(s)) return true;
  return Commit(s, rolled_back);
}

bool JournalCommitUnit(StoreBlock* s) {
  const uint16_t rolled_back = s->unit_rolled_back;
  s->unit_rolled_back = 0;
  if (!s->op_open) return true;
  return Commit(s, rolled_back);
}

bool JournalAbandonUnit(StoreBlock* s) {
  s->unit_depth = 0;
  const uint16_t rolled_back = s->unit_rolled_back;
  s->unit_rolled_back = 0;
  if (!s->op_open) return true;
  if (Rollback(s, rolled_back) || StoreStatus.error == rolled_back) {
    ClearStatus();
    return true;
  }
  return false;
}

bool JournalWriteAhead(StoreBlock* s) {
  if (!JournalFlush(s)) return false;
  ClearJournaledFlags();
  return true;
}

bool JournalPage(StoreBlock* s, int key, PageFrame* f) {
  if (!s->journaled || InJournalSet(s, key, f->page)) return true;
  const uint32_t k = s->areas[key].key_length;
  uint8_t rec[kImageBytes + 16] = {};
  uint8_t packed[kImageBytes];
  const uint32_t n = PackPage(f, uint8_t(k), packed);
  const uint32_t m = ItemCount(f);
  if (m < 1 || m > uint32_t(kMaxItems)) {  // a page in a tree always holds items
    NoteDamage(s->index.path, key, f->page, 0, "a page in the tree with no items or above 62");
    Fail(kErrDamaged);
    return false;
  }
  Put16(rec, uint16_t(m));
  rec[2] = uint8_t(key);
  std::memcpy(rec + 6, packed + 6, n - 6);
  Put32(rec + n, uint32_t(f->page));
  Put32(rec + n + 4, LeftChild(f));
  if (!Append(s, rec, n + 8)) return false;
  MarkJournaled(f);
  return true;
}

bool JournalHeader(StoreBlock* s, int area, const uint8_t image[26], int32_t link) {
  if (!s->journaled) return true;
  s->areas[area].header_journaled = true;
  uint8_t rec[kHeaderRecordBytes];
  Put16(rec, kHeaderRecord);
  Put16(rec + 2, uint16_t(area));
  std::memcpy(rec + 4, image, 26);
  Put32(rec + 30, uint32_t(link));
  return Append(s, rec, sizeof rec);
}

bool JournalFlush(StoreBlock* s) { return !FlushesWanted() || FileFlushIfWritten(s->shared); }

bool JournalTruncate(StoreBlock* s) {
  if (!FileTruncate(s->shared, 1)) return false;
  NoteCutToLockByte(s);
  return JournalFlush(s);
}

void JournaledAddRecord(StoreBlock* s, int32_t& number, const void* source) {
  if (!JournalOpStart(s, kErrAddRecordRolledBack)) return;
  s->mark_set = true;  // in memory only: journaled stores never write the mark
  AreaState& a0 = s->areas[0];
  // The header's image goes in once per operation or unit, with the link of the one slot
  // the free chain may give (AllocateSlot takes the others from the end of the file).
  const bool first = !a0.header_journaled;
  uint8_t before[26];
  if (first) AreaImage(s, 0, before);
  int32_t n = 0;
  bool ok = AllocateSlot(s, 0, n);
  const bool fresh = ok && !a0.last_reused;
  if (ok && first) {
    ok = JournalHeader(s, 0, before, fresh ? kNoLink : a0.free_head);
    if (!ok && fresh) a0.highest -= 1;
  }
  // A reused slot's first bytes hold a link the journal restores: the journal goes first.
  // A new slot lies beyond the header on disk, which is written only at the commit.
  if (ok && !fresh) ok = JournalWriteAhead(s);
  if (ok) {
    ok = FileWriteAt(s->data, uint64_t(uint32_t(n)) * s->RecordBytes(), source, s->RecordBytes());
    if (!ok && fresh) a0.highest -= 1;
    if (ok) KeepRecord(s, n, source);
  }
  if (ok) a0.header_dirty = true;
  if (JournalOpEnd(s, ok, kErrAddRecordRolledBack)) number = n;
}

// The record is released at the end of the operation or unit, behind a journal that
// finishes the release at a replay (FinishDeletes).
void JournaledDeleteRecord(StoreBlock* s, int32_t number) {
  const auto& pending = s->pending_deletes;
  if (s->op_open && std::find(pending.begin(), pending.end(), number) != pending.end()) {
    Fail(kErrDeleteRecordZero);  // twice in one unit would loop the free chain
    return;
  }
  if (!JournalOpStart(s, kErrDeleteRecordRolledBack)) return;
  s->mark_set = true;
  s->pending_deletes.push_back(number);
  JournalOpEnd(s, true, kErrDeleteRecordRolledBack);
}

// --- Replay ------------------------------------------------------------------------------------

namespace {

bool ReplayPage(StoreBlock* s, uint32_t pos, uint16_t m, uint32_t& size) {
  uint8_t head[6];
  if (!FileReadAt(s->shared, pos, head, 6)) return false;
  const int key = head[2];
  if (key < 1 || key > s->key_count) {
    Fail(kErrJournal);
    return false;
  }
  const uint32_t k = s->areas[key].key_length;
  size = 6 + m * (k + 9) + 8;
  uint8_t rec[kImageBytes + 16];
  if (!FileReadAt(s->shared, pos, rec, size)) return false;
  const int32_t page = GetI32(rec + size - 8);
  const uint32_t left = Get32(rec + size - 4);
  if (page < 1 || uint32_t(page) > s->rows) {
    Fail(kErrJournal);
    return false;
  }
  // The record holds the page as on disk, with its page number and leftmost child at the end.
  uint8_t disk[kImageBytes] = {};
  Put16(disk, m);
  Put32(disk + 2, left);
  std::memcpy(disk + 6, rec + 6, m * (k + 9));
  PageFrame* f = TakeFreeFrame();
  if (f == nullptr) return false;
  // The headers in memory may be older than the journal (another node changed the key
  // since this one last read them): the page and its children lie within the file's rows.
  const int32_t highest = s->areas[key].highest;
  s->areas[key].highest = std::max<int32_t>(highest, int32_t(s->rows));
  const bool expanded = ExpandPage(s, key, disk, uint32_t(s->areas[key].slot_size), f);
  s->areas[key].highest = highest;
  if (!expanded) {
    Fail(kErrJournal);
    return false;
  }
  f->owner = s;
  f->key = uint8_t(key);
  f->page = page;
  f->journaled = false;
  const bool ok = WritePage(f);
  f->owner = nullptr;  // never entered in the frame index
  f->dirty = false;
  return ok;
}

// Whether a header record can have been written by this engine: the area's layout is the
// one the store has, and its chain and counts agree, so replaying it writes nothing outside
// the area's slots.
bool PlausibleImage(const StoreBlock* s, int area, const uint8_t* img, int32_t link) {
  const int32_t head = GetI32(img + 0), count = GetI32(img + 4), highest = GetI32(img + 8);
  if (GetI32(img + 12) != s->areas[area].slot_size) return false;
  if (highest < 0 || count < 0 || count > highest) return false;
  if (head == -1 ? count != 0 : head < 1 || head > highest || count < 1) return false;
  if (link != kNoLink && (head == -1 || (link != -1 && (link < 1 || link > highest)))) {
    return false;
  }
  if (area == 0) return true;
  const int32_t root = GetI32(img + 16), entries = GetI32(img + 22);
  return uint32_t(highest) <= s->rows && root >= 0 && root <= highest && entries >= 0 &&
         (root == 0) == (entries == 0);
}

bool ReplayHeader(StoreBlock* s, uint32_t pos, bool& data_header) {
  uint8_t rec[kHeaderRecordBytes];
  if (!FileReadAt(s->shared, pos, rec, sizeof rec)) return false;
  const int area = Get16(rec + 2);
  if (area > s->key_count) {
    Fail(kErrJournal);
    return false;
  }
  const uint8_t* img = rec + 4;
  const int32_t link = GetI32(rec + 30);
  AreaState& a = s->areas[area];
  if (!PlausibleImage(s, area, img, link)) {
    Fail(kErrJournal);
    return false;
  }
  if (link != kNoLink) {
    a.free_head = link;
    if (!ReleaseSlot(s, area, GetI32(img))) return false;
  }
  a.free_head = GetI32(img + 0);
  a.free_count = GetI32(img + 4);
  a.highest = GetI32(img + 8);
  if (area == 0) {
    a.slot_size = GetI32(img + 12);
    if (!WriteDataHeader(s, 0)) return false;
    data_header = true;
  } else {
    a.slot_size = GetI32(img + 12);
    a.root = GetI32(img + 16);
    a.duplicates = img[20] != 0;
    a.entries = GetI32(img + 22);
    if (!WriteKeyHeader(s, area)) return false;
  }
  a.header_dirty = false;
  return true;
}

}  // namespace

bool JournalReplay(StoreBlock* s) {
  DropStorePages(s);
  ForgetRecords(s);
  // Another node may have grown the index since this one last read its headers; the
  // journal's pages existed before the operation, so they lie within the file.
  if (s->index.IsOpen() && s->row_size > 0) {
    uint32_t length = 0;
    if (!FileLength(s->index, length)) {
      Fail(kErrJournal);
      return false;
    }
    if (length >= s->row_size) s->rows = std::max(s->rows, length / s->row_size - 1);
  }
  uint32_t pos = 1;
  bool ended_by_mark = false;
  bool data_header = false;
  bool ok = true;
  while (ok) {
    uint8_t w[2];
    if (!FileReadAt(s->shared, pos, w, 2)) {
      ok = false;
      break;
    }
    const uint16_t type = Get16(w);
    if (type >= 1 && type <= kMaxItems) {
      uint32_t size = 0;
      ok = ReplayPage(s, pos, type, size);
      pos += size;
    } else if (type == kHeaderRecord) {
      ok = ReplayHeader(s, pos, data_header);
      pos += kHeaderRecordBytes;
    } else if (type == kEndMark) {
      ended_by_mark = true;
      break;
    } else {
      Fail(kErrJournal);
      ok = false;
    }
  }
  // A slot the interrupted operation added lies beyond the highest record the restored
  // header counts: it is no part of the store, and left there it would read as a record a
  // killed writer could not count.
  if ((ended_by_mark || (!ok && StoreStatus.error == kErrShortRead)) && data_header) {
    const Status st = StoreStatus;
    uint32_t length = 0;
    const uint64_t need = (uint64_t(uint32_t(s->areas[0].highest)) + 1) * s->RecordBytes();
    if (!FileLength(s->data, length) || (length > need && !FileTruncate(s->data, need))) {
      Fail(kErrJournal);
      return false;
    }
    StoreStatus = st;
  }
  if (ended_by_mark) {
    if (!SharedOnNetwork(s)) {
      if (!WriteDataHeader(s, 0) || !FileFlush(s->data) ||
          (s->index.IsOpen() && !FileFlush(s->index))) {
        Fail(kErrJournal);
        return false;
      }
    }
    return JournalTruncate(s);
  }
  if (!ok && StoreStatus.error == kErrShortRead) {
    ClearStatus();  // a journal cut off while it was appended ends there
    // What the replay restored reaches the disk before the journal that protects it goes.
    if (FlushesWanted() && (!FileFlush(s->data) || (s->index.IsOpen() && !FileFlush(s->index)))) {
      Fail(kErrJournal);
      return false;
    }
    return JournalTruncate(s);
  }
  if (StoreStatus.error != kErrJournal && StoreStatus.error != kErrDriveNotReady) {
    Fail(kErrJournal);
  }
  return false;
}

}  // namespace quillon::store
