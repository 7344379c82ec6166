// Control characters in outside text: found, dropped or shown escaped.
#include "common/control_characters.h"

namespace quillon::node {

// Finding, dropping and escaping all rest on one character test, so they agree on what counts as a
// control character.
bool IsControlCharacter(char c) {
  // Where char is signed, 0xE9 would be negative and pass as below 32; the cast makes it 233.
  const auto code = static_cast<unsigned char>(c);
  return code < 32 || code == 127;
}

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    if (IsControlCharacter(c)) return true;
  }
  return false;
}

std::string WithoutControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!IsControlCharacter(c)) out += c;
  }
  return out;
}

std::string EscapedControlCharacters(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!IsControlCharacter(c)) {
      out += c;
      continue;
    }
    const auto code = static_cast<unsigned char>(c);
    out += "\\x";
    // High four bits first, then the low four: ESC, 27, gives 1 and B.
    out += kHex[code >> 4];
    out += kHex[code & 15];
  }
  return out;
}

}  // namespace quillon::node
