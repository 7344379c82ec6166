// The display-file preview: the console's own display-file path, in local operation.
#include "door/display_preview.h"

#include "door/door_console.h"
#include "platform/dos.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace quillon::door {

bool PreviewDisplayFile(const std::string& path) {
  if (!platform::dos::FileExists(path)) return false;
  bool was_local = LocalMode();
  SetLocalMode(true);
  Console().DisplayFile(path);
  SetLocalMode(was_local);
  platform::screen::Render();
  platform::keyboard::ReadKey();
  return true;
}

}  // namespace quillon::door
