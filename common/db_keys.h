// Key encoding of Wildcat!'s databases: packed six-bit text keys that fold case, number keys
// that sort in numeric order, the last-name-first form of user names, and code page 437
// upper-casing. Pure functions; the keyed store compares the resulting bytes as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::db {

// Longest key string the databases build.
constexpr size_t kMaxKeyString = 30;

// The six-bit code of one character: "!" to "_" give 1 to 63, "a" to "z" the code of their
// upper-case letter, everything else (blank, control characters, "`", "{" and above) 0.
uint8_t PackCode(uint8_t ch);

// Exactly `n` bytes: the characters' six-bit codes one after another, most significant bit
// first, cut off at byte n and padded with zero bits. Texts that differ only in case or in
// trailing blanks give the same key.
std::string PackKey(std::string_view text, size_t n);

// Two bytes, high byte first: unsigned values sort numerically.
std::string WordKey(uint16_t w);

// Four bytes, the sign bit inverted, high byte first: signed values sort numerically.
std::string LongKey(int32_t v);

// "JOHN Q PUBLIC" gives "PUBLIC JOHN Q": the part after the last blank, one blank, the part
// before it, of the name cut to 25 characters. A name without a blank comes back unchanged;
// no case change is made.
constexpr size_t kLastNameFirstLength = 25;
std::string LastNameFirst(std::string_view name);

// Code page 437 upper case: "a" to "z", and the accented lower-case letters (129 to 164) to
// their upper-case letters where the code page has one, otherwise to the plain letter.
uint8_t UpperCase437(uint8_t ch);
std::string UpperCase437(std::string_view text);

}  // namespace quillon::db
