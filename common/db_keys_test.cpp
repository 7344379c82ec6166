// Tests of the database key encoding and code page 437 upper-casing.
#include "common/db_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::db {
namespace {

std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

struct PackCase {
  std::string text;
  size_t n;
  std::string expected;
};

TEST(PackKeyTest, WorkedExamples) {
  const std::vector<PackCase> cases = {
      {"A", 2, Bytes({0x84, 0x00})},
      {"AB", 2, Bytes({0x86, 0x20})},
      {"", 3, Bytes({0, 0, 0})},
      // "!" is code 1, "_" is code 63: 000001 111111 -> 0000 0111 1111 0000
      {"!_", 2, Bytes({0x07, 0xF0})},
      // Four characters fill three bytes exactly; the fifth is not started.
      {"____" "_", 3, Bytes({0xFF, 0xFF, 0xFF})},
      // Blanks, control characters, "`" and "{" and above pack as 0.
      {" \x01`{\xE9", 4, Bytes({0, 0, 0, 0})},
      // Keys as the databases build them: a file name (key 1), a reordered user name (key 1
      // of ALLUSERS) and a keyword (key 6).
      {"README.TXT", 9, Bytes({0xCA, 0x58, 0x64, 0xB6, 0x53, 0xB4, 0xE3, 0x40, 0x00})},
      {"PUBLIC JOHN Q", 19,
       Bytes({0xC3, 0x58, 0xAC, 0xA6, 0x30, 0x2A, 0xBE, 0x8B, 0x80, 0xC4, 0, 0, 0, 0, 0, 0, 0,
              0, 0})},
      {"arcade", 8, Bytes({0x87, 0x28, 0xE1, 0x92, 0x50, 0, 0, 0})},
  };
  for (const PackCase& c : cases) {
    EXPECT_EQ(PackKey(c.text, c.n), c.expected) << "text '" << c.text << "' n " << c.n;
  }
}

TEST(PackKeyTest, FoldsCaseAndTrailingBlanks) {
  EXPECT_EQ(PackKey("readme.txt", 9), PackKey("README.TXT", 9));
  EXPECT_EQ(PackKey("README.TXT   ", 9), PackKey("README.TXT", 9));
  EXPECT_NE(PackKey("README.TXT", 9), PackKey("README.TX", 9));
}

TEST(PackKeyTest, AlwaysExactlyNBytes) {
  for (size_t n : {1u, 2u, 8u, 9u, 19u, 30u}) {
    EXPECT_EQ(PackKey("", n).size(), n);
    EXPECT_EQ(PackKey(std::string(100, 'Z'), n).size(), n);
  }
}

TEST(PackKeyTest, SignificantCharacters) {
  // 9 bytes hold 12 characters exactly.
  EXPECT_EQ(PackKey("ABCDEFGHIJKL", 9), PackKey("ABCDEFGHIJKLMNOP", 9));
  EXPECT_NE(PackKey("ABCDEFGHIJKL", 9), PackKey("ABCDEFGHIJKA", 9));
  // 8 bytes: 10 characters and the top four bits of the 11th.
  EXPECT_NE(PackKey("ABCDEFGHIJ!", 8), PackKey("ABCDEFGHIJ_", 8));  // codes 000001 / 111111
  EXPECT_EQ(PackKey("ABCDEFGHIJ\x22", 8), PackKey("ABCDEFGHIJ\x21", 8));  // differ in low bits
  // 19 bytes: 25 characters and the top two bits of the 26th.
  std::string name25(25, 'X');
  EXPECT_NE(PackKey(name25 + "_", 19), PackKey(name25 + "!", 19));
  EXPECT_EQ(PackKey(name25 + "!", 19), PackKey(name25 + "\x2F", 19));  // 000001 vs 001111
}

TEST(PackKeyTest, OrderFollowsText) {
  EXPECT_LT(PackKey("ALPHA", 9), PackKey("BETA", 9));
  EXPECT_LT(PackKey("AB", 9), PackKey("ABC", 9));
}

TEST(NumberKeyTest, WordAndLongKeys) {
  EXPECT_EQ(WordKey(300), Bytes({0x01, 0x2C}));
  EXPECT_EQ(WordKey(0), Bytes({0, 0}));
  EXPECT_EQ(WordKey(65535), Bytes({0xFF, 0xFF}));
  EXPECT_EQ(LongKey(-1), Bytes({0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(LongKey(0), Bytes({0x80, 0x00, 0x00, 0x00}));
  EXPECT_EQ(LongKey(INT32_MIN), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(LongKey(INT32_MAX), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_LT(LongKey(-5), LongKey(3));
  EXPECT_LT(WordKey(255), WordKey(256));
}

TEST(LastNameFirstTest, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"JOHN Q PUBLIC", "PUBLIC JOHN Q"},
      {"MADONNA", "MADONNA"},
      {"JOHN ", " JOHN"},
      {"john smith", "smith john"},
      {"", ""},
      // Cut to 25 characters first: the blank after them does not count.
      {"ALEXANDRA MARIA VONDERHEIDE SMITH", "VONDERHEI ALEXANDRA MARIA"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ LAST", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(LastNameFirst(name), expected) << name;
}

TEST(UpperCase437Test, LettersAndAccents) {
  EXPECT_EQ(UpperCase437("readme.txt"), "README.TXT");
  EXPECT_EQ(UpperCase437(uint8_t{0x81}), 0x9A);  // ü -> Ü
  EXPECT_EQ(UpperCase437(uint8_t{0x82}), 0x90);  // é -> É
  EXPECT_EQ(UpperCase437(uint8_t{0x84}), 0x8E);  // ä -> Ä
  EXPECT_EQ(UpperCase437(uint8_t{0x87}), 0x80);  // ç -> Ç
  EXPECT_EQ(UpperCase437(uint8_t{0x94}), 0x99);  // ö -> Ö
  EXPECT_EQ(UpperCase437(uint8_t{0xA4}), 0xA5);  // ñ -> Ñ
  EXPECT_EQ(UpperCase437(uint8_t{0x85}), 'A');   // à -> A
  EXPECT_EQ(UpperCase437(uint8_t{0xA2}), 'O');   // ó -> O
  // Upper-case letters, symbols and the rest of the code page stay.
  const int unchanged[] = {0x80, 0x8E, 0x9B, 0xA6, 0xA7, 0xA8, 0xE1, 0xFF, '{', '`', 'Z', '1'};
  for (int c : unchanged) {
    EXPECT_EQ(UpperCase437(static_cast<uint8_t>(c)), c) << c;
  }
}

}  // namespace
}  // namespace quillon::db
