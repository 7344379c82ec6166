// Fuzz target: the local ANSI display fed arbitrary bytes from the caller's line. Whatever
// arrives, the interpreter stays in one of its states and the cursor stays on the screen.
#include <cstdlib>

#include "door/ansi_screen.h"
#include "fuzz/fuzz_support.h"
#include "platform/screen.h"

namespace {

namespace screen = quillon::platform::screen;
using quillon::door::AnsiScreen;

int g_bells = 0;
void CountBell() { ++g_bells; }  // the real bell waits 200 ms

void CheckCursor(const AnsiScreen& ansi) {
  QFUZZ_CHECK(screen::WhereX() >= 1 && screen::WhereX() <= screen::kColumns, "cursor column");
  QFUZZ_CHECK(screen::WhereY() >= 1 && screen::WhereY() <= screen::kRows, "cursor row");
  QFUZZ_CHECK(ansi.state() <= 4, "interpreter state");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("QUILLON_SCREEN", "none", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AnsiScreen ansi;
  screen::ForgetScreenState();
  ansi.ResetAllForTests();
  ansi.SetBellHook(CountBell);
  quillon::fuzz::Input in(data, size);
  // The first byte is the attribute the BBS left on the screen.
  screen::SetAttribute(in.U8());
  while (!in.empty()) {
    ansi.WriteChar(in.U8());
    CheckCursor(ansi);
  }
  // A plain character after any sequence lands on the screen without moving it off.
  ansi.WriteChar('x');
  CheckCursor(ansi);
  return 0;
}
