// Shared pieces of the fuzz targets: a bounded reader over the fuzz input, a check that
// aborts (so libFuzzer keeps the input), a scratch directory per process and the sweep of
// file handles a damaged input may have left open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dos.h"
#include "platform/testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace quillon::fuzz {

// A broken promise of the code under test: report it and abort, which libFuzzer (and the
// corpus replay) treats as a crash.
#define QFUZZ_CHECK(condition, what)                                                    \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s (%s)\n", __FILE__, __LINE__, \
                   what, #condition);                                                   \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

// Takes bytes from the front of the input; past the end every read answers zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t remaining() const { return size_ - pos_; }
  bool empty() const { return pos_ >= size_; }

  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() {
    uint32_t lo = U16();
    return lo | (static_cast<uint32_t>(U16()) << 16);
  }
  // Up to `n` bytes (fewer at the end of the input).
  std::string_view Bytes(size_t n) {
    if (n > remaining()) n = remaining();
    std::string_view out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }
  std::string_view Rest() { return Bytes(remaining()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The process's scratch directory (ends with "/"), removed at a normal exit.
inline const std::string& ScratchDir() {
  static platform::testing::TempDir dir;
  return dir.path();
}

// Closes every DOS handle above the standard devices: an input that ends a store or a file
// in a failed state must not starve the next inputs of handles.
inline void CloseStrayHandles() {
  for (int h = 5; h < 5 + 300; ++h) platform::dos::Close(static_cast<platform::dos::Handle>(h));
}

}  // namespace quillon::fuzz
