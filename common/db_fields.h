// Little-endian field access at explicit offsets inside the database records (ALLUSERS,
// ALLFILES), bounds-checked: a field that would reach past the buffer reads as 0 / empty and
// is never written, and a length byte larger than its slots reads as the full slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillon::db::fields {

inline bool Fits(std::span<const uint8_t> b, size_t offset, size_t width) {
  return offset <= b.size() && width <= b.size() - offset;
}

inline uint8_t U8(std::span<const uint8_t> b, size_t offset) {
  return Fits(b, offset, 1) ? b[offset] : 0;
}
inline uint16_t U16(std::span<const uint8_t> b, size_t offset) {
  if (!Fits(b, offset, 2)) return 0;
  return static_cast<uint16_t>(b[offset] | (b[offset + 1] << 8));
}
inline uint32_t U32(std::span<const uint8_t> b, size_t offset) {
  if (!Fits(b, offset, 4)) return 0;
  return static_cast<uint32_t>(b[offset]) | (static_cast<uint32_t>(b[offset + 1]) << 8) |
         (static_cast<uint32_t>(b[offset + 2]) << 16) |
         (static_cast<uint32_t>(b[offset + 3]) << 24);
}
inline int32_t I32(std::span<const uint8_t> b, size_t offset) {
  return static_cast<int32_t>(U32(b, offset));
}

inline void PutU8(std::span<uint8_t> b, size_t offset, uint8_t v) {
  if (Fits(b, offset, 1)) b[offset] = v;
}
inline void PutU16(std::span<uint8_t> b, size_t offset, uint16_t v) {
  if (!Fits(b, offset, 2)) return;
  b[offset] = static_cast<uint8_t>(v);
  b[offset + 1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(std::span<uint8_t> b, size_t offset, uint32_t v) {
  if (!Fits(b, offset, 4)) return;
  for (size_t i = 0; i < 4; ++i) b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutI32(std::span<uint8_t> b, size_t offset, int32_t v) {
  PutU32(b, offset, static_cast<uint32_t>(v));
}

// A text field: a length byte at `offset` followed by `capacity` character slots.
inline std::string Text(std::span<const uint8_t> b, size_t offset, size_t capacity) {
  if (!Fits(b, offset, 1 + capacity)) return {};
  size_t length = b[offset];
  if (length > capacity) length = capacity;
  return std::string(reinterpret_cast<const char*>(b.data() + offset + 1), length);
}

// Writes the length byte and the characters; the slots after the text keep their bytes
// (they are not significant, and a rewritten record changes nothing it need not). Text
// longer than the slots is refused (false) and nothing is written.
inline bool PutText(std::span<uint8_t> b, size_t offset, size_t capacity, std::string_view s) {
  if (s.size() > capacity || capacity > 255 || !Fits(b, offset, 1 + capacity)) return false;
  b[offset] = static_cast<uint8_t>(s.size());
  for (size_t i = 0; i < s.size(); ++i) b[offset + 1 + i] = static_cast<uint8_t>(s[i]);
  return true;
}

}  // namespace quillon::db::fields
