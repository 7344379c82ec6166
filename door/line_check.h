// The sysop's line check: opens the door console as the programs do, tells what UART and
// line it found, greets the caller in colour and echoes each line until QUIT or hang-up;
// and the display-file preview, drawn locally exactly as callers' screens draw it.
#pragma once

#include <string>

#include "door/door_console.h"

namespace quillon::door {

struct LineCheckResult {
  bool opened = false;       // the console's port could be opened
  bool caller_seen = false;  // carrier came (or was there)
  bool quit = false;         // the caller typed QUIT
  int lines_echoed = 0;
};

// With `wait_for_caller`, a port without carrier waits for one (a local key gives up).
LineCheckResult RunLineCheck(const ConsoleSetup& setup, bool wait_for_caller);

// Draws `path` on the local screen through the console in local operation and waits for a
// key. False when the file cannot be opened.
bool PreviewDisplayFile(const std::string& path);

}  // namespace quillon::door
