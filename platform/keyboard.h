// The local keyboard: the sysop's terminal in raw mode, or the bytes of standard input when
// it is not a terminal (a pipe or a test script). QUILLON_KEYBOARD=none gives a node without
// a local keyboard.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillon::platform::keyboard {

// A key is waiting (looks without waiting).
bool KeyPressed();
// The next key; waits through Idle. When a byte stream has ended, answers CR so that a
// scripted sysop never holds a node.
uint8_t ReadKey();

// Nobody can type any more: the byte stream has ended (or there is no keyboard) and no key
// is waiting.
bool Ended();

// The caller's line takes standard input (a stdio line): the node has no local keyboard
// from then on.
void ReleaseStandardInput();

// Tests: bytes typed as if at the keyboard, ahead of the stream.
void Feed(std::string_view bytes);
// Tests: forget buffered keys and the end of the stream.
void ResetKeyboardForTests();

}  // namespace quillon::platform::keyboard
