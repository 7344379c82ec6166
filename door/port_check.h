// The sysop's port check (`quillon line`): opens the door console as the programs do, tells
// what UART and line it found, greets the caller in colour and echoes each line until QUIT
// or hang-up.
#pragma once

#include "door/door_console.h"

namespace quillon::door {

struct PortCheckResult {
  bool opened = false;       // the console's port could be opened
  bool caller_seen = false;  // carrier came (or was there)
  bool quit = false;         // the caller typed QUIT
  int lines_echoed = 0;
};

// With `wait_for_caller`, a port without carrier waits for one (a local key gives up).
PortCheckResult RunPortCheck(const ConsoleSetup& setup, bool wait_for_caller);

}  // namespace quillon::door
