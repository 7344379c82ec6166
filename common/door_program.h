// Start-up steps that the four door programs share: the door console fed from the node's
// environment and Wildcat!'s files, and the store started with its section buffer.
#pragma once

#include <string_view>

namespace quillon::node {

// The console object back at its defaults (before the configuration readers hand it the
// FIFO trigger and flow switch through Files()).
void InitDoorConsole();

// GetPortId, GetIrqId and GetBaseId with MAKEWILD.DAT's defaults; the console gets the
// port, IRQ, base address, the port speed worked out by Open_NodeFile, the FIFO trigger, the
// flow switch, the caller's colour flag (the user record loaded last) and LocalMode; then
// Open and ClearScreen.
void OpenDoorConsole();

// StartDatabases, then the 512-byte variable-length record buffer; FatalError(`message`)
// when the store refuses it (the programs' wordings differ by a trailing blank).
void StartDatabasesWithBuffer(std::string_view message);

}  // namespace quillon::node
