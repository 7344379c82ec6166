// The settlement programs' banner and closing screen.
#include "common/settlement_screens.h"

#include <string>

#include "common/node_env.h"
#include "door/door_console.h"
#include "platform/idle.h"
#include "platform/screen.h"

namespace quillon::node {

namespace {

constexpr char kClosingColour[] = "\x1b[1;33;40m";
constexpr char kComplete[] = "Quillon 3.2 BiModem to WC! 3.xx File Conversion Complete! ";
constexpr uint8_t kTextColumn = 23;
constexpr uint8_t kCompleteRow = 18;
constexpr uint8_t kLastRow = 20;
constexpr uint32_t kClosingPauseMs = 2500;

}  // namespace

// Lines are written in the order given, so where two overlap the later one stays visible.
void ShowBanner(std::span<const ScreenText> lines) {
  platform::screen::Clear();
  for (const ScreenText& line : lines) {
    platform::screen::WriteAt(line.row, line.column, line.attr, line.text);
  }
}

void ShowClosingScreen(std::string_view last, bool as_line) {
  door::DoorConsole& console = door::Console();
  const std::string& node_path = Environment().node_path;
  console.DisplayFile(node_path + (console.colour() ? "QUILLON.SCR" : "QUILLON.BBS"));
  // Colour and position are set after the file is shown, since its contents may change both.
  // GotoColumnRow takes the column first, unlike WriteAt, which takes the row first.
  console.WriteColour(kClosingColour);
  console.GotoColumnRow(kTextColumn, kCompleteRow);
  console.Write(kComplete);
  console.GotoColumnRow(kTextColumn, kLastRow);
  if (as_line) {
    console.WriteLine(last);
  } else {
    console.Write(last);
  }
  // EndSettlement clears the caller's screen, so without this pause the closing text could vanish
  // before it is read.
  platform::idle::Delay(kClosingPauseMs);
}

}  // namespace quillon::node
