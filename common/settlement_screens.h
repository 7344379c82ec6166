// The settlement programs' two screens: the banner and usage written to the local screen
// without a parameter, and the closing screen shown to the caller and the sysop.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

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

}  // namespace quillon::node
