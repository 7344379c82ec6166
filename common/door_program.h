// Start-up steps that the four door programs share, in their order: the node and Wildcat!'s
// configuration, then the store, the caller's record and the door console fed from the
// node's environment and Wildcat!'s files.
#pragma once

#include <string_view>

namespace quillon::node {

// GetHomePath, GetNodePath, the console at its defaults (InitDoorConsole), Open_ConfigFile,
// GetNodeId with MAKEWILD.DAT's default, the node's claim (ClaimNode), Open_NodeFile and
// MakeNodeSuffix: the start of STAGEDL, STAGEUL and SETTLEDL (SETTLEUL reads NODEPATH after
// MAKEWILD.DAT and writes its own order out).
void StartNode();

// StartDatabasesWithBuffer(`no_buffer_message`), ALLUSERS opened, the caller's record loaded
// (its colour flag is the console's) and OpenDoorConsole: the four programs' next steps.
void OpenCallerAndConsole(std::string_view no_buffer_message);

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
