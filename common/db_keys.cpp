// Key encoding of Wildcat!'s databases and code page 437 upper-casing.
#include "common/db_keys.h"

#include <array>

namespace quillon::db {

uint8_t PackCode(uint8_t ch) {
  if (ch >= 33 && ch <= 95) return static_cast<uint8_t>(ch - 32);
  if (ch >= 'a' && ch <= 'z') return static_cast<uint8_t>(ch - 64);
  return 0;
}

std::string PackKey(std::string_view text, size_t n) {
  std::string out(n, '\0');
  const size_t total_bits = 8 * n;
  size_t bit = 0;  // next bit position in the output stream
  for (char c : text) {
    // A character starts only while a complete output byte is still missing.
    if (bit / 8 >= n) break;
    uint8_t code = PackCode(static_cast<uint8_t>(c));
    for (int i = 5; i >= 0; --i, ++bit) {
      if (bit >= total_bits) break;
      if ((code >> i) & 1) out[bit / 8] = static_cast<char>(out[bit / 8] | (0x80 >> (bit % 8)));
    }
  }
  return out;
}

std::string WordKey(uint16_t w) {
  return std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
}

std::string LongKey(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v) ^ 0x80000000u;
  return std::string{static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xFF),
                     static_cast<char>((u >> 8) & 0xFF), static_cast<char>(u & 0xFF)};
}

std::string LastNameFirst(std::string_view name) {
  name = name.substr(0, kLastNameFirstLength);  // the name as the 25-character field holds it
  size_t blank = name.rfind(' ');
  if (blank == std::string_view::npos) return std::string(name);
  std::string out(name.substr(blank + 1));
  out += ' ';
  out += name.substr(0, blank);
  return out;
}

namespace {

// Upper-case forms of 128 to 167 as DOS's country table for code page 437 gives them: the
// letters with an upper-case form in the code page get it (ü Ü, é É, ä Ä, å Å, ç Ç, æ Æ,
// ö Ö, ñ Ñ), the others lose their accent.
constexpr std::array<uint8_t, 40> kUpper128 = {
    128, 154, 144, 'A', 142, 'A', 143, 128,  // 128-135: Ç ü é â ä à å ç
    'E', 'E', 'E', 'I', 'I', 'I', 142, 143,  // 136-143: ê ë è ï î ì Ä Å
    144, 146, 146, 'O', 153, 'O', 'U', 'U',  // 144-151: É æ Æ ô ö ò û ù
    'Y', 153, 154, 155, 156, 157, 158, 159,  // 152-159: ÿ Ö Ü ¢ £ ¥ ₧ ƒ
    'A', 'I', 'O', 'U', 165, 165, 166, 167,  // 160-167: á í ó ú ñ Ñ ª º
};

}  // namespace

uint8_t UpperCase437(uint8_t ch) {
  if (ch >= 'a' && ch <= 'z') return static_cast<uint8_t>(ch - 32);
  if (ch >= 128 && ch <= 167) return kUpper128[ch - 128];
  return ch;
}

std::string UpperCase437(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(UpperCase437(static_cast<uint8_t>(c)));
  return out;
}

}  // namespace quillon::db
