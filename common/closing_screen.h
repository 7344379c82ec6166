// What the settlement programs share around their run: the run-time start, the banner and
// usage written to the local screen, the closing screen shown to the caller and the sysop,
// and the end of the shut-down.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/db_retry.h"

namespace quillon::node {

// One direct write of a banner.
struct ScreenText {
  int row, column;
  uint8_t attr;
  std::string_view text;
};
// Clears the local screen and writes the lines.
void ShowBanner(std::span<const ScreenText> lines);

// The closing screen through the door console: node path + "QUILLON.SCR" when the console
// sends colour, else "QUILLON.BBS" (a file that cannot be opened is skipped), then in bright
// yellow "Quillon 3.2 BiModem to WC! 3.xx File Conversion Complete! " at column 23, row 18
// and `last` at column 23, row 20, as a line (LF CR after it) or not; then the 2500 ms pause.
void ShowClosingScreen(std::string_view last, bool as_line);

// The run-time services of a settlement program: SIGTERM and SIGINT end it through the exit
// chain, a SIGHUP from the BBS only ends the call (the run settles without the caller), the
// local display, the program's texts of the database layer.
void StartSettlement(Program program);

// The end of the shut-down: MAKEWILD.DAT closed, the store's page buffers and variable-
// length record buffer released, shared mode left, the caller's screen cleared, the console
// closed, exit code 0.
[[noreturn]] void EndSettlement();

}  // namespace quillon::node
