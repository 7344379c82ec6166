// The program's heap: one arena with the DOS heap's questions, so memory shortages give the
// callers' error numbers instead of ending the program. Size: QUILLON_HEAP (bytes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon::platform::heap {

// Default arena size when QUILLON_HEAP is unset.
constexpr size_t kDefaultSize = 64u << 20;

// Total free bytes (MemAvail) and the largest free block (MaxAvail).
size_t MemAvail();
size_t MaxAvail();

// A block of `size` bytes, or nullptr when no free block is large enough. Never throws.
void* Allocate(size_t size);
// Gives back a block from Allocate; nullptr is ignored.
void Free(void* block);

// Replaces the arena with a fresh one of `size` bytes (tests; the launcher's swap). Every
// block of the old arena is invalid afterwards.
void Reset(size_t size);

// --- The arena as memory (the program launcher swaps it out and back) -------------------

const uint8_t* ArenaStart();
size_t ArenaSize();
// End of the highest live block (the DOS heap pointer); ArenaStart() when none is live.
const uint8_t* Top();
// Copies between the arena, from `offset` on, and memory outside it, free space included:
// the swap saves the whole image, not only the live blocks. The range must lie inside
// the arena.
void CopyOut(size_t offset, void* to, size_t count);
void CopyIn(size_t offset, const void* from, size_t count);
void Fill(size_t offset, uint8_t byte, size_t count);

}  // namespace quillon::platform::heap
