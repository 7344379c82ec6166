// The node environment: Wildcat! home and node directories, node number and serial port
// from the node's environment variables, NodeSuffix, and the fatal-error exit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::node {

// Filled once during start-up, read-only afterwards.
struct NodeEnvironment {
  std::string home_path;     // HOMEPATH exactly as set; file names are appended directly
  std::string node_path;     // NODEPATH exactly as set
  uint8_t node_number = 0;   // record in NODEINFO.DAT, the store's station number
  std::string node_suffix;   // NodeSuffix: three digits, extension of per-node files
  uint8_t port = 0;          // 1 = COM1
  uint8_t irq = 0;
  uint16_t base_address = 0;
};

// The process-wide instance, and a fresh one (a forked child starting afresh, tests).
NodeEnvironment& Environment();
void ForgetEnvironmentState();

// The number conversion of WCNODEID, WCPORTID, WCIRQID and WCBASEID: leading blanks, an
// optional sign, decimal digits or "$" and hexadecimal digits, nothing after; the value must
// fit 32 bits signed. Answers the low 16 bits, or nothing when the text is invalid.
std::optional<uint16_t> ConvertNumber(std::string_view text);
// The same syntax and range, the whole 32-bit value.
std::optional<int32_t> ConvertLong(std::string_view text);

// A variable's converted value: `absent` when it is unset or empty, `invalid` when it cannot
// be converted, its low 16 bits otherwise.
uint16_t EnvironmentNumber(const char* name, uint16_t absent, uint16_t invalid);

// Start-up readers. HOMEPATH and NODEPATH end the program through FatalError when empty or
// absent. The defaults are MAKEWILD.DAT's (read before these are called).
void GetHomePath();
void GetNodePath();
void GetNodeId(uint8_t default_node);
void GetPortId(uint8_t default_port);
void GetIrqId(uint8_t default_irq);
void GetBaseId(uint16_t default_base);
// PWLIST reads only WCNODEID: node 1 when absent or empty, 255 when invalid.
void GetPwListNodeId();

// "001" .. "255".
std::string NodeSuffix(uint8_t node_number);
void MakeNodeSuffix();  // sets Environment().node_suffix from the node number

// A message shown before the node number is read (HOMEPATH missing, MAKEWILD.DAT
// unreadable, a banner) still names the node in the message log when WCNODEID does.
void NameNodeForLog();

// The fatal screen, the one layout of every end on row 20. The door programs' form clears
// the local screen and writes "Error" at column 1 in light red and `text` at column 7 in
// white; PWLIST's form leaves the screen as it is and writes "* ERROR * " at column 1 and
// `text` at column 11. The lines of `below` follow on rows 21 and 22 in white at
// `below_column` (0: under `text`; an empty line leaves its row). With `store_detail` the
// store's detail follows `text` in the message log.
enum class FatalForm : uint8_t { kDoor, kPwList };
struct FatalScreen {
  FatalForm form = FatalForm::kDoor;
  std::string text;
  std::array<std::string, 2> below{};
  int below_column = 0;
  bool store_detail = false;
};
void ShowFatalScreen(const FatalScreen& fatal);
// The end after the fatal screen: the door programs wait 2000 ms (PWLIST does not), then
// exit code 0 through the exit chain.
[[noreturn]] void EndAfterFatalScreen(FatalForm form);

// The door programs' fatal exit: the fatal screen with the message, two blanks and the
// store's last error number, the wait and the end.
[[noreturn]] void FatalError(std::string_view message);

// PWLIST's variant: its form of the fatal screen with the message directly followed by the
// store's error number, and it returns: PWLIST ends the program itself.
void PwListFatalError(std::string_view message);

// Clears the local screen, writes `text` followed by the DOS error number at row 20 column 1
// in white and ends the program with exit code 0 at once (the read-failure report of the
// configuration readers).
[[noreturn]] void ReadFailureExit(std::string_view text, uint16_t dos_error, bool clear = true);

}  // namespace quillon::node
