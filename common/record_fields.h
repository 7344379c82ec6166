// Bounds-checked little-endian field access inside the fixed-size records of Wildcat!'s
// files, its databases and BiModem's log: numbers at explicit offsets and length-prefixed
// text fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillon::node::fields {

// A field that would reach past the record reads as 0 / empty and is never written: the
// offsets are constants of the formats, so this only guards against a wrong constant.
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
inline int16_t I16(std::span<const uint8_t> b, size_t offset) {
  return static_cast<int16_t>(U16(b, offset));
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

// A text field: a length byte at `offset` followed by `capacity` character slots. A length
// byte larger than the slots (a damaged record) is read as the full slots.
inline std::string Text(std::span<const uint8_t> b, size_t offset, size_t capacity) {
  if (!Fits(b, offset, 1 + capacity)) return {};
  size_t length = b[offset];
  if (length > capacity) length = capacity;
  return std::string(reinterpret_cast<const char*>(b.data() + offset + 1), length);
}

// Writes a text field: length byte, characters, the unused slots zeroed. Text longer than
// the slots is refused (false) and nothing is written.
inline bool PutText(std::span<uint8_t> b, size_t offset, size_t capacity, std::string_view s) {
  if (s.size() > capacity || capacity > 255 || !Fits(b, offset, 1 + capacity)) return false;
  b[offset] = static_cast<uint8_t>(s.size());
  for (size_t i = 0; i < capacity; ++i) {
    b[offset + 1 + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : 0;
  }
  return true;
}

// As PutText, but the slots after the text keep their bytes: they are not significant, and
// a rewritten database record then changes nothing it need not.
inline bool PutTextKeepingSlots(std::span<uint8_t> b, size_t offset, size_t capacity,
                                std::string_view s) {
  if (s.size() > capacity || capacity > 255 || !Fits(b, offset, 1 + capacity)) return false;
  b[offset] = static_cast<uint8_t>(s.size());
  for (size_t i = 0; i < s.size(); ++i) b[offset + 1 + i] = static_cast<uint8_t>(s[i]);
  return true;
}

}  // namespace quillon::node::fields
