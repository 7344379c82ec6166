// First-fit arena with coalescing free blocks. Under AddressSanitizer every byte that is not
// inside a live block is poisoned, so overruns within the arena are still caught.
#include "platform/heap.h"

#include <cstdlib>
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

constexpr size_t kGrain = 16;
#if defined(QUILLON_ASAN)
constexpr size_t kRedZone = kGrain;
#else
constexpr size_t kRedZone = 0;
#endif

size_t RoundUp(size_t n) { return (n + kGrain - 1) / kGrain * kGrain; }

struct Arena {
  unsigned char* base = nullptr;
  size_t size = 0;
  std::map<size_t, size_t> free_blocks;  // offset -> length
  std::map<size_t, size_t> used_blocks;  // offset -> length (request rounded, red zone included)

  void Init(size_t bytes) {
    Release();
    size = RoundUp(bytes);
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
  return largest > kRedZone ? largest - kRedZone : 0;
}

void* Allocate(size_t size) {
  Arena& a = TheArena();
  size_t need = RoundUp(size == 0 ? 1 : size) + kRedZone;
  for (auto it = a.free_blocks.begin(); it != a.free_blocks.end(); ++it) {
    if (it->second < need) continue;
    size_t offset = it->first;
    size_t rest = it->second - need;
    a.free_blocks.erase(it);
    if (rest > 0) a.free_blocks[offset + need] = rest;
    a.used_blocks[offset] = need;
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
  if (used == a.used_blocks.end()) std::abort();  // double free
  size_t length = used->second;
  a.used_blocks.erase(used);
  QUILLON_POISON(p, length);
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

}  // namespace quillon::platform::heap
