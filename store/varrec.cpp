// Variable-length records of the keyed store: records longer than the record length, kept
// as chains of sections in ordinary record slots and assembled in one process-wide buffer.
#include "store/store.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "platform/heap.h"
#include "store/engine.h"

namespace quillon::store {
namespace {

constexpr uint8_t kContinuationMark = 1;

// The section layout of one store, S being its record length.
struct Sections {
  uint32_t size = 0;  // S
  uint32_t CountAt() const { return size - 6; }
  uint32_t NextAt() const { return size - 4; }
  uint32_t FirstRoom() const { return size - 6; }
  uint32_t ContinuationRoom() const { return size - 7; }
};

// The store's layout and the section buffer, or false with the error set. Sections are
// assembled in the buffer, so it must hold a whole record slot.
bool Prepare(StoreHandle handle, Sections& layout, uint8_t*& buffer) {
  const int32_t length = RecordLength(handle);
  if (!StoreStatus.ok) return false;
  const Engine& e = TheEngine();
  if (e.var_buffer == nullptr || length < kMinRecordLength || length > e.var_size) {
    Fail(kErrVarRecBuffer);
    return false;
  }
  layout.size = static_cast<uint32_t>(length);
  buffer = e.var_buffer;
  return true;
}

// Fills the buffer with one section: `count` bytes from `bytes`, the count and the link;
// bytes after the used length are written as 0 so that no stale record bytes stay behind.
void FillSection(const Sections& layout, uint8_t* buffer, bool continuation,
                 const uint8_t* bytes, uint32_t count, int32_t next) {
  std::memset(buffer, 0, layout.size);
  uint32_t at = 0;
  if (continuation) buffer[at++] = kContinuationMark;
  if (count > 0) std::memcpy(buffer + at, bytes, count);
  Put16(buffer + layout.CountAt(), static_cast<uint16_t>(count));
  Put32(buffer + layout.NextAt(), static_cast<uint32_t>(next));
}

// Gives back the sections an operation added before it failed, so that they do not stay in
// the file without a reference. The failure that stopped the operation stays the result.
// A long record's sections reach the file as they are added, never held back, so that a
// failed write fails its own section's AddRecord and the sections before it are given back.
class WritesThrough {
 public:
  explicit WritesThrough(StoreHandle handle) : s_(IsOpenStore(handle) ? handle : nullptr) {
    if (s_ != nullptr) s_->write_through += 1;
  }
  ~WritesThrough() {
    if (s_ != nullptr) s_->write_through -= 1;
  }
  WritesThrough(const WritesThrough&) = delete;
  WritesThrough& operator=(const WritesThrough&) = delete;

 private:
  StoreBlock* s_;
};

void FreeSections(StoreHandle handle, const std::vector<int32_t>& sections) {
  const Status failure = StoreStatus;
  for (int32_t section : sections) {
    DeleteRecord(handle, section);
    if (!StoreStatus.ok) break;
  }
  StoreStatus = failure;
}

// Adds the continuation sections for `count` bytes (count > 0), the last one first, so that
// each can carry the number of the one after it. `first` is the number of the section of
// the first chunk; `added` collects every section added, also on failure.
bool AddContinuations(StoreHandle handle, const Sections& layout, uint8_t* buffer,
                      const uint8_t* bytes, uint32_t count, int32_t& first,
                      std::vector<int32_t>& added) {
  const uint32_t room = layout.ContinuationRoom();
  const uint32_t sections = (count + room - 1) / room;
  int32_t next = 0;
  for (uint32_t i = sections; i-- > 0;) {
    const uint32_t offset = i * room;
    const uint32_t chunk = std::min(room, count - offset);
    FillSection(layout, buffer, true, bytes + offset, chunk, next);
    int32_t number = 0;
    AddRecord(handle, number, buffer);
    if (!StoreStatus.ok) return false;
    added.push_back(number);
    next = number;
  }
  first = next;
  return true;
}

// Reads the section `section` into the buffer. A continuation that lies beyond the end of
// the data file is a damaged link, not a short read of the caller's record.
bool ReadSection(StoreHandle handle, int32_t section, bool continuation, uint8_t* buffer) {
  GetRecord(handle, section, buffer);
  if (StoreStatus.ok) return true;
  if (continuation && StoreStatus.error == kErrShortRead) Fail(kErrVarRecChain);
  return false;
}

// Follows the link of the section just read: false (chain damaged) when it names a section
// that cannot follow, the record's own sections included.
bool NextSection(int32_t next, std::unordered_set<int32_t>& met) {
  if (next < 0 || !met.insert(next).second) {
    Fail(kErrVarRecChain);
    return false;
  }
  return true;
}

// Copies the record's bytes into `destination`, at most `maximum` of them; `copied` tells
// how many came. With `whole`, a record longer than `maximum` fails with kErrVarRecTooLong
// (the destination then holds its first `maximum` bytes); otherwise it is cut there.
void ReadChain(StoreHandle handle, int32_t number, uint8_t* destination, uint16_t maximum,
               bool whole, uint16_t& copied) {
  copied = 0;
  Sections layout;
  uint8_t* buffer = nullptr;
  if (!Prepare(handle, layout, buffer)) return;
  uint32_t remaining = maximum;
  uint32_t done = 0;
  std::unordered_set<int32_t> met{number};
  int32_t section = number;
  bool continuation = false;
  for (;;) {
    if (!ReadSection(handle, section, continuation, buffer)) break;
    const uint32_t count = Get16(buffer + layout.CountAt());
    const int32_t next = GetI32(buffer + layout.NextAt());
    if (count > (continuation ? layout.ContinuationRoom() : layout.FirstRoom())) {
      Fail(kErrVarRecChain);
      break;
    }
    const uint32_t take = std::min(count, remaining);
    if (take > 0) std::memcpy(destination + done, buffer + (continuation ? 1 : 0), take);
    done += take;
    remaining -= take;
    if (whole && take < count) {
      Fail(kErrVarRecTooLong);
      break;
    }
    if (next == 0 || (remaining == 0 && !whole)) break;
    // A damaged link is reported as such even where the capacity is used up.
    if (!NextSection(next, met)) break;
    if (remaining == 0) {
      Fail(kErrVarRecTooLong);
      break;
    }
    section = next;
    continuation = true;
  }
  copied = static_cast<uint16_t>(done);
}

}  // namespace

bool AllocVarRecBuffer(uint16_t size) {
  ReleaseVarRecBuffer();
  if (platform::heap::MaxAvail() < size) return false;
  void* block = platform::heap::Allocate(size);
  if (block == nullptr) return false;
  Engine& e = TheEngine();
  e.var_buffer = static_cast<uint8_t*>(block);
  e.var_size = size;
  return true;
}

void ReleaseVarRecBuffer() {
  ClearStatus();
  Engine& e = TheEngine();
  platform::heap::Free(e.var_buffer);
  e.var_buffer = nullptr;
  e.var_size = 0;
}

void AddVarRecord(StoreHandle handle, int32_t& number, const void* source, uint16_t length) {
  ClearStatus();
  const WritesThrough through(handle);
  Sections layout;
  uint8_t* buffer = nullptr;
  if (!Prepare(handle, layout, buffer)) return;
  const auto* bytes = static_cast<const uint8_t*>(source);
  const uint32_t first_bytes = std::min<uint32_t>(length, layout.FirstRoom());
  int32_t first_continuation = 0;
  std::vector<int32_t> added;
  if (length > first_bytes &&
      !AddContinuations(handle, layout, buffer, bytes + first_bytes, length - first_bytes,
                        first_continuation, added)) {
    FreeSections(handle, added);
    return;
  }
  FillSection(layout, buffer, false, bytes, first_bytes, first_continuation);
  int32_t first = 0;
  AddRecord(handle, first, buffer);
  if (!StoreStatus.ok) {
    FreeSections(handle, added);
    return;
  }
  number = first;
}

void GetVarRecord(StoreHandle handle, int32_t number, void* destination, uint16_t capacity,
                  uint16_t& length) {
  ClearStatus();
  ReadChain(handle, number, static_cast<uint8_t*>(destination), capacity, true, length);
}

// `destination` holds at least `maximum` bytes; a longer record is cut there.
void GetVarRecordPart(StoreHandle handle, int32_t number, void* destination, uint16_t maximum) {
  ClearStatus();
  uint16_t copied = 0;
  ReadChain(handle, number, static_cast<uint8_t*>(destination), maximum, false, copied);
}

// The new sections are all written before anything of the old record is given up: the new
// continuations first, then the first section over the old one, and only then the old
// chain is freed. A failure thus leaves either the old record or the new one whole.
// A rewrite that leaves the bytes beyond the first section as they were (a download count)
// keeps the old chain and writes the first section only: one write in place, which a
// process killed anywhere leaves old or new. Replacing the chain in a journaled unit would
// let a replay free the new sections under a first section already pointing at them.
void PutVarRecord(StoreHandle handle, int32_t number, const void* source, uint16_t length) {
  ClearStatus();
  const WritesThrough through(handle);
  Sections layout;
  uint8_t* buffer = nullptr;
  if (!Prepare(handle, layout, buffer)) return;
  if (number <= 0) {
    Fail(kErrPutRecordZero);
    return;
  }
  // The old chain is walked whole first: freeing a section twice, or one outside the file,
  // would corrupt the free chain, so a damaged chain stops the operation untouched.
  std::vector<int32_t> old_chain;
  std::vector<uint8_t> old_rest;  // the old record's bytes beyond its first section
  std::unordered_set<int32_t> met{number};
  if (!ReadSection(handle, number, false, buffer)) return;
  const int32_t old_first_continuation = GetI32(buffer + layout.NextAt());
  for (int32_t next = old_first_continuation; next != 0; next = GetI32(buffer + layout.NextAt())) {
    if (!NextSection(next, met) || !ReadSection(handle, next, true, buffer)) return;
    old_chain.push_back(next);
    const uint32_t count = std::min<uint32_t>(Get16(buffer + layout.CountAt()),
                                              layout.ContinuationRoom());
    old_rest.insert(old_rest.end(), buffer + 1, buffer + 1 + count);
  }

  const auto* bytes = static_cast<const uint8_t*>(source);
  const uint32_t first_bytes = std::min<uint32_t>(length, layout.FirstRoom());
  if (!old_chain.empty() && old_rest.size() == length - first_bytes &&
      std::equal(old_rest.begin(), old_rest.end(), bytes + first_bytes)) {
    FillSection(layout, buffer, false, bytes, first_bytes, old_first_continuation);
    PutRecord(handle, number, buffer);
    return;
  }
  int32_t first_continuation = 0;
  std::vector<int32_t> added;
  if (length > first_bytes &&
      !AddContinuations(handle, layout, buffer, bytes + first_bytes, length - first_bytes,
                        first_continuation, added)) {
    FreeSections(handle, added);
    return;
  }
  FillSection(layout, buffer, false, bytes, first_bytes, first_continuation);
  PutRecord(handle, number, buffer);
  if (!StoreStatus.ok) {
    FreeSections(handle, added);
    return;
  }
  for (int32_t section : old_chain) {
    DeleteRecord(handle, section);
    if (!StoreStatus.ok) return;
  }
}

}  // namespace quillon::store
