// The display-file preview: the file's bytes through the console in local operation, up to
// its end-of-file byte, as the sysop's ANSI viewers and DOS `TYPE` stop there.
#include "door/display_preview.h"

#include "door/ansi_screen.h"
#include "door/door_console.h"
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace quillon::door {

namespace {

constexpr uint16_t kBlock = 2048;
constexpr uint8_t kEndOfFile = 0x1A;  // Ctrl-Z; a SAUCE description may follow it

// A caller's terminal rings a bell without stopping; only the local speaker's tone held a
// DOS program up. The preview shows what callers see: the bell rings (on the sysop's
// terminal, when there is one) and drawing goes on.
void RingingBell() { platform::screen::Bell(); }

}  // namespace

bool PreviewDisplayFile(const std::string& path) {
  namespace dos = platform::dos;
  dos::Handle handle = dos::kNoHandle;
  if (dos::Open(path, dos::kRead | dos::kDenyNone, handle) != dos::kOk) return false;
  const bool was_local = LocalMode();
  SetLocalMode(true);
  LocalAnsi().SetBellHook(RingingBell);
  uint8_t block[kBlock];
  for (bool ended = false; !ended;) {
    uint16_t done = 0;
    if (dos::Read(handle, block, kBlock, done) != dos::kOk) break;
    for (uint16_t i = 0; i < done && !ended; ++i) {
      ended = block[i] == kEndOfFile;
      if (!ended) Console().WriteChar(block[i]);
    }
    ended = ended || done < kBlock;
  }
  dos::Close(handle);
  LocalAnsi().SetBellHook(BellHook);
  SetLocalMode(was_local);
  platform::screen::Render();
  platform::keyboard::ReadKey();
  return true;
}

}  // namespace quillon::door
