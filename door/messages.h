// Every text the door I/O layer shows on its own (to the sysop, on the local screen).
#pragma once

namespace quillon::door::msg {

// Direct screen write when the console's serial port cannot be opened; %u is the port
// number, %u the PortStatus number. The console then behaves as after a hang-up.
constexpr const char* kPortNotOpened =
    "COM%u could not be opened (port error %u): caller treated as disconnected";
constexpr int kPortNotOpenedRow = 24;
constexpr int kPortNotOpenedColumn = 1;
constexpr unsigned char kPortNotOpenedAttribute = 0x0C;

}  // namespace quillon::door::msg
