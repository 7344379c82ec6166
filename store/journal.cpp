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
constexpr int32_t kHeaderMarker = -2;  // the key header's entry in the journal set

// Journal, data and index flushes are left to the redirector on a network.
bool FlushesWanted() { return TheEngine().network_type == 0; }

bool Append(StoreBlock* s, const uint8_t* bytes, uint32_t count) {
  if (!FileWriteAt(s->shared, s->journal_end, bytes, count)) return false;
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

bool InJournalSet(StoreBlock* s, int32_t entry) {
  auto& set = s->journal_set;
  if (std::find(set.begin(), set.end(), entry) != set.end()) return true;
  set.push_back(entry);
  return false;
}

// Undoes the running operation: the journal restores the pages and headers it changed;
// what it appended to the files is cut off again, and every header is read back from the
// files, so that memory holds nothing the operation changed before journaling it.
bool Rollback(StoreBlock* s, uint16_t rolled_back) {
  bool ok = JournalReplay(s);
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
    s->taken.clear();
    s->rows = s->op_rows;
    ok = ok && ReadDataHeader(s);
    for (int i = 1; ok && i <= s->key_count; ++i) {
      DropKeyPages(s, i);
      ok = ReadKeyHeader(s, i);
      s->areas[i].cursor_valid = false;
    }
  }
  if (ok) Fail(rolled_back);
  return false;
}

// Ends a journaled operation whose work is on disk. While the journal cannot be cut off it
// still undoes the operation at the next replay, so the operation is rolled back now and
// reported as failed, rather than reported as failed and left standing.
bool TruncateOrRollBack(StoreBlock* s, uint16_t rolled_back) {
  if (!FileTruncate(s->shared, 1)) return Rollback(s, rolled_back);
  s->journal_end = 1;
  return JournalFlush(s);
}

}  // namespace

bool JournalBegin(StoreBlock* s) {
  s->op_rows = s->rows;
  s->taken.clear();
  if (!FileLength(s->data, s->op_data_length)) return false;
  return !s->index.IsOpen() || FileLength(s->index, s->op_index_length);
}

namespace {

}  // namespace

bool JournalPage(StoreBlock* s, int key, PageFrame* f) {
  if (!s->journaled || InJournalSet(s, f->page)) return true;
  const uint32_t k = s->areas[key].key_length;
  uint8_t rec[kImageBytes + 16] = {};
  uint8_t packed[kImageBytes];
  const uint32_t n = PackPage(f, uint8_t(k), packed);
  const uint32_t m = ItemCount(f);
  if (m < 1 || m > uint32_t(kMaxItems)) {  // a page in a tree always holds items
    Fail(kErrDamaged);
    return false;
  }
  Put16(rec, uint16_t(m));
  rec[2] = uint8_t(key);
  std::memcpy(rec + 6, packed + 6, n - 6);
  Put32(rec + n, uint32_t(f->page));
  Put32(rec + n + 4, LeftChild(f));
  if (!Append(s, rec, n + 8)) return false;
  f->journaled = true;
  return true;
}

bool JournalHeader(StoreBlock* s, int area, const uint8_t image[26], int32_t link) {
  if (!s->journaled) return true;
  if (area > 0) InJournalSet(s, kHeaderMarker);
  uint8_t rec[kHeaderRecordBytes];
  Put16(rec, kHeaderRecord);
  Put16(rec + 2, uint16_t(area));
  std::memcpy(rec + 4, image, 26);
  Put32(rec + 30, uint32_t(link));
  return Append(s, rec, sizeof rec);
}

bool JournalFlush(StoreBlock* s) { return !FlushesWanted() || FileFlush(s->shared); }

bool JournalTruncate(StoreBlock* s) {
  if (!FileTruncate(s->shared, 1)) return false;
  s->journal_end = 1;
  return JournalFlush(s);
}

bool FinishJournaledKeyOp(StoreBlock* s, int key, bool ok, bool done,
                          const uint8_t header_before[26], bool header_journaled, int delta,
                          uint16_t rolled_back) {
  AreaState& a = s->areas[key];
  if (ok && !header_journaled) ok = JournalHeader(s, key, header_before, kNoLink);
  if (ok) ok = JournalFlush(s);
  if (ok) {
    ClearJournaledFlags();
    if (done) {
      a.entries += delta;
      a.header_dirty = true;
    }
    ok = WriteStorePages(s, false) && (!FlushesWanted() || FileFlush(s->index));
  }
  if (!ok) return Rollback(s, rolled_back);
  ClearJournaledFlags();
  return TruncateOrRollBack(s, rolled_back);
}

void JournaledAddRecord(StoreBlock* s, int32_t& number, const void* source) {
  if (!JournalBegin(s)) return;
  s->mark_set = true;  // in memory only: journaled stores never write the mark
  uint8_t before[26];
  AreaImage(s, 0, before);
  AreaState& a0 = s->areas[0];
  int32_t n = 0;
  if (!AllocateSlot(s, 0, n)) return;
  const bool fresh = !a0.last_reused;
  bool ok = JournalHeader(s, 0, before, fresh ? kNoLink : a0.free_head);
  if (!ok && fresh) a0.highest -= 1;
  ok = ok && JournalFlush(s);
  if (ok) {
    ok = FileWriteAt(s->data, uint64_t(uint32_t(n)) * s->RecordBytes(), source, s->RecordBytes());
    if (!ok && fresh) a0.highest -= 1;
  }
  ok = ok && WriteDataHeader(s, 0) && (!FlushesWanted() || FileFlush(s->data));
  if (!ok) {
    Rollback(s, kErrAddRecordRolledBack);
    return;
  }
  if (TruncateOrRollBack(s, kErrAddRecordRolledBack)) number = n;
}

// The release overwrites the record's first 4 bytes with the chain link, and a header
// record can restore a slot's link but never a record's bytes: a journal holding the
// header before the delete would bring the record back live with those 4 bytes changed.
// So the journal holds the header after the delete, with the old chain head as the link
// to restore: a replay finishes the delete (the slot gets its link, the header its new
// head), whatever the crash left. Before the journal record is whole, nothing is changed
// and the delete is undone. A failure while the program runs is undone here from what it
// kept: the record's 4 bytes, then the header, then the journal.
void JournaledDeleteRecord(StoreBlock* s, int32_t number) {
  if (!JournalBegin(s)) return;
  s->mark_set = true;
  AreaState& a0 = s->areas[0];
  const AreaState before = a0;
  uint8_t first[4];
  const uint64_t at = uint64_t(uint32_t(number)) * s->RecordBytes();
  if (!FileReadAt(s->data, at, first, 4)) return;
  uint8_t after[26];
  a0.free_head = number;
  a0.free_count += 1;
  AreaImage(s, 0, after);
  a0 = before;
  bool ok = JournalHeader(s, 0, after, before.free_head) && JournalFlush(s) &&
            ReleaseSlot(s, 0, number) && WriteDataHeader(s, 0) &&
            (!FlushesWanted() || FileFlush(s->data));
  if (ok && FileTruncate(s->shared, 1)) {
    s->journal_end = 1;
    JournalFlush(s);
    return;
  }
  a0 = before;
  const bool undone = FileWriteAt(s->data, at, first, 4) && WriteDataHeader(s, 0) &&
                      (!FlushesWanted() || FileFlush(s->data)) && JournalTruncate(s);
  if (undone) {
    Fail(kErrDeleteRecordRolledBack);
  } else if (StoreStatus.error != kErrDriveNotReady) {
    Fail(kErrJournal);  // the journal stays: the next replay finishes the delete
  }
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
