// Tests of finding, dropping and escaping control characters.
#include "common/control_characters.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::node {
namespace {

// Runs the character test over all 256 byte values, then drops and escapes the controls in one
// mixed string.
TEST(ControlCharacters, EveryCodeBelow32AndDelAndNothingElse) {
  for (int code = 0; code < 256; ++code) {
    const char c = static_cast<char>(code);
    EXPECT_EQ(IsControlCharacter(c), code < 32 || code == 127) << code;
    EXPECT_EQ(HasControlCharacter(std::string("ab") + c), IsControlCharacter(c)) << code;
  }
}

TEST(ControlCharacters, DroppedOrEscaped) {
  // The 11 covers A to BEL. The NUL is added as a char, since a literal holding it would end
  // there.
  const std::string text = std::string("A\x1b[2J B\r\nC\x07", 11) + '\0' + "\x7f\xE9";
  EXPECT_EQ(WithoutControlCharacters(text), "A[2J BC\xE9");
  EXPECT_EQ(EscapedControlCharacters(text), "A\\x1B[2J B\\x0D\\x0AC\\x07\\x00\\x7F\xE9");
  EXPECT_EQ(WithoutControlCharacters("plain text"), "plain text");
  // A backslash already in the text is not doubled.
  EXPECT_EQ(EscapedControlCharacters("C:\\UP\\X.ZIP"), "C:\\UP\\X.ZIP");
  EXPECT_EQ(EscapedControlCharacters(""), "");
}

}  // namespace
}  // namespace quillon::node
