// First-fit arena with coalescing free blocks. Under AddressSanitizer every byte that is not
// inside a live block is poisoned, so overruns within the arena are still caught.
#include "platform/heap.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>

#include "platform/settings.h"

#if defined(QUILLON_ASAN)
#include <sanitizer/asan_interface.h>
#define QUILLON_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QUILLON_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QUILLON_POISON(p, n) ((void)(p), (void)(n))
#define QUILLON_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace quillon::platform::heap {
namespace {

// Offsets and lengths are multiples of this, so each block starts on a 16-byte boundary like the
// base itself.
constexpr size_t kGrain = 16;
#if defined(QUILLON_ASAN)
constexpr size_t kRedZone = kGrain;
#else
constexpr size_t kRedZone = 0;
#endif

size_t RoundUp(size_t n) { return (n + kGrain - 1) / kGrain * kGrain; }

// The two maps together cover the arena from 0 to size without gap or overlap, and free neighbours
// are joined at once. They live outside the arena, so raw copies of its bytes do not change which
// blocks are live.
struct Arena {
  unsigned char* base = nullptr;
  size_t size = 0;
  std::map<size_t, size_t> free_blocks;  // offset -> length
  std::map<size_t, size_t> used_blocks;  // offset -> length (request rounded, red zone included)

  void Init(size_t bytes) {
    Release();
    size = RoundUp(bytes);
    // A size of 0 still asks for one grain, so base can be a real address while nothing can be
    // allocated.
    base = static_cast<unsigned char*>(std::aligned_alloc(kGrain, size == 0 ? kGrain : size));
    if (base == nullptr) size = 0;
    if (size > 0) {
      free_blocks[0] = size;
      QUILLON_POISON(base, size);
    }
  }
  void Release() {
    if (base != nullptr) {
      QUILLON_UNPOISON(base, size);
      std::free(base);
    }
    base = nullptr;
    size = 0;
    free_blocks.clear();
    used_blocks.clear();
  }
};

// The setting is read at the first call only. A Reset that comes first therefore builds the
// configured arena and then replaces it.
Arena& TheArena() {
  static Arena& arena = *new Arena;  // blocks may be freed by static destructors at exit
  static bool ready = false;
  if (!ready) {
    ready = true;
    arena.Init(static_cast<size_t>(SettingNumber("HEAP", kDefaultSize)));
  }
  return arena;
}

}  // namespace

size_t MemAvail() {
  size_t total = 0;
  for (const auto& [offset, length] : TheArena().free_blocks) total += length;
  return total;
}

size_t MaxAvail() {
  size_t largest = 0;
  for (const auto& [offset, length] : TheArena().free_blocks) {
    if (length > largest) largest = length;
  }
  // Takes off what Allocate will add, so a request for the answer fits: under AddressSanitizer
  // 4096 free bytes give 4080, and 4080 + 16 is 4096.
  return largest > kRedZone ? largest - kRedZone : 0;
}

void* Allocate(size_t size) {
  Arena& a = TheArena();
  // 1000 bytes become 1008, or 1024 with a red zone. A request for 0 gets a grain of its own, so
  // its address is distinct.
  size_t need = RoundUp(size == 0 ? 1 : size) + kRedZone;
  for (auto it = a.free_blocks.begin(); it != a.free_blocks.end(); ++it) {
    if (it->second < need) continue;
    size_t offset = it->first;
    size_t rest = it->second - need;
    a.free_blocks.erase(it);
    if (rest > 0) a.free_blocks[offset + need] = rest;
    a.used_blocks[offset] = need;
    // Only the requested bytes are opened; the rounding and the red zone stay poisoned.
    QUILLON_UNPOISON(a.base + offset, size);
    return a.base + offset;
  }
  return nullptr;
}

void Free(void* block) {
  if (block == nullptr) return;
  Arena& a = TheArena();
  auto* p = static_cast<unsigned char*>(block);
  if (p < a.base || p >= a.base + a.size) std::abort();  // not ours: a caller's fault
  size_t offset = static_cast<size_t>(p - a.base);
  auto used = a.used_blocks.find(offset);
  // Only the exact start of a live block is found, so a pointer into the middle of one ends here
  // too.
  if (used == a.used_blocks.end()) std::abort();  // double free
  size_t length = used->second;
  a.used_blocks.erase(used);
  QUILLON_POISON(p, length);
  // The block after is joined first, then the one before. Freeing 1008 to 2016 between free blocks
  // at 0 and 2016, each 1008 long, gives length 2016 and then one block of 3024 at 0.
  auto next = a.free_blocks.lower_bound(offset);
  if (next != a.free_blocks.end() && offset + length == next->first) {
    length += next->second;
    next = a.free_blocks.erase(next);
  }
  if (next != a.free_blocks.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      prev->second += length;
      return;
    }
  }
  a.free_blocks[offset] = length;
}

void Reset(size_t size) { TheArena().Init(size); }

const uint8_t* ArenaStart() { return TheArena().base; }
size_t ArenaSize() { return TheArena().size; }

const uint8_t* Top() {
  Arena& a = TheArena();
  if (a.used_blocks.empty()) return a.base;
  // Live blocks do not overlap and are sorted by offset, so the last one also ends highest.
  auto last = std::prev(a.used_blocks.end());
  return a.base + last->first + last->second;
}

namespace {

// Free space and red zones are poisoned under AddressSanitizer, so raw copies of the image
// go byte by byte past its checks; volatile keeps the loop from becoming a checked memcpy.
#if defined(QUILLON_ASAN)
__attribute__((no_sanitize("address"))) void RawCopy(unsigned char* to, const unsigned char* from,
                                                     size_t count) {
  volatile unsigned char* t = to;
  const volatile unsigned char* f = from;
  for (size_t i = 0; i < count; ++i) t[i] = f[i];
}
__attribute__((no_sanitize("address"))) void RawFill(unsigned char* to, unsigned char byte,
                                                     size_t count) {
  volatile unsigned char* t = to;
  for (size_t i = 0; i < count; ++i) t[i] = byte;
}
#else
void RawCopy(unsigned char* to, const unsigned char* from, size_t count) {
  // memcpy may not be given a null pointer even for no bytes, so an empty copy is skipped.
  if (count > 0) std::memcpy(to, from, count);
}
void RawFill(unsigned char* to, unsigned char byte, size_t count) {
  if (count > 0) std::memset(to, byte, count);
}
#endif

unsigned char* Inside(size_t offset, size_t count) {
  Arena& a = TheArena();
  // Subtracting keeps the test right where offset + count would wrap. In an arena of 4096, offset
  // 4000 allows 96 bytes and 97 aborts.
  if (offset > a.size || count > a.size - offset) std::abort();  // a caller's fault
  return a.base + offset;
}

}  // namespace

void CopyOut(size_t offset, void* to, size_t count) {
  RawCopy(static_cast<unsigned char*>(to), Inside(offset, count), count);
}

void CopyIn(size_t offset, const void* from, size_t count) {
  RawCopy(Inside(offset, count), static_cast<const unsigned char*>(from), count);
}

void Fill(size_t offset, uint8_t byte, size_t count) { RawFill(Inside(offset, count), byte, count); }

}  // namespace quillon::platform::heap
