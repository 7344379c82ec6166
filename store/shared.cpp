// Shared access: network types and node numbers, the shared-access file with its gate and
// node slots, the write lock, change notification between nodes, and the caller-visible
// store operations with their lock rules.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/checks.h"
#include "platform/heap.h"
#include "platform/machine.h"
#include "store/engine.h"

namespace quillon::store {
namespace heap = platform::heap;

namespace {

constexpr uint16_t kEndMark = 2000;
constexpr uint32_t kSlotsOffset = 3;
constexpr uint32_t kMarkOffset = 20;  // ModifiedMark in the data header
constexpr uint32_t kPresenceOffset = 0x40000000;  // + node: held while the node has it open
constexpr int kSlotLockTries = 20;
constexpr uint32_t kGateWaitMs = 100;
constexpr size_t kNetInfoHeap = 14;
constexpr size_t kLockBlockHeap = 165;
constexpr int kMaxNode = 250;
constexpr uint32_t kPostPieceBytes = 501;  // slot bytes posted per transfer

using ChangeSet = std::vector<uint8_t>;

// --- Network types ------------------------------------------------------------------------

// The temporary-situation handler of the shared modes: a drive that is not ready or a
// locked region becomes 10140 instead of a prompt.
dos::CriticalAnswer TemporaryErrorHandler(const dos::CriticalError& error) {
  Engine& e = TheEngine();
  if (error.code == 2 || dos::LastExtendedError().error_class == 2) {
    e.temporary_error = true;
    return dos::kFail;
  }
  dos::CriticalHandler previous = e.previous_shared_critical;
  return previous != nullptr ? previous(error) : dos::kFail;
}

bool TypeInstallsHandler(uint8_t type) {
  return type == 2 || type == 3 || type == 4 || type == 6 || type == 7;
}

// This station's node number for a network type; -1 when it cannot be found.
int NodeFor(uint8_t type, int requested) {
  namespace m = platform::machine;
  switch (type) {
    case 1:
    case 4: return m::NetWareConnection().value_or(0);
    case 2: return requested;
    case 3: {
      std::string name = m::MachineName().value_or("");
      name = name.substr(0, 15);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (name.empty()) return -1;
      int sum = int(name.size());
      for (unsigned char c : name) sum += c;
      return sum % 250 + 1;
    }
    case 5: {
      auto w = m::Int38Station();
      return w ? int(*w) + 1 : -1;
    }
    case 6: {
      std::string name = m::MachineName().value_or("");
      name = name.substr(0, 15);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      size_t i = name.size();
      while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
      if (i == name.size()) return -1;
      // The whole number counts: one above the largest node must not wrap to a small one.
      int number = 0;
      for (size_t d = i; d < name.size(); ++d) {
        number = std::min(number * 10 + (name[d] - '0'), kMaxNode + 1);
      }
      return number + 1;
    }
    case 7: {
      auto al = m::Int7FStation();
      return al ? int(*al) + 1 : -1;
    }
    default: return -1;
  }
}

int MaxNodeFor(uint8_t type) {
  if (type == 0) return 0;
  if (type == 1) {
    auto n = platform::machine::NetWareConnectionsSupported();
    return n ? std::min<int>(*n, kMaxNode) : kMaxNode;
  }
  return kMaxNode;
}

// --- Locks -------------------------------------------------------------------------------------

// A network file system's client makes coherent only the file that is locked: it sends
// that file's changed pages to the server before a lock or unlock and forgets its cached
// pages once a lock is granted. So on such a mount every slot lock (the write lock's and a
// reader's own slot) is taken on the data and index files too, over the same bytes, after
// the shared-access file's, and given back before it: what the lock protects is read fresh
// and is on the server before the next node can lock. Nobody else locks those files
// (other programs lock the shared-access file only), so these locks never wait. The gate
// needs none: it is always held together with the slots or only while opening, when the
// files are opened afresh.
//
// On NFS the data and index files are read and written past the client's cache instead:
// every read then comes from the server and every write is there when it returns, so the
// shared-access file's locks order them as on a local disk and no lock is mirrored (each
// lock and unlock is a call to the server, and every unlock of a locked file a flush).
bool BypassHostCache(StoreBlock* s) {
  if (TheEngine().network_type == 0 || !dos::TransferPastCache(s->data.handle)) return false;
  return !s->index.IsOpen() || dos::TransferPastCache(s->index.handle);
}

bool Mirrored(const StoreBlock* s, uint32_t offset) {
  return s->net->mirror && offset >= kSlotsOffset;
}

bool MirrorLock(StoreBlock* s, uint32_t offset, uint32_t length) {
  if (dos::Lock(s->data.handle, offset, length) != dos::kOk) return false;
  if (s->index.IsOpen() && dos::Lock(s->index.handle, offset, length) != dos::kOk) {
    dos::Unlock(s->data.handle, offset, length);
    return false;
  }
  return true;
}

bool MirrorUnlock(StoreBlock* s, uint32_t offset, uint32_t length) {
  // Held-back writes first: the unlock is what sends the pages to the server.
  bool ok = FileSettle(s->data);
  if (s->index.IsOpen()) {
    ok = FileSettle(s->index) && ok;
    ok = dos::Unlock(s->index.handle, offset, length) == dos::kOk && ok;
  }
  return dos::Unlock(s->data.handle, offset, length) == dos::kOk && ok;
}

// `wait_ms`: how long a range another node holds is waited for where the file system
// wakes the wait (NFS); elsewhere, and with 0, a held range is refused at once.
bool LockRange(StoreBlock* s, uint32_t offset, uint32_t length, uint32_t wait_ms = 0) {
  NetInfo* n = s->net;
  if (n->locks.size() % 16 == 0 && heap::MaxAvail() < kLockBlockHeap) {
    Fail(kErrLockListHeap);
    return false;
  }
  if (TheEngine().network_type != 0) {
    const uint16_t err = dos::LockWaiting(s->shared.handle, offset, length, wait_ms);
    if (err != dos::kOk) {
      Fail(kErrDos);
      return false;
    }
    if (Mirrored(s, offset) && !MirrorLock(s, offset, length)) {
      dos::Unlock(s->shared.handle, offset, length);
      Fail(kErrDos);
      return false;
    }
  }
  n->locks.push_back(LockEntry{s->shared.handle, offset, length});
  return true;
}

bool UnlockRange(StoreBlock* s, uint32_t offset, uint32_t length) {
  NetInfo* n = s->net;
  auto it = std::find_if(n->locks.begin(), n->locks.end(), [&](const LockEntry& l) {
    return l.offset == offset && l.length == length;
  });
  const bool held = it != n->locks.end();
  QUILLON_CHECK(held, "an unlock names a range the store locked");
  if (held) {
    *it = n->locks.back();
    n->locks.pop_back();
  }
  if (TheEngine().network_type == 0) return true;
  // A range this store does not hold was never mirrored either.
  bool ok = !held || !Mirrored(s, offset) || MirrorUnlock(s, offset, length);
  ok = dos::Unlock(s->shared.handle, offset, length) == dos::kOk && ok;
  if (!ok) {
    Fail(kErrDos);
    return false;
  }
  return true;
}

uint32_t OwnSlotOffset(const StoreBlock* s) {
  // Before StoreInit the node number is -1 and the engine runs single-user: node 0's slot,
  // never the bytes in front of the slots (the end mark).
  const int16_t node = std::max<int16_t>(TheEngine().node, 0);
  return kSlotsOffset + uint32_t(node) * s->net->slot_size;
}

[[maybe_unused]] bool HoldsRange(const StoreBlock* s, uint32_t offset, uint32_t length) {
  return std::any_of(s->net->locks.begin(), s->net->locks.end(), [&](const LockEntry& l) {
    return l.offset == offset && l.length == length;
  });
}

bool TakeWriteLock(StoreBlock* s) {
  // On NFS a node that finds the gate held waits to be called back when it is free: asking
  // again and again from another host is a refused call to the server each time, which
  // slows the holder down (on one host the client refuses it without asking the server).
  if (!LockRange(s, 0, 1, kGateWaitMs)) {
    Fail(kErrLock);
    return false;
  }
  for (int i = 0; i < kSlotLockTries; ++i) {
    if (LockRange(s, kSlotsOffset, s->net->region_length)) {
      ClearStatus();  // a try that met a reader's slot lock is no failure once one succeeds
      return true;
    }
  }
  UnlockRange(s, 0, 1);
  Fail(kErrLock);
  return false;
}

bool ReleaseWriteLock(StoreBlock* s) {
  bool ok = UnlockRange(s, kSlotsOffset, s->net->region_length);
  ok = UnlockRange(s, 0, 1) && ok;
  if (!ok) Fail(kErrUnlock);
  return ok;
}

// --- Change sets -----------------------------------------------------------------------------

ChangeSet AllBits(const StoreBlock* s) { return ChangeSet(s->net->slot_size, 0xFF); }

bool Bit(const ChangeSet& c, int i) { return (c[size_t(i / 8)] >> (i % 8)) & 1; }
void SetBit(ChangeSet& c, int i) { c[size_t(i / 8)] |= uint8_t(1u << (i % 8)); }

ChangeSet BuildChangeSet(StoreBlock* s) {
  if (s->net->post_all) {
    s->net->post_all = false;
    return AllBits(s);
  }
  ChangeSet c(s->net->slot_size, 0);
  if (s->mark_set) SetBit(c, s->key_count + 1);
  for (int i = 0; i <= s->key_count; ++i) {
    if (s->areas[i].header_dirty || s->areas[i].header_written) SetBit(c, i);
  }
  return c;
}

bool PostChangeSet(StoreBlock* s, const ChangeSet& set) {
  const Engine& e = TheEngine();
  const uint32_t S = s->net->slot_size;
  const uint32_t L = s->net->region_length;
  bool every_area = true;
  for (int i = 0; i <= s->key_count; ++i) every_area = every_area && Bit(set, i);
  // Whole slots, at most 501 bytes a piece; the first piece goes out behind the end mark.
  const uint32_t piece_slots = std::max<uint32_t>(1, kPostPieceBytes / S);
  std::vector<uint8_t> out(2 + piece_slots * S, 0);
  for (uint32_t first = 0; first * S < L; first += piece_slots) {
    const uint32_t count = std::min(piece_slots, L / S - first);
    const uint32_t at = kSlotsOffset + first * S;
    const uint32_t lead = first == 0 ? 2 : 0;
    uint8_t* slots = out.data() + lead;
    std::fill(out.begin(), out.end(), uint8_t{0});
    if (lead != 0) Put16(out.data(), kEndMark);
    if (!every_area) {
      uint32_t got = 0;
      if (!FileReadSome(s->shared, at, slots, count * S, got)) return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t j = first + i;
      if (j == 0) continue;  // slot 0 goes back as it was read
      uint8_t* slot = slots + i * S;
      for (uint32_t b = 0; b < S; ++b) {
        slot[b] = int(j) == e.node ? 0 : uint8_t(slot[b] | set[b]);
      }
    }
    s->journal_clean = false;
    if (!FileWriteAt(s->shared, at - lead, out.data(), lead + count * S)) return false;
    if (lead != 0) s->end_mark_stands = true;
  }
  s->post_stands = s->journaled && every_area;
  return true;
}

// Reads the own slot: `pending` when a journal stands where the end mark belongs. The end
// mark and the own slot come in one read. Where other readers' slots lie between them and
// a file system that enforces region locks refuses a read across them, they are read apart.
bool ReadOwnSlot(StoreBlock* s, ChangeSet& set, bool& pending) {
  const uint32_t own = OwnSlotOffset(s);
  const uint32_t size = s->net->slot_size;
  uint8_t head[kSlotsOffset + (kMaxNode + 1) * 2];
  uint32_t got = 0;
  const bool together = own + size <= sizeof head;
  if (together && FileReadSome(s->shared, 0, head, own + size, got)) {
    pending = !(got >= kSlotsOffset && Get16(head + 1) == kEndMark);
    if (pending) return true;
    // A slot the file does not reach yet (the store was last posted for fewer nodes) may
    // have missed changes: everything is read again.
    if (got < own + size) {
      set = AllBits(s);
    } else {
      set.assign(head + own, head + own + size);
    }
    return true;
  }
  if (together && (StoreStatus.error != kErrDos || own == kSlotsOffset)) return false;
  ClearStatus();
  if (!FileReadSome(s->shared, 0, head, kSlotsOffset, got)) return false;
  pending = !(got == kSlotsOffset && Get16(head + 1) == kEndMark);
  if (pending) return true;
  set.assign(size, 0);
  if (!FileReadSome(s->shared, own, set.data(), size, got)) return false;
  if (got < size) set = AllBits(s);
  return true;
}

bool ApplyChangeSet(StoreBlock* s, const ChangeSet& set) {
  if (!Bit(set, s->key_count + 1)) return true;
  ForgetRecords(s);  // another node changed the store: no record read before is served
  const ChangeSet zeros(s->net->slot_size, 0);
  s->journal_clean = false;
  if (!FileWriteAt(s->shared, OwnSlotOffset(s), zeros.data(), uint32_t(zeros.size()))) {
    s->net->reload_all = true;
    return false;
  }
  for (int i = 0; i <= s->key_count; ++i) {
    if (!Bit(set, i)) continue;
    bool ok;
    if (i == 0) {
      ok = ReadDataHeader(s);
    } else {
      DropKeyPages(s, i);
      ok = ReadKeyHeader(s, i);
    }
    if (!ok) {
      s->net->reload_all = true;
      return false;
    }
  }
  for (int i = 1; i <= s->key_count; ++i) {
    s->areas[i].cursor_valid = false;
    s->rows = std::max(s->rows, uint32_t(std::max(0, s->areas[i].highest)));
  }
  return true;
}

// Brings the cached headers and pages up to date with what other nodes changed.
bool Refresh(StoreBlock* s, bool read_path) {
  ChangeSet set;
  bool pending = false;
  if (read_path) {
    if (!LockRange(s, OwnSlotOffset(s), s->net->slot_size)) {
      Fail(kErrDos);
      return false;
    }
  }
  bool ok = ReadOwnSlot(s, set, pending);
  if (read_path && (!ok || pending)) {
    const Status st = StoreStatus;
    UnlockRange(s, OwnSlotOffset(s), s->net->slot_size);
    StoreStatus = st;
  }
  if (!ok) return false;
  if (!pending) {
    s->end_mark_stands = true;
    if (s->net->reload_all) {
      s->net->reload_all = false;
      set = AllBits(s);
    }
    if (ApplyChangeSet(s, set)) return true;
    // The read does not run: its slot lock goes, or it would refuse every later read and
    // lock of this store (reload-all pending retries the apply next time).
    if (read_path) {
      const Status st = StoreStatus;
      UnlockRange(s, OwnSlotOffset(s), s->net->slot_size);
      StoreStatus = st;
    }
    return false;
  }
  ClearStatus();
  if (read_path && !TakeWriteLock(s)) return false;
  ok = JournalReplay(s) && ApplyChangeSet(s, AllBits(s));
  if (ok) {
    if (!read_path && s->journaled) {
      s->net->post_all = true;
    } else {
      ok = PostChangeSet(s, AllBits(s));
    }
  }
  if (read_path) {
    const Status st = StoreStatus;
    ReleaseWriteLock(s);
    if (!ok) {
      StoreStatus = st;
      return false;
    }
    ClearStatus();
    if (!LockRange(s, OwnSlotOffset(s), s->net->slot_size)) {
      Fail(kErrDos);
      return false;
    }
    ok = ReadOwnSlot(s, set, pending) && !pending && ApplyChangeSet(s, set);
    if (!ok) {
      if (StoreStatus.ok) Fail(kErrDos);
      const Status st2 = StoreStatus;
      UnlockRange(s, OwnSlotOffset(s), s->net->slot_size);
      StoreStatus = st2;
    }
  }
  return ok;
}

// --- Operation wrappers ---------------------------------------------------------------------

// Runs a reading operation under the rules of the shared access: a short shared lock on
// the own slot around it when the write lock is not held; 10140 becomes `dos_error`.
// Single-user (network type 0), no other program shares the store and no node posts to
// it: a read checks nothing, unless this program left a journal or a reload behind itself.
bool NeedsRefresh(const StoreBlock* s) {
  return TheEngine().network_type != 0 || s->journal_end > 1 || s->net->reload_all;
}

template <typename F>
void Reading(StoreBlock* s, uint16_t dos_error, F&& op) {
  const bool checked = !s->net->write_locked && NeedsRefresh(s);
  if (checked && !Refresh(s, true)) {
    if (StoreStatus.error == kErrDos) Fail(dos_error);
    return;
  }
  QUILLON_CHECK(TheEngine().network_type == 0 || s->net->write_locked ||
                    HoldsRange(s, OwnSlotOffset(s), s->net->slot_size),
                "a read in network mode holds the write lock or its own slot's");
  op();
  if (StoreStatus.error == kErrDos) Fail(dos_error);
  if (checked) {
    const Status st = StoreStatus;
    if (!UnlockRange(s, OwnSlotOffset(s), s->net->slot_size)) {
      Fail(kErrReadUnlock);
      return;
    }
    StoreStatus = st;
  }
}

template <typename F>
void Changing(StoreBlock* s, uint16_t unlocked_error, uint16_t dos_error, F&& op) {
  if (!s->net->write_locked) {
    Fail(unlocked_error);
    return;
  }
  op();
  if (StoreStatus.error == kErrDos) Fail(dos_error);
}

bool Valid(StoreBlock* s) {
  if (IsOpenStore(s) && s->net != nullptr) return true;
  Fail(kErrNotOpen);
  return false;
}

}  // namespace

// --- Engine network state ----------------------------------------------------------------------

void SetNetworkType(uint8_t type) { TheEngine().requested_type = type; }
void SetNodeNumber(int16_t node) { TheEngine().requested_node = node; }
uint8_t NetworkType() { return TheEngine().network_type; }
int16_t NodeNumber() { return TheEngine().node; }

void StoreInit(bool network) {
  ClearStatus();
  Engine& e = TheEngine();
  const uint8_t type = network ? e.requested_type : 0;
  if (type > 7) {
    Fail(kErrNetworkStart);
    return;
  }
  int node = 0;
  if (type != 0) {
    node = NodeFor(type, e.requested_node);
    if (node < 1 || node > kMaxNode) {
      Fail(kErrNetworkStart);
      return;
    }
  }
  e.network_type = type;
  e.node = int16_t(node);
  e.max_node = int16_t(MaxNodeFor(type));
  if (type != 0 && e.max_node < node) e.max_node = int16_t(node);
  if (TypeInstallsHandler(type) && !e.shared_handler_installed) {
    e.previous_shared_critical = dos::SetCriticalHandler(TemporaryErrorHandler);
    e.shared_handler_installed = true;
  }
  e.shared = type != 0;
  e.local = !network;
}

void StoreExit() {
  ClearStatus();
  Engine& e = TheEngine();
  if (e.shared_handler_installed) {
    dos::SetCriticalHandler(e.previous_shared_critical);
    e.shared_handler_installed = false;
  }
  e.network_type = 0;
  e.requested_type = 0;
  StoreInit(false);
}

// --- Open and close -----------------------------------------------------------------------------

namespace {

// Another store of this process is open on the same shared-access file.
bool HeldByThisProcess(const DosFile& dia) {
  for (const StoreBlock* s : TheEngine().open) {
    if (s->shared.IsOpen() && dos::SameFile(s->shared.handle, dia.handle)) return true;
  }
  return false;
}

// Makes the shared-access file when it is missing (only then, never truncating one another
// node uses); `created` tells this open made it. `dia` keeps what the file layer learnt of
// it (written, not yet flushed). False with the failure set.
bool EnsureSharedFile(const std::string& dia_path, const std::string& dat_path, DosFile& dia,
                      bool& created) {
  Engine& e = TheEngine();
  created = false;
  if (FileExists(dia_path)) return true;
  if (!StoreStatus.ok) {
    Fail(kErrSharedFile);
    return false;
  }
  // Without a data file there is no store, and no shared-access file is left behind.
  if (!FileExists(dat_path)) {
    Fail(StoreStatus.ok ? kErrNotFound : kErrSharedFile);
    return false;
  }
  if (e.before_shared_create != nullptr) e.before_shared_create();
  // Another node may create it at the same moment: the file is made only if it is still
  // missing, never truncated under a node that is already using it.
  const uint8_t zero = 0;
  bool existed = false;
  if (!FileCreateNew(dia, dia_path, existed)) {
    if (!existed) {
      Fail(kErrSharedFile);
      return false;
    }
    ClearStatus();
    return true;
  }
  if (!FileWrite(dia, &zero, 1) || !FileClose(dia)) {
    if (dia.IsOpen()) dos::Close(dia.handle);
    dia.handle = dos::kNoHandle;
    Fail(kErrSharedFile);
    return false;
  }
  created = true;
  return true;
}

// The shared-access file while an open holds it and no store owns it yet: its handle and
// the gate lock on it (and the node's presence byte, which the close of the handle lets
// go). Every way out of the open before the store owns them gives them back here.
//
// A shared-access file this open made is not deleted again when the open fails: another
// node may have opened it meanwhile, and two nodes locking two different files would
// both write. What is left is an empty journal, which the next open replays as such.
class SharedFileClaim {
 public:
  explicit SharedFileClaim(const DosFile& dia) : dia_(dia) {}
  SharedFileClaim(const SharedFileClaim&) = delete;
  SharedFileClaim& operator=(const SharedFileClaim&) = delete;
  ~SharedFileClaim() {
    if (gate_ && TheEngine().network_type != 0) dos::Unlock(dia_.handle, 0, 1);
    if (dia_.IsOpen()) dos::Close(dia_.handle);
  }

  // Opens the file and takes the gate and the node's presence byte. False with the
  // failure set.
  bool Take(const std::string& dia_path) {
    Engine& e = TheEngine();
    if (!FileOpen(dia_, dia_path, e.shared)) {
      Fail(kErrSharedFile);
      return false;
    }
    if (e.network_type != 0 && dos::Lock(dia_.handle, 0, 1) != dos::kOk) {
      Fail(kErrSharedFile);
      return false;
    }
    gate_ = true;
    // The node's slot is this node's alone while the store is open: a second program
    // with the same node number would share it, each would clear from it the changes the
    // other posts, and both would go on writing from stale headers and pages into indexes
    // whose ModifiedMark says all is well. So each opener holds a presence byte of its
    // node, far beyond the slots where no other program locks, on the shared-access
    // file's handle until the close. A process that has the store open already holds it
    // (tests play several nodes in one process through several handles).
    if (e.network_type != 0 && !HeldByThisProcess(dia_)) {
      const uint32_t presence = kPresenceOffset + uint32_t(std::max<int16_t>(e.node, 0));
      const uint16_t held = dos::Lock(dia_.handle, presence, 1);
      if (held != dos::kOk) {
        Fail(held == dos::kLockViolation ? kErrNodeInUse : kErrSharedFile);
        return false;
      }
    }
    return true;
  }

  // The store owns the file and the gate from here on.
  DosFile Hand() {
    DosFile dia = dia_;
    dia_.handle = dos::kNoHandle;
    gate_ = false;
    return dia;
  }

 private:
  DosFile dia_;
  bool gate_ = false;
};

// The heap block of a store's NetInfo until the store owns it.
struct NetInfoBlock {
  void* mem = nullptr;
  ~NetInfoBlock() {
    if (mem != nullptr) heap::Free(mem);
  }
};

// With the gate held: a store whose shared-access file this open made posts every change;
// otherwise a journal left behind is replayed under the full write lock. The gate is let
// go. False with the failure in `error`.
bool SettleJournalAtOpen(StoreBlock* s, bool created, uint16_t& error) {
  if (created) {
    if (!PostChangeSet(s, AllBits(s))) {
      error = StoreStatus.error;
      return false;
    }
    if (!UnlockRange(s, 0, 1)) {
      error = kErrGateUnlock;
      return false;
    }
    return true;
  }
  uint8_t head[3];
  uint32_t got = 0;
  if (!FileReadSome(s->shared, 0, head, 3, got)) {
    UnlockRange(s, 0, 1);
    error = kErrSharedFile;
    return false;
  }
  if (got == 3 && Get16(head + 1) == kEndMark) {
    if (!UnlockRange(s, 0, 1)) {
      error = kErrGateUnlock;
      return false;
    }
    return true;
  }
  // A journal was left behind: replay it under the full write lock.
  if (!LockRange(s, kSlotsOffset, s->net->region_length)) {
    UnlockRange(s, 0, 1);
    error = kErrSharedFile;
    return false;
  }
  if (!JournalReplay(s) || !PostChangeSet(s, AllBits(s)) || !ReleaseWriteLock(s)) {
    error = StoreStatus.error;
    return false;
  }
  return true;
}

// A data header that counts more slots than the file holds is damaged (every writer grows
// the file before it counts a slot): the next change would write far past its end.
bool DataFileHoldsItsSlots(StoreBlock* s, uint16_t& error) {
  uint32_t length = 0;
  if (!FileLength(s->data, length)) {
    error = StoreStatus.error;
    return false;
  }
  const AreaState& a0 = s->areas[0];
  if ((uint64_t(uint32_t(a0.highest)) + 1) * uint32_t(a0.slot_size) > length) {
    error = kErrDamaged;
    return false;
  }
  return true;
}

void OpenShared(StoreHandle& handle, const std::string& name, bool journaled) {
  ClearStatus();
  Engine& e = TheEngine();
  if (IsOpenStore(handle)) {
    Fail(kErrAlreadyOpen);
    return;
  }
  const StoreNames names = SplitStoreName(name);
  const std::string dia_path = ForceExtension(names.data, "DIA");
  const std::string dat_path = ForceExtension(names.data, "DAT");
  DosFile dia;
  bool created = false;
  if (!EnsureSharedFile(dia_path, dat_path, dia, created)) return;

  // Until the store owns them, the claim and the block are given back on every way out.
  SharedFileClaim claim(dia);
  if (!claim.Take(dia_path)) return;
  if (!FileExists(dat_path)) {
    Fail(StoreStatus.ok ? kErrNotFound : kErrSharedFile);
    return;
  }
  NetInfoBlock block;
  if (heap::MaxAvail() >= std::max(kNetInfoHeap, sizeof(NetInfo))) {
    block.mem = heap::Allocate(sizeof(NetInfo));
  }
  if (block.mem == nullptr) {
    Fail(kErrNetInfoHeap);
    return;
  }
  CoreOpen(handle, names.data, names.index, e.shared);
  if (!StoreStatus.ok) {
    if (StoreStatus.error == kErrDos) Fail(kErrSharedFile);
    return;
  }

  // From here the store owns the file, the gate and the block; a failure closes it.
  StoreBlock* s = handle;
  s->shared = claim.Hand();
  s->net = new (block.mem) NetInfo();
  block.mem = nullptr;
  s->net->slot_size = uint16_t((s->key_count + 1) / 8 + 1);
  s->net->region_length = uint32_t(s->net->slot_size) * uint32_t(e.max_node + 1);
  s->net->mirror = e.network_type != 0 && !BypassHostCache(s) &&
                   dos::OnNetworkFileSystem(s->data.handle);
  s->net->locks.push_back(LockEntry{s->shared.handle, 0, 1});  // the gate, held
  uint16_t error = 0;
  if (!SettleJournalAtOpen(s, created, error) || !DataFileHoldsItsSlots(s, error)) {
    StoreHandle h = s;
    StoreClose(h);
    handle = h;
    Fail(error);
    return;
  }
  s->journaled = journaled;
  ClearStatus();
}

}  // namespace

void StoreOpen(StoreHandle& handle, const std::string& name) { OpenShared(handle, name, false); }

void StoreOpenJournaled(StoreHandle& handle, const std::string& name) {
  OpenShared(handle, name, true);
}

void StoreClose(StoreHandle& handle) {
  ClearStatus();
  if (!IsOpenStore(handle)) {
    Fail(kErrNotOpen);
    return;
  }
  StoreBlock* s = handle;
  bool unlocked = true;
  if (s->net != nullptr) {
    if (s->net->write_locked) {
      StoreUnlock(s);
      unlocked = StoreStatus.ok;
    } else {
      for (const LockEntry& l : s->net->locks) {
        if (TheEngine().network_type == 0) continue;
        if (Mirrored(s, l.offset)) MirrorUnlock(s, l.offset, l.length);
        dos::Unlock(l.handle, l.offset, l.length);
      }
      s->net->locks.clear();
    }
  }
  ClearStatus();
  CoreClose(handle);
  // Changes that could not be published (or, on a network, written) at the unlock are not
  // safe: the close must not report success for them.
  if (!unlocked && StoreStatus.ok) Fail(kErrClose);
}

void StoreLock(StoreHandle s) {
  ClearStatus();
  if (!Valid(s) || s->net->write_locked) return;
  if (!TakeWriteLock(s)) return;
  auto undo = [&] {
    const Status st = StoreStatus;
    ReleaseWriteLock(s);
    StoreStatus = st;
  };
  if (NeedsRefresh(s) && !Refresh(s, false)) {
    undo();
    return;
  }
  // With the write lock held, a ModifiedMark on disk was left by a writer that died in the
  // middle of its changes: the store is refused as open refuses it, and the mark stays for
  // the repair, instead of being cleared by this node's unlock. Single-user, the only
  // writer is this program, whose unlock cleared its mark (one that failed still holds
  // the lock), and nobody else posts to the store: taking the lock reads nothing.
  uint8_t mark = 0;
  if (NeedsRefresh(s) && !FileReadAt(s->data, kMarkOffset, &mark, 1)) {
    undo();
    return;
  }
  if (mark != 0) {
    Fail(kErrOpenRefused);
    undo();
    return;
  }
  // The end mark and the slots the last unlock posted stay until the first journal record
  // cuts them off (a lock that only puts records in place journals nothing): a crash before
  // then leaves an empty journal and this node's slot as every other node posted it. Where
  // no end mark stands (a replay just truncated the journal) the file is cut to its lock
  // byte, an empty journal too; the cut is not flushed: a crash before the first journal
  // flush leaves an empty journal either way.
  if (s->journaled) {
    if (!s->end_mark_stands && !FileTruncate(s->shared, 1)) {
      undo();
      return;
    }
    if (!s->end_mark_stands) s->journal_clean = true;
    s->journal_end = 1;
    // Other nodes post into the slots between the locks.
    if (TheEngine().network_type != 0) s->post_stands = false;
  }
  s->net->write_locked = true;
  for (int i = 0; i <= s->key_count; ++i) s->areas[i].header_written = false;
}

void StoreUnlock(StoreHandle s) {
  ClearStatus();
  if (!Valid(s) || !s->net->write_locked) return;
  s->unit_depth = 0;
  ChangeSet set;
  if (s->journaled) {
    // A unit still open never reached its end (a program ending inside it): it is undone.
    if (!JournalAbandonUnit(s)) return;
    set = AllBits(s);
    s->areas[0].header_dirty = false;
  } else {
    set = BuildChangeSet(s);
    if (!WriteStorePages(s, false)) return;
    // The mark is cleared only once every node has been told: a writer that dies between
    // its header writes and its post leaves the mark set, not changes nobody hears of.
    if (s->areas[0].header_dirty && !WriteDataHeader(s, s->mark_set ? 1 : 0)) return;
  }
  // A lock that journaled nothing (records put in place) finds its post standing from the
  // last unlock, single-user, where nobody else writes the file.
  if (!(s->journaled && s->post_stands) && !PostChangeSet(s, set)) return;
  if (!s->journaled) {
    const uint8_t zero = 0;
    if (!FileWriteAt(s->data, kMarkOffset, &zero, 1)) return;
  }
  const bool released = ReleaseWriteLock(s);
  s->net->write_locked = false;
  // The mark on disk is 0 again, so the next change must set it again, in single-user
  // mode too: otherwise a crash after that change would leave a store that looks clean.
  s->mark_set = false;
  if (!released) Fail(kErrUnlock);
}

void StoreBeginUnit(StoreHandle s) {
  ClearStatus();
  if (!Valid(s)) return;
  s->unit_depth += 1;
}

void StoreEndUnit(StoreHandle s) {
  ClearStatus();
  if (!Valid(s) || s->unit_depth == 0) return;
  s->unit_depth -= 1;
  if (s->unit_depth > 0 || !s->journaled) return;
  JournalCommitUnit(s);
}

// --- Caller-visible operations -------------------------------------------------------------------

int32_t RecordLength(StoreHandle s) {
  ClearStatus();
  if (!Valid(s)) return 0;
  return s->areas[0].slot_size;
}

int32_t UsedRecords(StoreHandle s) {
  ClearStatus();
  if (!Valid(s)) return 0;
  int32_t used = 0;
  Reading(s, kErrUsedRecordsDos,
          [&] { used = s->areas[0].highest - s->areas[0].free_count; });
  return used;
}

void GetRecord(StoreHandle s, int32_t number, void* destination) {
  ClearStatus();
  if (!Valid(s)) return;
  Reading(s, kErrGetRecordDos, [&] { CoreGetRecord(s, number, destination); });
}

void AddRecord(StoreHandle s, int32_t& number, const void* source) {
  ClearStatus();
  if (!Valid(s)) return;
  Changing(s, kErrAddRecordUnlocked, kErrAddRecordDos,
           [&] { CoreAddRecord(s, number, source); });
}

void PutRecord(StoreHandle s, int32_t number, const void* source) {
  ClearStatus();
  if (!Valid(s)) return;
  Changing(s, kErrPutRecordUnlocked, kErrPutRecordDos,
           [&] { CorePutRecord(s, number, source); });
}

void DeleteRecord(StoreHandle s, int32_t number) {
  ClearStatus();
  if (!Valid(s)) return;
  Changing(s, kErrDeleteRecordUnlocked, kErrDeleteRecordDos,
           [&] { CoreDeleteRecord(s, number); });
}

void AddKey(StoreHandle s, int16_t key, int32_t record, const std::string& k) {
  ClearStatus();
  if (!Valid(s)) return;
  Changing(s, kErrAddKeyUnlocked, kErrAddKeyDos, [&] { CoreAddKey(s, key, record, k); });
}

void DeleteKey(StoreHandle s, int16_t key, int32_t record, const std::string& k) {
  ClearStatus();
  if (!Valid(s)) return;
  Changing(s, kErrDeleteKeyUnlocked, kErrDeleteKeyDos, [&] { CoreDeleteKey(s, key, record, k); });
}

void FindKey(StoreHandle s, int16_t key, int32_t& record, const std::string& k) {
  ClearStatus();
  if (!Valid(s)) return;
  Reading(s, kErrFindKeyDos, [&] { CoreFindKey(s, key, record, k); });
}

void NextKey(StoreHandle s, int16_t key, int32_t& record, std::string& k) {
  ClearStatus();
  if (!Valid(s)) return;
  Reading(s, kErrNextKeyDos, [&] { CoreNextKey(s, key, record, k); });
}

void ClearKey(StoreHandle s, int16_t key) {
  ClearStatus();
  if (!Valid(s)) return;
  Reading(s, kErrClearKeyDos, [&] { CoreClearKey(s, key); });
}

}  // namespace quillon::store
